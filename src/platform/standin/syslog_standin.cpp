// STAND-IN until the syslog forwarder exists: a plain thread that, while
// started and not stalled, drains the forward queue into a list that tests
// read. Replaced in place by the forwarder task (syslogForwarderAlive and
// the draining in its own thread).
#include "moni_forward.h"
#include "moni_standin.h"
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {
std::atomic<bool> g_alive{false};
std::atomic<bool> g_stalled{false};
std::atomic<bool> g_stop{false};
std::thread g_thread;
std::mutex g_mtx;
std::condition_variable g_cv;
std::vector<MoniForwardLine> g_lines;

void drain()
{
    while (!g_stop.load()) {
        pollfd p{moniForwardFd(), POLLIN, 0};
        poll(&p, 1, 10);
        if (g_stalled.load())
            continue;
        uint64_t n;
        if (p.revents & POLLIN && ::read(p.fd, &n, sizeof n) < 0) {
            // Nothing counted: the queue itself says what is there.
        }
        MoniForwardLine line;
        while (!g_stalled.load() && moniForwardPop(&line)) {
            std::lock_guard<std::mutex> l(g_mtx);
            g_lines.push_back(line);
            g_cv.notify_all();
        }
    }
}
}  // namespace

bool syslogForwarderAlive()
{
    return g_alive.load();
}

void forwarderStandinStart()
{
    if (g_thread.joinable())
        return;
    g_stop = false;
    g_thread = std::thread(drain);
    g_alive = true;
}

void forwarderStandinStop()
{
    g_alive = false;
    g_stop = true;
    if (g_thread.joinable())
        g_thread.join();
}

void forwarderStandinStall(bool stalled)
{
    g_stalled = stalled;
}

std::vector<MoniForwardLine> forwarderStandinLines(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> l(g_mtx);
    g_cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return g_lines.size() >= count; });
    return g_lines;
}

void forwarderStandinClear()
{
    std::lock_guard<std::mutex> l(g_mtx);
    g_lines.clear();
}
