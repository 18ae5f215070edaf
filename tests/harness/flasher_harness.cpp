// The firmware update with the least runtime it needs, on the simulated
// board: for the tests that write a whole image and restart. Never part of
// the appliance (only the web page and the command mail start an update).
//
//   APPLIANCE_ROOT=<root> APPLIANCE_SIM=1 flasher_harness FILE [NAME]
//
// Starts the update of FILE (NAME as the uploaded file's name; without it,
// as a mail update), samples the published state meanwhile, starts the
// shutdown once one was requested, as the supervision loop does, and ends
// when no task is left. Prints
//   states: <each state value seen, in order>
//   done: <each progress value seen, in order>
//   result state=S error=E done=D
//   info: <the version line>
// and exits with Task::global_return (2 after a written image).
#include "test_namespace.h"
#include "harness_runtime.h"
#include "flasher.h"
#include "gpio.h"
#include "moni.h"
#include "notify.h"
#include "paramdefs.h"
#include "product.h"
#include "shutdown.h"
#include "simboard.h"
#include "supervisor.h"
#include "task.h"
#include "ticks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {
std::atomic<int> g_signals{0};

void onSignal(int)
{
    ++g_signals;
}


// Records every change of the published state and progress.
class Poller {
public:
    void start()
    {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                sample();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    void stop()
    {
        stop_ = true;
        thread_.join();
        sample();
    }
    void print() const
    {
        std::string s = "states:", d = "done:";
        for (int v : states_)
            s += " " + std::to_string(v);
        for (int v : done_)
            d += " " + std::to_string(v);
        std::printf("%s\n%s\n", s.c_str(), d.c_str());
    }

private:
    void sample()
    {
        int s = Flasher::state.load(), d = Flasher::done.load();
        if (states_.empty() || states_.back() != s)
            states_.push_back(s);
        if (done_.empty() || done_.back() != d)
            done_.push_back(d);
    }
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<int> states_, done_;
};

// A non-null notification object for `noti`: the posters only test it.
alignas(16) unsigned char g_fakeNotify[16];
Notify* fakeNotify()
{
    return reinterpret_cast<Notify*>(g_fakeNotify);
}
}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: flasher_harness FILE [NAME]\n");
        return 2;
    }
    if (!harnessMayRun("flasher_harness"))
        return 2;
    // The shutdown signals every task thread; the process only counts.
    catchStopSignals(onSignal);

    HarnessRuntime need;
    need.board = true;
    need.ethName = false;
    startHarnessRuntime(need);
    noti.store(fakeNotify());

    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 2;
    }
    Poller poller;
    poller.start();
    int r = startUpdate(fd, argc > 2 ? argv[2] : nullptr);
    if (r != 0) {
        poller.stop();
        std::printf("flasher_harness: start refused %d\n", r);
        return 1;
    }
    bool stopping = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (Task::tasksAlive.load() > 0 && std::chrono::steady_clock::now() < end) {
        if (shutDowns.load() > 0 && !stopping) {
            stopping = true;
            requestShutdown(1);
        }
        usleep(1000);
    }
    poller.stop();
    noti.store(nullptr);
    poller.print();
    std::printf("result state=%d error=%d done=%d\n", Flasher::state.load(), Flasher::error.load(),
                Flasher::done.load());
    std::printf("info: %s\n", Flasher::info().c_str());
    if (Task::tasksAlive.load() > 0) {
        std::printf("flasher_harness: %d tasks left\n", Task::tasksAlive.load());
        return 1;
    }
    return Task::global_return;
}
