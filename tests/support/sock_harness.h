// Test harness of the socket tests.
//
// The whole test process runs in a network namespace of its own (made
// before the first test, "lo" up), so fixed ports never meet the host and
// every thread and child process shares it. PeerNet adds a second, named
// namespace joined by a veth pair: "eth0" here, "peer0" there. Peers
// (openssl, socat, gnutls-cli) are child processes started by a test,
// waited for by their port and stopped by their PID. Addresses come from
// 198.18.0.0/15 and 2001:db8::/32 only.
#pragma once
#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "shell.h"

namespace th {

// The named peer namespace and the veth pair to it.
class PeerNet {
public:
    // Creates the namespace and the pair; appliance side 198.18.0.2/24 and
    // 2001:db8::2/64 on eth0, peer side 198.18.0.1/24 and 2001:db8::1/64.
    bool up(bool addresses = true);
    ~PeerNet();
    const std::string& name() const { return ns_; }
    // "ip -n <peer> args" / a shell command inside the peer namespace.
    int ip(const std::string& args) const;
    int run(const std::string& cmd) const;
    // A socket made inside the peer namespace.
    int socket(int domain, int type, int protocol) const;

private:
    std::string ns_;
    bool addresses_ = true;
};

// The listening side of a scripted TCP peer: a socket on an IPv4 port of
// the peer namespace (all its addresses) and the thread that serves it,
// from start() until stop(). The serving function polls fd() and returns
// soon after stopping() turns true.
class PeerListener {
public:
    ~PeerListener() { stop(); }
    // Listens (with a receive buffer of rcvbuf bytes when above 0, which
    // accepted connections inherit) and starts serve; false when the port
    // cannot be had.
    bool start(const PeerNet& net, int port, std::function<void()> serve, int rcvbuf = 0);
    // Ends the thread, then closes the socket.
    void stop();
    bool stopping() const { return stop_.load(); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Descriptors numbered above 1023 for the rest of the process: the soft
// limit is raised and 1100 descriptors are held open.
void crowdDescriptors();

}  // namespace th

#include "task.h"
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace th {

// What a test task did; outlives the task, which deletes itself.
struct Probe {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;  // the body returned
    bool cleaned = false;   // the body's scope was left (also by PM_FIN)
    std::vector<unsigned> handled;
    int result = 0;

    void set(bool Probe::*flag)
    {
        std::lock_guard<std::mutex> l(m);
        this->*flag = true;
        cv.notify_all();
    }
    bool waitFor(bool Probe::*flag, int ms = 5000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return this->*flag; });
    }
};

// Marks the probe when the scope ends, however it ends.
struct Cleanup {
    std::shared_ptr<Probe> p;
    ~Cleanup() { p->set(&Probe::cleaned); }
};

// A task running a body the test gives; its messages are recorded and
// handed back unconsumed.
class FnTask : public Task {
public:
    using Body = std::function<int(FnTask*)>;
    FnTask(std::shared_ptr<Probe> p, Body b) : Task("SockTest"), probe(std::move(p)), body(std::move(b)) {}
    void run() override
    {
        int r;
        {
            Cleanup c{probe};
            r = body(this);
        }
        {
            std::lock_guard<std::mutex> l(probe->m);
            probe->result = r;
        }
        probe->set(&Probe::finished);
    }
    unsigned msgHdlr(PipeMsg* msg) override
    {
        std::lock_guard<std::mutex> l(probe->m);
        probe->handled.push_back(msg->flags);
        return msg->flags;
    }
    std::shared_ptr<Probe> probe;
    Body body;
};

// Starts a task with the body; returns it (it deletes itself at its end).
inline FnTask* startTask(std::shared_ptr<Probe> p, FnTask::Body b)
{
    FnTask* t = new FnTask(std::move(p), std::move(b));
    t->start(0);
    return t;
}

}  // namespace th

namespace th {
// Ends every task of the test: those already ending are let go first, so
// that no message is posted to a task in the middle of its destruction.
void endTasks();
}  // namespace th
