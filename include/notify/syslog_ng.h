// Library: notify.
//
// The syslog forwarder: the task "SysLogNg" that sends the monitoring log's
// lines to one remote syslog server over TCP, optionally inside TLS.
//
// It connects, announces itself with two banner lines, and from then on
// takes the lines the log writers queued (moni_forward.h) in its own
// thread: no thread that writes the log ever waits for the network. After
// a failed attempt or a lost connection it tries again after the reconnect
// wait; a reload (PM_RELOAD) makes it reconnect with the current settings; with
// `syslogng` and `syslogngdbg` both off (or no server) the next reconnection
// ends it. Its end (PM_FIN) sends a farewell banner when connected.
//
// Only the task's own thread touches the connection, the counter and the
// line buffer. The state number and its time, and the count of messages
// sent (forwarded()), are atomics readable from any thread; syslogForwarderAlive() (moni_forward.h) is true only while
// the task is connected and announced.
#pragma once
#include "syslog_line.h"
#include "task.h"

#include <atomic>
#include <cstdint>
#include <ctime>

class SysLogNg : public Task {
public:
    static constexpr int kStack = 0x8000;

    // Reconnect wait and the limit of one write, in ticks. Read when used;
    // tests shorten them.
    static std::atomic<int64_t> reconnectTicks;  // 2000 (20 s)
    static std::atomic<int64_t> writeLimitTicks; // 3000 (30 s)

    SysLogNg();
    ~SysLogNg() override;

    void run() override;
    // Sends the farewell banner before the thread ends.
    void finish() override;
    // PM_RELOAD (its record's reload, or a commit of its settings):
    // reconnect on the next pass. The flags go back unchanged.
    unsigned msgHdlr(PipeMsg* msg) override;

    // Connects and sends both banners; true when announced.
    bool connect();
    // Sends one message (own thread only): the write's result, 0 without
    // a connection. A failed or short write: state 9, reconnect, dropped.
    int send(const SyslogLineFields& f);
    // A banner of this task (PRI 45, number 0, the own task id and clocks).
    int sendBanner(const char* text);

    // Messages written completely since the task was made.
    unsigned counter() const { return counter_; }
    // The same count of the running forwarder for other threads; 0 when
    // none runs.
    static unsigned forwarded();

    // The forwarder states, numbered as their texts.
    enum State : int {
        kPreInit,
        kInit,
        kResolve,
        kErrResolve,
        kConnect,
        kErrConnect,
        kSslConnect,
        kErrSslConnect,
        kWorking,
        kErrConnectionLost,
        kDone,
    };
    // The forwarder state 0..10 and the time of its last change; the text
    // ("sysLogNg state error", time 0, for a state out of range).
    static int state();
    static const char* stateText(time_t* when);
    // Tests only: back to "PreInit", as at the program's start.
    static void resetStateForTest();

private:
    void dropConnection();
    // Takes every queued line: sent while announced, else dropped (counted).
    void drain();

    char buf_[kSyslogLineMax];
    unsigned counter_ = 0;
    class TcpConnection* conn_ = nullptr;
    bool reconnect_ = false;
    bool sending_ = false;
    bool ending_ = false;
};

// Starts a forwarder when `syslogng` or `syslogngdbg` is on with a server
// configured: at the start-up (force) and from a parameter commit that
// found no forwarder running, also when none has run before in this
// process. True when a task was started.
bool startSysLogNg(bool force);
// The syslog record's reload: a running forwarder reconnects with the
// current settings (the message posted to its thread).
void reloadSysLogNg();
