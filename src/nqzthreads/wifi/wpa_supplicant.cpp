// The supplicant task: wpa_supplicant as a supervised child process.
#include "applog.h"
#include "iface.h"
#include "moni.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "ticks.h"
#include "wifi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Holds the single supplicant task. startWpaSupplicant claims it by swapping from null, and the
// destructor clears it only if it still points at that task.
std::atomic<WpaSupplicant*> wpaTask{nullptr};
int (*WpaSupplicant::runInPlace)(Task*, const char*) = nullptr;
const char* WpaSupplicant::program = WPA_PROGRAM;
// Holds the last result, stored by run and also by Child's destructor, so an unwound task still
// records the outcome.
std::atomic<int> WpaSupplicant::lastResult{0};

WpaSupplicant::WpaSupplicant(bool w, const char* name) : Task("WPA Supplicant"), wifi(w)
{
    std::snprintf(ifname, sizeof ifname, "%s", name ? name : "");
}

WpaSupplicant::~WpaSupplicant()
{
    WpaSupplicant* self = this;
    wpaTask.compare_exchange_strong(self, nullptr);
}

bool startWpaSupplicant(bool wifi, const char* ifname)
{
    WpaSupplicant* none = nullptr;
    // The task is made before the claim; when another task already holds the slot it is deleted,
    // so only one of two concurrent starts goes on.
    WpaSupplicant* t = new WpaSupplicant(wifi, ifname);
    if (!wpaTask.compare_exchange_strong(none, t)) {
        delete t;
        return false;
    }
    // On a failed start the slot is cleared before the task is deleted.
    if (t->start(0x8000) < 0) {
        wpaTask.store(nullptr);
        delete t;
        return false;
    }
    return true;
}

namespace {

int statusResult(int status)
{
    // Returns the exit code, or 128 plus the signal number for a killed child (SIGTERM gives 143),
    // or -1 otherwise.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Sends "TERMINATE" to the global control socket; no answer is awaited.
void sendTerminate()
{
    const std::string path = sysPath("/var/wpactrl");
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // A path too long for sun_path with its NUL sends nothing.
    if (path.size() >= sizeof sun.sun_path)
        return;
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    (void)::sendto(fd, "TERMINATE", 9, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
    ::close(fd);
}

// The running child; whatever ends the task (a return or PM_FIN's
// unwinding) ends and reaps it.
class Child {
public:
    // The child is ended before result_ is published; if the child was reaped elsewhere, result_
    // is -1.
    ~Child()
    {
        end();
        WpaSupplicant::lastResult.store(result_);
    }

    bool spawn(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The parent's pid is taken before fork so the child can tell whether the parent died
        // before PR_SET_PDEATHSIG took hold; in that case it exits 127.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            // Every descriptor from 3 up is closed so none of the task's sockets reach the
            // supplicant. Standard input becomes /dev/null, while standard output and error are
            // kept.
            syscall(SYS_close_range, 3u, ~0u, 0u);
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0 && null != 0) {
                dup2(null, 0);
                close(null);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        // If the pidfd cannot be opened it stays -1, and wait falls back to 100-tick waits.
        pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
        return true;
    }

    // Waits for the child's end together with the task's messages (PM_FIN
    // unwinds from here). Returns the child's result.
    int wait(Task* task)
    {
        for (;;) {
            // Reaping comes first, so a child that has already ended is never waited for.
            if (reap(false))
                return result_;
            if (pidfd_ >= 0)
                task->wait(-1, pidfd_);
            else
                task->wait(100);
        }
    }

    int result() const { return result_; }

private:
    // True once the child is reaped.
    bool reap(bool block)
    {
        if (pid_ <= 0)
            return true;
        int status = 0;
        const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
        // ECHILD means the child can no longer be waited for; the result is then -1.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            result_ = r == pid_ ? statusResult(status) : -1;
            pid_ = 0;
            if (pidfd_ >= 0)
                ::close(pidfd_);
            pidfd_ = -1;
            return true;
        }
        return false;
    }

    // Up to ticks for the child's end, without the task's pipe.
    bool waitEnd(int ticks)
    {
        // The code counts a tick as 10 ms, so 200 ticks allow 2 seconds.
        const int64_t until = monotonicMs() + ticks * 10;
        while (!reap(false)) {
            const int64_t left = until - monotonicMs();
            if (left <= 0)
                return false;
            if (pidfd_ >= 0) {
                pollfd p{pidfd_, POLLIN, 0};
                (void)::poll(&p, 1, int(left));
            } else {
                usleep(10000);
            }
        }
        return true;
    }

    void end()
    {
        // Escalates in steps: TERMINATE to the global control socket with 2 seconds to end, then
        // SIGTERM with 1 second, then SIGKILL and a blocking reap.
        if (reap(false))
            return;
        sendTerminate();
        if (waitEnd(200))
            return;
        kill(pid_, SIGTERM);
        if (waitEnd(100))
            return;
        kill(pid_, SIGKILL);
        reap(true);
    }

    pid_t pid_ = 0;
    int pidfd_ = -1;
    int result_ = -1;
};

}  // namespace

void WpaSupplicant::run()
{
    // The Ethernet interface is set up here when it carries the network.
    if (productHasWifi(product_params)) {
        // On a Wi-Fi product, Ethernet is configured only while Wi-Fi is off; with Wi-Fi on, the
        // task waits 50 before the supplicant starts.
        if (!paramOn(pk::wifi))
            eth0.configure();
        else
            wait(50);
    } else {
        eth0.configure();
    }
    // The supplicant, run until it ends.
    int result = -1;
    // Wi-Fi uses runInPlace when it is set; otherwise, and for wired, a child process is spawned.
    if (wifi && runInPlace) {
        LOGF_INFO("wifi", kLogConsole, "************ start wpa supplicant *******************");
        result = runInPlace(this, ifname);
    } else {
        // The driver is nl80211 for Wi-Fi and wired otherwise. -C gives the control directory the
        // WiFi task connects to, and -g gives the global socket that sendTerminate writes. -ddd -f
        // sends debug output to a file.
        const std::vector<std::string> args = {
            program, "-i", ifname, "-D", wifi ? "nl80211" : "wired",
            "-C", sysPath("/var/wifi"), "-g", sysPath("/var/wpactrl"),
            "-ddd", "-f", sysPath(WPA_DEBUG_OUTPUT),
        };
        Child child;
        LOGF_INFO("wifi", kLogConsole, "************ start wpa supplicant *******************");
        if (child.spawn(args))
            result = child.wait(this);
    }
    // Stays -1 when the spawn failed.
    lastResult.store(result);
    if (moniEnabled(MONI_ERR))
        LOGF_ERROR("wifi", kLogMoni | MONI_ERR, "WPA supplicant ended (%d).", result);
}
