// Library: notify.
// The WebDAV client: the base task of the upload tasks (webdav_backup.h).
//
// `wdav_url` ("[http://|https://]host[:port][/path]") and a sub-folder become the
// server address and the base path; one HTTP or HTTPS connection (made on
// eth0, bound to the management VLAN's device when there is one) is kept
// alive across GET, PUT, MKCOL and PROPFIND requests with Basic
// authorization. Each reply is read whole (by Content-Length or chunked
// framing, within its 10-s limit), so the next request never reads the
// rest of an earlier one; a reply that cannot be completed, or that asks
// for it, closes the connection.
//
// An object is used by one thread: the upload task's own (or a test's).
// The process-wide values below are atomics the pages read without a lock;
// only the one upload at work (`incas`) writes them.
#pragma once
#include "ip_addr.h"
#include "task.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

class TcpConnection;

// Whether the WebDAV server is reached over TLS: the scheme of `wdav_url`
// when it has one ("https://" or "http://"), else the `wdav_ssl` switch.
bool davUseTls();

class WebDav : public Task {
public:
    static constexpr int kStack = 0x8000;
    static constexpr int kReplyKeep = 4096;  // body bytes kept of a reply
    static constexpr int kBaseMax = 256;

    explicit WebDav(const char* name);
    ~WebDav() override;
    // The base task has nothing to do.
    void run() override {}
    unsigned msgHdlr(PipeMsg* msg) override { return msg->flags; }

    // `wdav_url` plus the sub-folder into host, port and base path, then
    // the host resolved. False with state 3 (no URL, host over 127
    // characters, bad port) or 5 (not resolved).
    bool parseUrl(const char* subFolder);
    // "user:password", cut at 127 characters (then false).
    bool setCredentials(const char* user, const char* password);
    // Appends folder ("/month_05/day_07") to the base path when the result
    // stays within 256 bytes; false (nothing added) otherwise.
    bool addFolder(const char* folder);
    // A new connection to the server (states 6..9).
    bool connect();
    void disconnect();
    bool connected() const { return conn_ != nullptr; }

    // GET base + name (name begins with "/"); true when a reply came with a
    // status (or none) below 305; its body (at most kReplyKeep bytes) into
    // *body.
    bool get(const char* name, std::string* body);
    // PUT of the file (a file-system path) or, with fd >= 0, of the open
    // descriptor behind the "Monitoring" banner, under base + the path's
    // part from its last "/". The status, or -1 (state 15 when no reply came
    // or the file could not be sent whole).
    int put(const char* path, int fd);
    // Up to 5 PUTs: 1..299 and 405 succeed, 409 waits conflictWaitTicks and
    // tries again, anything else stops. False with state 15.
    bool putRetry(const char* path, int fd);
    // MKCOL of the first length bytes of path; the status, or -1 (state 13
    // when no reply came).
    int mkcol(const char* path, int length);
    // PROPFIND (depth 0) of the first length bytes of path; true when a reply
    // came with a status (or none) below 305.
    bool propfind(const char* path, int length);
    // Every folder of the base path, shortest first: found, or made.
    // False with state 13 when one can be neither.
    bool makePath();

    const char* host() const { return host_; }
    int port() const { return port_; }
    const char* base() const { return base_; }
    const char* credentials() const { return cred_; }
    const IpAddr& address() const { return addr_; }

    // Ticks a 409 makes the client wait; the limit of one reply.
    int64_t conflictWaitTicks = 200;
    int64_t replyLimitTicks = 1000;

    // The states, numbered as the texts the pages show: a step at work, its
    // failure (the odd numbers up to 15), a result.
    enum State : int {
        kInit,
        kErrLocalFile,
        kParseUrl,
        kErrParseUrl,
        kResolve,
        kErrResolve,
        kConnect,
        kErrConnect,
        kSslConnect,
        kErrSslConnect,
        kOpenUrl,
        kErrOpenUrl,
        kFindPath,
        kErrFindPath,
        kWriteFiles,
        kErrWriteFiles,
        kFilesWritten,
        kDone,
    };

    // Process-wide values.
    static std::atomic<int> incas;  // uploads at work; -1 until start-up
    static std::atomic<int> retry;  // passes of the upload at work
    static std::atomic<time_t> lastOk;
    static void setState(int n);  // 0..17, with the time; others ignored
    static int state();
    static int errorState();
    // An upload pass failed: the error state := the state, with the time,
    // and the reason: the status of the request the server refused in this
    // state (400 and above), or none.
    static void recordError();
    // A backup refused before it starts, since it would travel in clear:
    // error state 15 with the reason kNeedsHttps. True when that was not
    // the failure on record already (the caller then reports it).
    static bool recordNeedsHttps();
    // An upload succeeded: no failure is on record any more.
    static void clearError();
    static constexpr int kNeedsHttps = -1;
    static int errorReason();  // an HTTP status, kNeedsHttps or 0
    // The texts of the state and of the failure on record, translated in
    // the calling thread's language; the failure names its reason in words.
    static const char* stateText(time_t* when);
    static const char* errorStateText(time_t* when);
    static std::string errorText(time_t* when);
    // The cipher description of the last TLS connection.
    static std::string sslInfo();
    // Tests only: state values back to their start.
    static void resetForTest();

protected:
    // Sends head (and body) on the connection, connecting first when
    // needed; false when the connection failed or is gone.
    bool send(const std::string& head, const char* body = nullptr, int length = 0);
    // Reads one reply: its status, -1 for a reply without a valid status
    // line, -2 when no reply came within the limit. The body's kept bytes
    // into *body when given.
    int parseResponse(std::string* body = nullptr);
    // Waits ticks, serving the task's messages when run by the task.
    void pause(int64_t ticks);
    // The server refused a request with status (kept as the reason of the
    // next failure until the state moves on to a step that is no failure).
    static void noteRefusal(int status);

    char host_[128] = {};
    char cred_[128] = {};
    int credLen_ = 0;
    IpAddr addr_;
    int port_;
    int portSep_ = -1;
    char base_[kBaseMax] = {};
    TcpConnection* conn_ = nullptr;
    bool tls_;
};
