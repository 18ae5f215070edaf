// A simulated appliance under a temporary root for the board and task
// tests: product identity of one model, the real parameter table, the
// simulated GPIO board, and helpers to run a scenario in a child process.
#pragma once
#include "gpio.h"
#include "gpio_driver.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"
#include "sim_gpio.h"
#include "simboard.h"
#include "task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace boardtest {

inline std::string fixtureDir()
{
    return std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures";
}

// A fresh root with the model's identity; params.dat lines when given.
inline std::string makeRoot(const std::string& model, const std::vector<std::string>& params = {})
{
    char tmpl[] = "/tmp/boardtest.XXXXXX";
    std::string root = mkdtemp(tmpl);
    for (const char* d : {"/proc", "/etc", "/dev", "/sim", "/var"})
        mkdir((root + d).c_str(), 0755);
    std::ifstream in(fixtureDir() + "/product/" + model);
    std::ofstream out(root + "/proc/product_params");
    out << in.rdbuf();
    out.close();
    if (!params.empty()) {
        std::ofstream pf(root + "/etc/params.dat");
        for (const std::string& l : params)
            pf << l << "\n";
    }
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    setenv("APPLIANCE_SIM", "1", 1);
    reloadApplianceRoot();
    reloadSimBoard();
    return root;
}

// Reads the identity and loads the parameters as the start-up does.
inline void startBoard()
{
    readProductParams();
    loadParameters();
    SimGpioBoard::get().reset();
    gpio.open();
    gpio.probe();
}

inline void removeRoot(const std::string& root)
{
    if (!root.empty())
        std::system(("rm -rf " + root).c_str());
}

// Runs fn in a forked child; fn returns the number of failed checks
// (0 = passed), printed reasons go to stderr. Returns the child's status.
inline int inChild(const std::function<int()>& fn, int timeoutS = 30)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(unsigned(timeoutS));
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Collects failed checks inside a child.
struct Checks {
    int failed = 0;
    void operator()(bool ok, const std::string& what)
    {
        if (!ok) {
            ++failed;
            std::fprintf(stderr, "check failed: %s\n", what.c_str());
        }
    }
};

inline bool waitUntil(const std::function<bool()>& pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// The requests of one kind in the simulated board's log.
inline std::vector<SimGpioRequest> sent(unsigned long req)
{
    std::vector<SimGpioRequest> out;
    for (const SimGpioRequest& r : SimGpioBoard::get().requests())
        if (r.request == req)
            out.push_back(r);
    return out;
}

}  // namespace boardtest

#define EXPECT_CHILD_PASSES(status)                                                   \
    do {                                                                              \
        int st_ = (status);                                                           \
        EXPECT_TRUE(WIFEXITED(st_)) << "child ended by signal " << WTERMSIG(st_);     \
        if (WIFEXITED(st_)) {                                                         \
            EXPECT_EQ(WEXITSTATUS(st_), 0) << "failed checks in the child";           \
        }                                                                             \
    } while (0)
