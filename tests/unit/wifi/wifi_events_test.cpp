// The WiFi task's events: the table's effects (LED, DHCP restart, address
// announcement, WPS end with the log level restored, scan mark, station
// queries), and the whole task receiving events from the simulated
// supplicant.
#include "paths.h"
#include "ticks.h"
#include "wifi_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace wt;

namespace {

struct EventCase {
    const char* name;
    const char* text;
    bool softAp;
    bool wps;                 // wpsActive before the event
    std::vector<int> leds;
    int dhcp;                 // DHCP restarts
    bool wpsAfter;            // wpsActive after the event
    std::vector<std::string> commands;  // sent to the supplicant
};

std::vector<EventCase> cases()
{
    return {
        {"ConnectedInfra", "<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:00:01", false, false, {3}, 1, false, {}},
        {"ConnectedSoftAp", "<3>CTRL-EVENT-CONNECTED - x", true, false, {1}, 1, false, {}},
        {"ConnectedSoftApDuringWps", "<3>CTRL-EVENT-CONNECTED - x", true, true, {3}, 1, false, {}},
        {"WpsTimeoutInfra", "<3>WPS-TIMEOUT ", false, true, {0}, 0, false, {"LOG_LEVEL EXCESSIVE"}},
        {"WpsFailSoftApRecreatesGroup", "<3>WPS-FAIL msg=8", true, true, {5}, 0, false,
         {"LOG_LEVEL EXCESSIVE", "P2P_GROUP_ADD persistent=4"}},
        {"DisconnectedDarkens", "<3>CTRL-EVENT-DISCONNECTED bssid=x", false, false, {0}, 0, false, {}},
        {"DisconnectedDuringWpsKeepsLed", "<3>CTRL-EVENT-DISCONNECTED bssid=x", false, true, {}, 0, true, {}},
        {"StationJoined", "<3>AP-STA-CONNECTED 02:00:00:00:00:09", true, false, {6}, 0, false, {}},
        {"GroupStarted", "<3>P2P-GROUP-STARTED wlan0 GO ssid=\"DIRECT-xx\" passphrase=\"topsecret\"", true, false,
         {5}, 0, false, {}},
        {"BssAddedAsksForTheStation", "<3>CTRL-EVENT-BSS-ADDED 0 02:00:00:00:00:01", false, true, {}, 0, true,
         {"BSS 02:00:00:00:00:01"}},
        {"BssRemovedAsksNothing", "<3>CTRL-EVENT-BSS-REMOVED 0 02:00:00:00:00:01", false, false, {}, 0, false, {}},
        {"MalformedCredentialChangesNothing", "<3>WPS-CRED-RECEIVED 0x1026", false, true, {}, 0, true, {}},
        {"UnknownPrefixIgnored", "<3>CTRL-EVENT-TERMINATING", false, true, {}, 0, true, {}},
        {"GlobalFormIgnored", "IFNAME=wlan0 <3>CTRL-EVENT-CONNECTED - x", false, false, {}, 0, false, {}},
    };
}

class WifiEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(WifiEvents, HandlerEffects)
{
    const EventCase& c = GetParam();
    setParams({{"wifi", "on"}, {"wifi_mode", c.softAp ? "sap" : "infra"}, {"wifi_name", "E"}});
    SimSupplicant sim("wlan0");
    ASSERT_TRUE(sim.start());
    sim.setNextNetworkId(3);
    RecordingWiFi* wifi = new RecordingWiFi(true);
    inTask([&] {
        wifi->setupNetwork(wifi->ctrlPath().c_str());  // soft AP: the group network is 4
        return 0;
    });
    sim.clearCommands();
    wifi->leds.clear();
    wpsActive.store(c.wps ? 1 : 0);
    const int64_t scanBefore = WifiStat::lastScan.load();
    inTask([&] {
        wifi->dispatch(c.text, std::strlen(c.text));
        return 0;
    });
    EXPECT_EQ(wifi->leds, c.leds);
    EXPECT_EQ(wifi->dhcpRestarts.load(), c.dhcp);
    EXPECT_EQ(wifi->announcements.load(), c.dhcp);
    EXPECT_EQ(wpsActive.load() != 0, c.wpsAfter);
    EXPECT_EQ(sim.commands(), c.commands);
    EXPECT_EQ(WifiStat::lastScan.load(), scanBefore);
    delete wifi;
    sim.stop();
}

INSTANTIATE_TEST_SUITE_P(Table, WifiEvents, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<EventCase>& i) { return std::string(i.param.name); });

TEST(WifiEventsScan, ScanResultsEndThePendingMark)
{
    setParams({});
    RecordingWiFi wifi(true);
    WifiStat::lastScan.store(-1);
    const char* text = "<3>CTRL-EVENT-SCAN-RESULTS ";
    wifi.dispatch(text, std::strlen(text));
    EXPECT_GE(WifiStat::lastScan.load(), 0);
    EXPECT_TRUE(wifi.leds.empty());
}

// The running task: it attaches, sets the network up and handles each
// pushed event line as one event; the passphrase of a group start never
// reaches standard output.
TEST(WifiEventsTask, AttachedTaskFollowsPushedEvents)
{
    setParams({{"wifi", "on"}, {"wifi_mode", "infra"}, {"wifi_name", "T"}, {"wifi_encrypt", "AES2"},
               {"wifi_psk", "secret12"}});
    SimSupplicant sim("wlan0");
    ASSERT_TRUE(sim.start());
    testing::internal::CaptureStdout();
    RecordingWiFi* wifi = new RecordingWiFi(true);
    ASSERT_GT(wifi->start(0x8000), 0);
    auto until = [](const std::function<bool()>& f) {
        for (int i = 0; i < 300 && !f(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return f();
    };
    ASSERT_TRUE(until([&] {
        const auto cmds = sim.commands();
        return !cmds.empty() && cmds.back() == "AP_SCAN 1";
    }));
    EXPECT_EQ(sim.commands().front(), "ATTACH");
    EXPECT_EQ(sim.monitors(), 1);
    EXPECT_EQ(sim.pushEvent("<3>P2P-GROUP-STARTED wlan0 GO passphrase=\"topsecret\""), 1);
    EXPECT_EQ(sim.pushEvent("<3>CTRL-EVENT-CONNECTED - Connection"), 1);
    ASSERT_TRUE(until([&] { return wifi->dhcpRestarts == 1; }));
    PipeMsg fin{0, PM_FIN, 0, 0};
    wifi->post(&fin);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("topsecret"), std::string::npos) << out;
    sim.stop();
}

// Scans one after another against the running task: each station is
// listed once, however often it is seen, and leaves the list when a scan no
// longer finds it.
TEST(WifiEventsTask, RepeatedScansListEachStationOnce)
{
    setParams({{"wifi", "on"}, {"wifi_mode", "infra"}, {"wifi_name", "T"}});
    writeSite("BSS 02:00:00:00:00:01 bssid=02:00:00:00:00:01\nBSS 02:00:00:00:00:01 ssid=one\n"
              "BSS 02:00:00:00:00:02 bssid=02:00:00:00:00:02\nBSS 02:00:00:00:00:02 ssid=two\n");
    SimSupplicant sim("wlan0");
    ASSERT_TRUE(sim.start());
    clearWifiStations();
    RecordingWiFi* wifi = new RecordingWiFi(true);
    ASSERT_GT(wifi->start(0x8000), 0);
    auto until = [](const std::function<bool()>& f) {
        for (int i = 0; i < 1000 && !f(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return f();
    };
    auto listed = [] {
        std::vector<std::string> out;
        stationListLock("test");
        for (WifiStat* st = stationList; st; st = st->next)
            out.push_back(st->ssid);
        stationListUnlock("test");
        return out;
    };
    auto scan = [&] {
        WifiStat::lastScan.store(0);
        inTask([] { return wpaScan() ? 0 : -1; });
        return until([] { return WifiStat::lastScan.load() >= 0; });
    };
    ASSERT_TRUE(until([&] { return sim.monitors() == 1; }));
    ASSERT_TRUE(scan());
    ASSERT_TRUE(scan());
    EXPECT_EQ(listed(), (std::vector<std::string>{"one", "two"}));
    writeSite("BSS 02:00:00:00:00:02 bssid=02:00:00:00:00:02\nBSS 02:00:00:00:00:02 ssid=two\n");
    ASSERT_TRUE(scan());
    EXPECT_EQ(listed(), std::vector<std::string>{"two"});
    PipeMsg fin{0, PM_FIN, 0, 0};
    wifi->post(&fin);
    // The task's client socket goes with the task; the supplicant's global
    // one stays.
    EXPECT_TRUE(until([] { return varSockets() == std::vector<std::string>{"wpactrl"}; })) << varSockets().size();
    sim.stop();
    clearWifiStations();
}

}  // namespace
