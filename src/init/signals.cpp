// Signal handlers. They only touch lock-free counters and write(2): a
// handler may interrupt a thread that holds any lock of the process.
#include "applog.h"
#include "signals.h"
#include "supervisor.h"
#include "task.h"
#include "ticks.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
std::atomic<int64_t> g_stopStampMs{0};
int64_t g_syncedStamp = 0;

// A broken pipe is an ordinary event for a server (a client that went
// before its answer was written): counted, and one line for each episode,
// a run of them without a pause of kSigPipeQuietMs.
constexpr int64_t kSigPipeQuietMs = 60000;
std::atomic<long> g_sigPipes{0};
std::atomic<int64_t> g_lastSigPipeMs{0};
static_assert(std::atomic<long>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "the signal handler updates these");

// Minimal formatting that is safe inside a handler.
struct Line {
    char buf[160];
    size_t n = 0;
    void text(const char* s)
    {
        while (s && *s && n < sizeof buf)
            buf[n++] = *s++;
    }
    void num(long long v)
    {
        char d[24];
        int i = 0;
        unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
        do
            d[i++] = char('0' + u % 10);
        while ((u /= 10) && i < 23);
        if (v < 0 && n < sizeof buf)
            buf[n++] = '-';
        while (i && n < sizeof buf)
            buf[n++] = d[--i];
    }
    void hex(unsigned long long v, int width)
    {
        char d[17];
        int i = 0;
        do
            d[i++] = "0123456789abcdef"[v & 15];
        while ((v >>= 4) && i < 16);
        while (i < width)
            d[i++] = '0';
        while (i && n < sizeof buf)
            buf[n++] = d[--i];
    }
    void out()
    {
        ssize_t r = write(STDOUT_FILENO, buf, n);
        (void)r;
    }
};

void stopAction(int sig, siginfo_t*, void*)
{
    stopSignalHandler(sig);
}

// SIGFPE and SIGBUS raised by a kill are only logged; raised by a fault,
// returning would run the faulting instruction again for ever.
void faultOrLogAction(int sig, siginfo_t* info, void* context)
{
    if (info && info->si_code > 0)
        fatalSignalHandler(sig, info, context);
    else
        stopSignalHandler(sig);
}

struct Install {
    int sig;
    const char* failure;
};
const Install kFatal[] = {
    {SIGSEGV, "SIGSEGV fail to install"}, {SIGILL, "SIGILL fail to install"},
    {SIGABRT, "SIGABRT fail to install"}, {SIGFPE, "SIGFPE fail to install"},
    {SIGSEGV, "SIGSEGV fail to install"}, {SIGBUS, "SIGBUS fail to install"},
    {SIGSYS, "SIGSYS fail to install"},   {SIGXCPU, "SIGXCPU fail to install"},
    {SIGIOT, "SIGIOT fail to install"},   {SIGXFSZ, "SIGXFSZ fail to install"},
};
}  // namespace

void fatalSignalHandler(int sig, siginfo_t* info, void*)
{
    Line l;
    l.text("Signal ");
    l.num(sig);
    l.text(", errno ");
    l.num(info ? info->si_errno : 0);
    l.text(", code ");
    l.num(info ? info->si_code : 0);
    l.text(", addr ");
    l.hex(info ? (unsigned long long)(uintptr_t)info->si_addr : 0, 8);
    l.text("\n");
    l.out();
    _exit(0);
}

void stopSignalHandler(int sig)
{
    int saved = errno;
    if (sig == SIGPIPE) {
        ++g_sigPipes;
        const int64_t now = monotonicMs();
        const int64_t last = g_lastSigPipeMs.exchange(now);
        if (last != 0 && now - last < kSigPipeQuietMs) {
            errno = saved;
            return;
        }
    }
    if (sig == SIGINT)
        ++sigInts;
    if (sig == SIGINT || sig == SIGTERM) {
        g_stopStampMs.store(monotonicMs());
        ++shutDowns;
    }
    Line l;
    l.text("sigXXX(");
    l.num(sig);
    l.text(") <");
    l.text(Task::currentName());
    l.text("> shutdowns:");
    l.num(shutDowns.load());
    l.text(" sigInts:");
    l.num(sigInts.load());
    l.text("\n");
    l.out();
    errno = saved;
}

long sigPipeCount()
{
    return g_sigPipes.load();
}

void syncSignalTick()
{
    int64_t stamp = g_stopStampMs.load();
    if (stamp == g_syncedStamp)
        return;
    g_syncedStamp = stamp;
    int64_t t = getTicks() - (monotonicMs() - stamp) / 10;
    signalTick = t > 0 ? t : 1;
}

void installSignalHandlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sa.sa_sigaction = fatalSignalHandler;
    for (const Install& i : kFatal) {
        if (sigaction(i.sig, &sa, nullptr) != 0) {
            LOGF_ERROR("init", kLogStderr, "%s: %s", i.failure, std::strerror(errno));
            return;
        }
    }
    sa.sa_sigaction = stopAction;
    if (sigaction(SIGTERM, &sa, nullptr) != 0)
        LOGF_ERROR("init", kLogStderr, "SIGTERM fail to install: %s", std::strerror(errno));
}

void installStopHandlers()
{
    const int sigs[] = {SIGFPE, SIGTERM, SIGBUS, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE};
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int sig : sigs) {
        sa.sa_sigaction = (sig == SIGFPE || sig == SIGBUS) ? faultOrLogAction : stopAction;
        if (sigaction(sig, &sa, nullptr) != 0 && sig == SIGFPE)
            LOGF_ERROR("init", kLogConsole, "####### install SIGFPE handler failed!\n########");
    }
}
