// The whole appliance on the simulated board: a device plugged with simctl
// is published (its port LED lights with its parameters) and unplugging it
// takes it away again.
#include "../../e2e/appliance_run.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// The lit bits of LED bank 0 in the simulated GPIO state file (model 295:
// colour 1 of port 1 is bit 8).
long bank0(const std::string& root)
{
    std::ifstream in(root + "/sim/gpio.state");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 10, "banks lit:") == 0)
            return std::strtol(line.c_str() + 10, nullptr, 0);
    return -1;
}

bool waitForBank0(const std::string& root, long want, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (bank0(root) != want) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int simctl(const std::string& root, const std::string& args)
{
    std::string cmd = "APPLIANCE_ROOT=" + root + " python3 " APPLIANCE_SOURCE_DIR
                      "/tools/usbsim/simctl " + args;
    return std::system(cmd.c_str());
}

TEST(usb_hotplug_e2e, SimctlPlugAndUnplugReachTheAppliance)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForOutput("alive on eth0")) << run.output();
    bool ctl = false;
    for (int i = 0; i < 200 && !ctl; ++i) {
        ctl = std::filesystem::exists(run.path("/sim/usb/ctl"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ctl);
    // The port LED follows the published device.
    ASSERT_EQ(simctl(run.root(), "plug id=e model=loop port=1"), 0);
    EXPECT_TRUE(waitForBank0(run.root(), 0x100)) << bank0(run.root());
    ASSERT_EQ(simctl(run.root(), "unplug id=e"), 0);
    EXPECT_TRUE(waitForBank0(run.root(), 0)) << bank0(run.root());
    run.stop(SIGTERM);
}

}  // namespace
