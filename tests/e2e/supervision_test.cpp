// The appliance's supervision and end as the start scripts and the board
// see them: the orderly end after a stop signal (stop record and line,
// the address given up, the places not built yet, "/var/alive" last, the
// GPIO device closed last on the board), and model 294's power-off after a
// long link loss (exit code 3, the address kept, the power-off pulse before
// the device is closed).
#include "appliance_run.h"
#include "line_client.h"
#include "gpio_driver.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
const char kParams[] = "ip_addr = 198.18.0.2\nip_pfxlen = 24\nip_dhcp = off\nmonitoring = on\nmoniflags = 3\n";

// The simulated board's control socket: one connection kept open until the
// process ends (its last requests come within a second of its end), read
// with LineClient::command ("" when the process is gone).
using BoardControl = LineClient;

// Every file of an appliance folder, concatenated in name order.
std::string folderText(const ApplianceRun& run, const char* folder)
{
    std::string text;
    const std::string dir = run.path(folder);
    DIR* d = opendir(dir.c_str());
    if (!d)
        return text;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        text += ApplianceRun::readFile(dir + "/" + n);
    return text;
}

bool waitForLog(const ApplianceRun& run, const std::string& text, int ms = 10000)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (folderText(run, "/var/moni/monitor").find(text) != std::string::npos)
            return true;
        usleep(50000);
    }
    return false;
}

bool addressOnEth0(ApplianceRun& run)
{
    return run.netns().runInAppliance("ip -4 addr show eth0 | grep -q 'inet 198.18.0.2/'") == 0;
}

std::string request(unsigned long req, uint32_t word) { return std::to_string(req) + ":" + std::to_string(int32_t(word)); }

TEST(OrderlyEndProcess, StopSignalTakesTheSystemDownInOrder)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", kParams);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForOutput("start-up complete")) << run.output();
    ASSERT_TRUE(addressOnEth0(run));
    const int status = run.stop(SIGTERM, 8000);
    ASSERT_TRUE(WIFEXITED(status)) << status << run.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The stop record after the start record, and the stop line.
    const std::string records = folderText(run, "/var/moni/sys");
    const size_t up = records.find("InfoUp__2;DS20;");
    ASSERT_NE(up, std::string::npos) << records;
    EXPECT_NE(records.find("InfoDown2;DS20;", up), std::string::npos) << records;
    EXPECT_NE(folderText(run, "/var/moni/monitor").find("System status: DS20 has shut down (type of shutdown = 0)."),
              std::string::npos);
    // The address given up, the interface down.
    EXPECT_FALSE(addressOnEth0(run));
    EXPECT_NE(run.netns().runInAppliance("ip link show eth0 | head -1 | grep -qE '[<,]UP[,>]'"), 0) << "eth0 down";
    // The access filter's flush: its own process tests read the chains.
    const std::string out = run.output();
    EXPECT_EQ(out.find("GlobalReturnPOff"), std::string::npos);
    // The GPIO device was closed last: all port LEDs blinking.
    const std::string state = ApplianceRun::readFile(run.path("/sim/gpio.state"));
    EXPECT_NE(state.find("last request:    /dev/gpio 0x40140aca"), std::string::npos) << state;
    EXPECT_NE(state.find(" 0x1 0x3 0 0x12c\n"), std::string::npos) << state;
    // The next start finds an orderly end.
    EXPECT_FALSE(ApplianceRun::exists(run.path("/var/alive")));
}

TEST(Model294Process, NoLinkFor78000TicksPowersOffWithExitCode3)
{
    ApplianceRun run("294");
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", kParams);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForOutput("start-up complete")) << run.output();
    ASSERT_EQ(run.netns().runInPeer("ip link set " + run.netns().peerIfName() + " down"), 0);
    ASSERT_TRUE(waitForLog(run, "System status: network link is down.")) << run.output();
    BoardControl board(run.path("/sim/board.ctl"));
    ASSERT_TRUE(board.ok());
    ASSERT_EQ(board.command("gpio-log clear").compare(0, 2, "ok"), 0);  // forget what came before
    ASSERT_EQ(board.command("ticks +78001"), "ok");
    // The board's requests up to the end: "ok req:words req:words ...".
    std::string log;
    int status = -1;
    for (int waited = 0; waited < 15000 && status == -1; waited += 20) {
        const std::string part = board.command("gpio-log clear");
        if (part.compare(0, 2, "ok") == 0)
            log += part.substr(2);
        status = run.wait(0);
        if (status == -1)
            usleep(20000);
    }
    ASSERT_TRUE(WIFEXITED(status)) << status << run.output();
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const std::string out = run.output();
    const size_t off = out.find("+++ GlobalReturnPOff +++");
    ASSERT_NE(off, std::string::npos) << out;
    EXPECT_NE(out.find("+++ GlobalReturnPOff never reached!+++", off), std::string::npos);
    // The pulse on line 31, then the device closed: ports off from the
    // last (7) to the first.
    const std::string pulse = request(GPIO_LINE_ON, 1u << 31) + " " + request(GPIO_LINE_OFF, 1u << 31);
    const size_t at = log.find(pulse);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t port7 = log.find(request(GPIO_LINE_OFF, 1u << 7), at);
    EXPECT_NE(port7, std::string::npos) << log;
    EXPECT_NE(log.find(request(GPIO_LINE_OFF, 1u << 0), port7), std::string::npos) << log;
    const std::string state = ApplianceRun::readFile(run.path("/sim/gpio.state"));
    EXPECT_NE(state.find("last request:    /dev/gpio 0x40140aca"), std::string::npos) << state;
    // Powering off keeps the address.
    EXPECT_TRUE(addressOnEth0(run));
    EXPECT_FALSE(ApplianceRun::exists(run.path("/var/alive")));
}

}  // namespace
