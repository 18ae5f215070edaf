// The driver's private commands through the control client against the
// simulated supplicant: the texts and their order, what is left unsent,
// and the commands the driver glue answers itself.
#include "connection.h"
#include "paths.h"
#include "wifi_fixture.h"
#include "wpa_driver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace wt;

namespace {

class WpsDriverCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        root();
        ASSERT_TRUE(sim.start());
    }
    void TearDown() override
    {
        if (monitor_ >= 0) {
            close(monitor_);
            unlink(monitorPath_.c_str());
        }
        sim.stop();
    }
    // fn on a fresh client of the interface socket, inside a task.
    int onClient(const std::function<int(Connection*)>& fn)
    {
        const std::string path = sysPath("/var/wifi/" + ifname_);
        return inTask([&] {
            Connection* c = Connection::newUnixClient(path.c_str());
            if (!c)
                return -100;
            const int r = fn(c);
            Connection::deleteUnix(c);
            return r;
        });
    }
    // An ATTACHed event monitor of the test's own.
    bool attach()
    {
        monitorPath_ = root() + "/var/drvmon";
        unlink(monitorPath_.c_str());
        monitor_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un me{}, to{};
        me.sun_family = to.sun_family = AF_UNIX;
        std::snprintf(me.sun_path, sizeof me.sun_path, "%s", monitorPath_.c_str());
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s",
                      sysPath("/var/wifi/" + ifname_).c_str());
        if (monitor_ < 0 || bind(monitor_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
            connect(monitor_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            send(monitor_, "ATTACH", 6, 0) != 6)
            return false;
        return next(2000) == "OK\n";
    }
    // The next datagram on the monitor ("" after ms).
    std::string next(int ms)
    {
        pollfd p{monitor_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "";
        char b[512];
        const ssize_t n = recv(monitor_, b, sizeof b, 0);
        return n > 0 ? std::string(b, size_t(n)) : "";
    }
    static std::string ie(const char* head, const std::vector<uint8_t>& bytes)
    {
        std::string s = std::string("DRIVER ") + head;
        s.push_back('\0');
        s.append(bytes.begin(), bytes.end());
        return s;
    }

    std::string ifname_ = "wlan0";
    SimSupplicant sim{"wlan0"};
    int monitor_ = -1;
    std::string monitorPath_;
};

TEST_F(WpsDriverCommands, ElementsGoInTheOrderBeaconProbeAssociationAndStopAtAFailure)
{
    // Element bytes with a NUL and high bytes inside, as they come.
    const std::vector<uint8_t> beacon = {0xdd, 0x05, 0x00, 0x50, 0xf2, 0x04, 0x10};
    const std::vector<uint8_t> probe = {0xdd, 0x04, 0x50, 0x6f, 0x9a, 0x09};
    const std::vector<uint8_t> assoc = {0xdd, 0x02, 0x00, 0xff};
    const struct {
        const char* what;
        const char* failOn;
        bool withProbe;
        int result;
        std::vector<std::string> sent;
    } cases[] = {
        {"all three",
         nullptr,
         true,
         0,
         {ie("SET_AP_WPS_P2P_IE 1", beacon), ie("SET_AP_WPS_P2P_IE 2", probe),
          ie("SET_AP_WPS_P2P_IE 4", assoc)}},
        {"no probe response",
         nullptr,
         false,
         0,
         {ie("SET_AP_WPS_P2P_IE 1", beacon), ie("SET_AP_WPS_P2P_IE 4", assoc)}},
        {"the probe response refused",
         "DRIVER SET_AP_WPS_P2P_IE 2",
         true,
         -1,
         {ie("SET_AP_WPS_P2P_IE 1", beacon), ie("SET_AP_WPS_P2P_IE 2", probe)}},
    };
    for (const auto& c : cases) {
        sim.clearCommands();
        sim.clearAnswers();
        if (c.failOn)
            sim.failOn(c.failOn);
        EXPECT_EQ(onClient([&](Connection* conn) {
                      return drv_set_ap_ie_cmd(conn, &beacon, c.withProbe ? &probe : nullptr,
                                               &assoc);
                  }),
                  c.result)
            << c.what;
        EXPECT_EQ(sim.commands(), c.sent) << c.what;
    }
}

TEST_F(WpsDriverCommands, NoticeOfAbsenceAndPowerSave)
{
    const int r = onClient([](Connection* c) {
        int bad = 0;
        bad += drv_set_noa_cmd(c, 1, 100, 50) != 0;
        bad += drv_set_p2p_ps_cmd(c, 1, -1, -1) != -1;  // nothing to set: not sent
        bad += drv_set_p2p_ps_cmd(c, 0, 1, -1) != 0;
        bad += drv_set_p2p_ps_cmd(c, -1, -1, 10) != 0;
        return bad;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sim.commands(),
              (std::vector<std::string>{"DRIVER P2P_SET_NOA 1 100 50", "DRIVER P2P_SET_PS 0 1 -1",
                                        "DRIVER P2P_SET_PS -1 -1 10"}));
    sim.failOn("DRIVER P2P_SET_NOA");
    EXPECT_EQ(onClient([](Connection* c) { return drv_set_noa_cmd(c, 0, 0, 0); }), -1);
}

TEST_F(WpsDriverCommands, StopStartMacAddressAndTheGluesOwnAnswers)
{
    // The loopback device has an address of zeros in any namespace.
    ifname_ = "lo";
    sim.stop();
    SimSupplicant lo("lo");
    ASSERT_TRUE(lo.start());
    ASSERT_TRUE(attach());
    std::string reply;
    auto cmd = [&](const char* text) {
        char buf[64] = {};
        const int r = onClient([&](Connection* c) {
            return drv_priv_cmd(c, text, std::strlen(text), buf, sizeof buf);
        });
        reply = buf;
        return r;
    };
    EXPECT_EQ(cmd("STOP"), 0);
    EXPECT_EQ(next(2000), "<3>CTRL-EVENT-DRIVER-STATE STOPPED");
    EXPECT_EQ(cmd("start"), 0);  // any case
    EXPECT_EQ(next(2000), "<3>CTRL-EVENT-DRIVER-STATE STARTED");
    EXPECT_EQ(cmd("MACADDR"), 28);
    EXPECT_EQ(reply, "Macaddr = 00:00:00:00:00:00\n");
    EXPECT_EQ(cmd("P2P_DISABLE"), 11);
    EXPECT_EQ(reply, "P2P_DISABLE");
    EXPECT_EQ(cmd("lib_version"), 0);
    EXPECT_EQ(next(2000), "<3>VYR.1");
    EXPECT_EQ(lo.commands(),
              (std::vector<std::string>{"ATTACH", "DRIVER STOP", "DRIVER start", "DRIVER MACADDR",
                                        "DRIVER P2P_DISABLE", "DRIVER lib_version"}));
    // Five failures in a row: the driver is reported hanging, once.
    lo.failOn("DRIVER RSSI");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(cmd("RSSI"), -1);
    EXPECT_EQ(next(100), "");
    EXPECT_EQ(cmd("RSSI"), -1);
    EXPECT_EQ(next(2000), "<3>CTRL-EVENT-DRIVER-STATE HANGED");
    lo.stop();
}
}  // namespace
