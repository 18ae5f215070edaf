// The board of the time tests: a temporary appliance root with the
// simulated board (its tick counter), and tasks that only wait.
#pragma once
#include "gpio.h"
#include "paths.h"
#include "simboard.h"
#include "task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace sntptest {

// Sets APPLIANCE_ROOT to a fresh folder with etc/ and selects the
// simulated board; the GPIO device is opened, so the tick clock is the
// simulated counter. The folder goes with the object.
class SimRoot {
public:
    SimRoot()
    {
        char tmpl[] = "/tmp/sntp-XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/etc");
        setenv("APPLIANCE_ROOT", root_.c_str(), 1);
        setenv("APPLIANCE_SIM", "1", 1);
        reloadApplianceRoot();
        reloadSimBoard();
        gpio.open();
    }
    ~SimRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& path() const { return root_; }
    std::string read(const std::string& rel) const
    {
        std::ifstream in(root_ + "/" + rel, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string root_;
};

// A task that only handles its messages until PM_FIN.
class IdleTask : public Task {
public:
    IdleTask() : Task("Idle") {}
    void run() override
    {
        for (;;)
            wait(-1);
    }
};

inline bool waitUntil(const std::function<bool()>& pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Ends every task of the test and waits for them.
inline void endAllTasks()
{
    Task::postAll(&pmFIN);
    waitUntil([] { return Task::tasksAlive.load() == 0; }, 5000);
}

}  // namespace sntptest
