// The control client against the simulated supplicant in this process:
// answers, time-outs, missing servers, the scan mark and the client files.
#include "connection.h"
#include "iobuffer.h"
#include "paths.h"
#include "ticks.h"
#include "wifi_fixture.h"
#include "wpa_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace wt;

namespace {

class WpaCtrl : public ::testing::Test {
protected:
    void SetUp() override
    {
        root();
        ASSERT_TRUE(sim.start());
    }
    void TearDown() override { sim.stop(); }
    std::string ifPath() const { return sysPath("/var/wifi/wlan0"); }
    // wpaCommand's result for one command on a fresh client.
    int command(const std::string& text)
    {
        const std::string path = ifPath();
        return inTask([&] {
            Connection* c = Connection::newUnixClient(path.c_str());
            if (!c)
                return -100;
            const int r = wpaCommand(c, text.c_str(), int(text.size()));
            Connection::deleteUnix(c);
            return r;
        });
    }
    SimSupplicant sim{"wlan0"};
};

struct AnswerCase {
    const char* reply;
    int expected;
};

TEST_F(WpaCtrl, OnlyTheThreeBytesOkSucceed)
{
    const AnswerCase cases[] = {
        {"OK\n", 0}, {"OK", -1}, {"FAIL\n", -1}, {"OK\nOK\n", -1}, {"ok\n", -1}, {"", -1},
    };
    for (const AnswerCase& c : cases) {
        sim.clearAnswers();
        sim.answer("X", c.reply);
        EXPECT_EQ(command("X"), c.expected) << "reply \"" << c.reply << "\"";
    }
}

TEST_F(WpaCtrl, NoAnswerIsMinusTwoAfterFourSeconds)
{
    sim.answer("QUIET", "", true);
    const std::string path = ifPath();
    const auto t0 = std::chrono::steady_clock::now();
    const int r = inTask([&] {
        Connection* c = Connection::newUnixClient(path.c_str());
        char buf[32];
        const int n = c ? wpaRequest(c, "QUIET", 5, buf, sizeof buf) : -100;
        Connection::deleteUnix(c);
        return n;
    });
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r, -2);
    EXPECT_GE(ms, 3900);
    EXPECT_LT(ms, 6000);
}

TEST_F(WpaCtrl, OverLongSetNetworkIsRefusedUnsent)
{
    const std::string path = ifPath();
    const std::string longest(256, 'a');   // auth_wpa_addon's longest value
    const std::string tooLong(600, 'b');
    int fits = 0, refused = 0;
    inTask([&] {
        Connection* c = Connection::newUnixClient(path.c_str());
        fits = wpaSetNetwork(c, "12", "x %s", longest.c_str());
        refused = wpaSetNetwork(c, "12", "x %s", tooLong.c_str());
        Connection::deleteUnix(c);
        return 0;
    });
    EXPECT_EQ(fits, 0);
    EXPECT_EQ(refused, -1);
    const auto cmds = sim.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], "SET_NETWORK 12 x " + longest);  // whole, never cut
}

TEST_F(WpaCtrl, QueryReturnsTheAnswerAndLeavesNoClientFile)
{
    std::system(("mkdir -p " + root() + "/sim/wifi && printf 'STATUS wpa_state=COMPLETED\\nSTATUS ssid=Site\\n' > " +
                 root() + "/sim/wifi/site")
                    .c_str());
    std::string text;
    inTask([&] {
        for (int i = 0; i < 100; ++i) {
            ioBuffer buf;
            text = wpaStatus(buf);
            buf.release();
        }
        return 0;
    });
    EXPECT_EQ(text, "wpa_state=COMPLETED\nssid=Site\n");
    // Only the supplicant's own sockets remain.
    EXPECT_EQ(varSockets(), std::vector<std::string>{"wpactrl"});
}

TEST_F(WpaCtrl, QueryWithoutServerGivesAnEmptyBuffer)
{
    sim.stop();
    std::string text = "unset";
    int length = -1;
    inTask([&] {
        ioBuffer buf;
        const char* t = wpaQuery("STATUS", 6, buf);
        text = t ? t : "(null)";
        length = buf.length;
        buf.release();
        return 0;
    });
    EXPECT_EQ(text, "");
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(varSockets().empty());
}

TEST_F(WpaCtrl, ScanIsSentOnceWhilePending)
{
    WifiStat::lastScan.store(0);
    bool first = false, second = false;
    inTask([&] {
        first = wpaScan();
        second = wpaScan();
        return 0;
    });
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(WifiStat::lastScan.load(), -1);
    EXPECT_EQ(sim.commands(), std::vector<std::string>{"SCAN"});
    // Its results event lost: once the scan is that old, it is asked for
    // again.
    WifiStat::scanStarted.store(getTicks() - kScanLostTicks - 1);
    bool third = false;
    inTask([&] {
        third = wpaScan();
        return 0;
    });
    EXPECT_TRUE(third);
    EXPECT_EQ(sim.commands(), (std::vector<std::string>{"SCAN", "SCAN"}));
    WifiStat::lastScan.store(0);
    sim.stop();
    bool none = true;
    inTask([&] {
        none = wpaScan();
        return 0;
    }, 15000);
    EXPECT_FALSE(none);
    EXPECT_EQ(WifiStat::lastScan.load(), 0);
}

// The texts the supplicant sends back.
TEST(WpaText, EventRowsAndNetworkIds)
{
    struct Ev {
        const char* text;
        int row;
    } events[] = {
        {"<3>CTRL-EVENT-BSS-REMOVED 1 aa", 0}, {"<3>CTRL-EVENT-BSS-ADDED 1 aa", 1},
        {"<3>CTRL-EVENT-SCAN-RESULTS ", 2},    {"<3>CTRL-EVENT-CONNECTED - Connection", 3},
        {"<3>WPS-CRED-RECEIVED 0x10", 4},      {"<3>WPS-TIMEOUT", 5},
        {"<3>WPS-FAIL msg=8", 6},              {"<3>CTRL-EVENT-DISCONNECTED bssid=", 7},
        {"<3>AP-STA-CONNECTED 02:00", 8},      {"<3>P2P-GROUP-STARTED wlan0 GO", 9},
        {"<3>CTRL-EVENT-CONNECTE", -1},        {"IFNAME=wlan0 <3>CTRL-EVENT-CONNECTED", -1},
        {"<2>CTRL-EVENT-CONNECTED", -1},       {"", -1},
    };
    for (const Ev& e : events)
        EXPECT_EQ(wpa::eventRow(e.text, std::strlen(e.text)), e.row) << e.text;

    struct Id {
        const char* reply;
        const char* id;  // null: refused
    } ids[] = {
        {"0\n", "0"}, {"17\n", "17"}, {"3", nullptr}, {"FAIL\n", nullptr}, {"\n", nullptr},
        {"1234567890123456\n", nullptr}, {"123456789012345\n", "123456789012345"},
    };
    for (const Id& i : ids) {
        char out[16];
        const bool ok = wpa::networkId(i.reply, int(std::strlen(i.reply)), out);
        EXPECT_EQ(ok, i.id != nullptr) << i.reply;
        if (ok && i.id) {
            EXPECT_STREQ(out, i.id);
        }
    }
}

TEST(WpaText, AddonLinesThatNameNoFileAreAllowed)
{
    struct Case {
        const char* text;
        bool allowed;
    } cases[] = {
        {"fragment_size 1300", true},   {"eap_workaround 0", true},      {"ca_cert \"/etc/shadow\"", false},
        {"pac_file \"/etc/passwd\"", false}, {"private_key2 \"/x\"", false}, {"dh_file \"/x\"", false},
        {"client_cert \"/x\"", false},  {"ca_path2 \"/x\"", false},      {"Upper 1", false},
        {"nofield", false},             {"field ", false},               {" x 1", false},
        {"x 1\nENABLE_NETWORK 0", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(wpa::addonAllowed(c.text, std::strlen(c.text), &why), c.allowed) << c.text;
        EXPECT_EQ(why.empty(), c.allowed) << c.text;
    }
}

}  // namespace
