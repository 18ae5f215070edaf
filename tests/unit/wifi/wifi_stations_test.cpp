// The station list that follows the BSS events, the parsing of the
// supplicant's "BSS" answers, the status readers and the element texts.
#include "wifi_fixture.h"
#include "wifi_status.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace wt;

namespace {

std::vector<std::string> listed()
{
    std::vector<std::string> out;
    stationListLock("test");
    for (WifiStat* s = stationList; s; s = s->next)
        out.push_back(s->bssid + "/" + s->ssid);
    stationListUnlock("test");
    return out;
}

struct EventStep {
    const char* event;
    std::vector<std::string> after;  // the list afterwards
};

struct ListCase {
    const char* name;
    std::vector<EventStep> steps;
};

class WifiStationsEvents : public ::testing::TestWithParam<ListCase> {};

TEST_P(WifiStationsEvents, ListFollowsTheEvents)
{
    setParams({{"wifi", "on"}});
    writeSite("BSS 00:11:22:33:44:55 bssid=00:11:22:33:44:55\nBSS 00:11:22:33:44:55 ssid=office-net\n"
              "BSS 00:11:22:33:44:55 freq=2437\n"
              "BSS 02:00:00:00:00:02 bssid=02:00:00:00:00:02\nBSS 02:00:00:00:00:02 ssid=lab\n");
    SimSupplicant sim("wlan0");
    ASSERT_TRUE(sim.start());
    clearWifiStations();
    RecordingWiFi* wifi = new RecordingWiFi(true);
    for (const EventStep& s : GetParam().steps) {
        inTask([&] {
            wifi->dispatch(s.event, std::strlen(s.event));
            return 0;
        });
        EXPECT_EQ(listed(), s.after) << s.event;
        EXPECT_EQ(WifiStat::cnt, int(s.after.size()));
    }
    delete wifi;
    clearWifiStations();
    sim.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WifiStationsEvents,
    ::testing::Values(
        ListCase{"AddedThenRemoved",
                 {{"<3>CTRL-EVENT-BSS-ADDED 12 00:11:22:33:44:55", {"00:11:22:33:44:55/office-net"}},
                  {"<3>CTRL-EVENT-BSS-REMOVED 12 00:11:22:33:44:55", {}}}},
        ListCase{"AppendedInOrderRemovedFromTheMiddle",
                 {{"<3>CTRL-EVENT-BSS-ADDED 12 00:11:22:33:44:55", {"00:11:22:33:44:55/office-net"}},
                  {"<3>CTRL-EVENT-BSS-ADDED 13 02:00:00:00:00:02",
                   {"00:11:22:33:44:55/office-net", "02:00:00:00:00:02/lab"}},
                  {"<3>CTRL-EVENT-BSS-REMOVED 12 00:11:22:33:44:55", {"02:00:00:00:00:02/lab"}}}},
        ListCase{"UnderTwentyCharactersIgnored",
                 {{"<3>CTRL-EVENT-BSS-ADDED 1 00:11:22:33:4", {}}}},
        ListCase{"UnknownStationNotAdded", {{"<3>CTRL-EVENT-BSS-ADDED 14 02:00:00:00:00:99", {}}}},
        ListCase{"RemovalNeedsTheWholeBssid",
                 {{"<3>CTRL-EVENT-BSS-ADDED 12 00:11:22:33:44:55", {"00:11:22:33:44:55/office-net"}},
                  {"<3>CTRL-EVENT-BSS-REMOVED 12 00:11:22:33:44:5X", {"00:11:22:33:44:55/office-net"}}}}),
    [](const ::testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

struct ParseCase {
    const char* name;
    const char* reply;
    const char* bssid;
    const char* ssid;
    int freq, channel, capabilities, level;
    std::vector<uint8_t> ies;
};

class WifiStationsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WifiStationsParse, ReplyFields)
{
    const ParseCase& c = GetParam();
    WifiStat s;
    s.parseReply(c.reply, std::strlen(c.reply));
    EXPECT_EQ(s.bssid, c.bssid);
    EXPECT_EQ(s.ssid, c.ssid);
    EXPECT_EQ(s.freq, c.freq);
    EXPECT_EQ(s.channel, c.channel);
    EXPECT_EQ(s.capabilities, c.capabilities);
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.ies, c.ies);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WifiStationsParse,
    ::testing::Values(
        ParseCase{"Full", "id=3\nbssid=00:11:22:33:44:55\nfreq=2462\ncapabilities=0x0411\nlevel=-40\nie=0003616263\n"
                          "ssid=named",
                  "00:11:22:33:44:55", "named", 2462, 11, 0x411, -40, {0, 3, 'a', 'b', 'c', 0, 0}},
        ParseCase{"SsidFromTheElement", "bssid=a\nie=0003616263DD00", "a", "abc", 0, 0, 0, 0,
                  {0, 3, 'a', 'b', 'c', 0xdd, 0, 0, 0}},
        ParseCase{"OddIeIgnored", "bssid=a\nie=00036162630", "a", "", 0, 0, 0, 0, {}},
        ParseCase{"NonHexIeIgnored", "bssid=a\nie=0003zz", "a", "", 0, 0, 0, 0, {}},
        ParseCase{"SsidElementLongerThanStored", "ie=0009616263", "", "abc", 0, 0, 0, 0, {0, 9, 'a', 'b', 'c', 0, 0}},
        ParseCase{"FirstBssidKept", "bssid=first\nbssid=second\nlevel=7\nnoequals\n=x\n", "first", "", 0, 0, 0, 7, {}},
        ParseCase{"UpperCaseHex", "ie=DDFF", "", "", 0, 0, 0, 0, {0xdd, 0xff, 0, 0}}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

TEST(WifiStationsChannels, FrequencyTable)
{
    const std::pair<int, int> cases[] = {{2412, 1},   {2437, 6},   {2462, 11}, {2472, 13}, {2484, 14}, {2417, 2},
                                         {2413, 0},   {4920, 184}, {4915, 183}, {4930, 0}, {5035, 7},  {5180, 36},
                                         {5320, 64},  {5330, 0},   {5500, 100}, {5510, 102}, {5640, 128}, {5650, 0},
                                         {5720, 144}, {5745, 149}, {5805, 161}, {5815, 0}, {5865, 173}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(freqToChannel(c.first), c.second) << c.first;
}

// Status texts of the supplicant.
const char kStatus[] = "bssid=00:11:22:33:44:55\nfreq=2437\nssid=office-net\nid=0\nwpa_state=COMPLETED\n"
                       "p2p_device_address=02:00:00:00:00:07\nuuid=1234-abcd";

struct FieldCase {
    const char* name;
    int (*reader)(const char*, size_t, char*, size_t);
    const char* text;
    const char* value;
};

class WifiStationsStatus : public ::testing::TestWithParam<FieldCase> {};

TEST_P(WifiStationsStatus, Readers)
{
    const FieldCase& c = GetParam();
    char out[64] = "junk";
    EXPECT_EQ(c.reader(c.text, std::strlen(c.text), out, sizeof out), int(std::strlen(c.value)));
    EXPECT_STREQ(out, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WifiStationsStatus,
    ::testing::Values(FieldCase{"Ssid", wpaStatusSsid, kStatus, "office-net"},
                      FieldCase{"State", wpaStatusState, kStatus, "COMPLETED"},
                      FieldCase{"P2p", wpaStatusP2pAddress, kStatus, "02:00:00:00:00:07"},
                      FieldCase{"UuidAtTheEndWithoutNewline", wpaStatusUuid, kStatus, "1234-abcd"},
                      FieldCase{"NoLine", wpaStatusSsid, "bssid=x\n", ""},
                      FieldCase{"KeyMidLineNotMatched", wpaStatusSsid, "p2pssid=x\nxssid=y", ""},
                      FieldCase{"Empty", wpaStatusState, "", ""}),
    [](const ::testing::TestParamInfo<FieldCase>& i) { return std::string(i.param.name); });

TEST(WifiStationsStatus, FieldCutToTheBuffer)
{
    char out[5];
    EXPECT_EQ(wpaStatusSsid(kStatus, sizeof kStatus - 1, out, sizeof out), 4);
    EXPECT_STREQ(out, "offi");
}

TEST(WifiStationsStatus, FrequencyWithinTheFirst64Bytes)
{
    int freq = 0, channel = 0;
    EXPECT_TRUE(wpaStatusFreq(kStatus, sizeof kStatus - 1, freq, channel));
    EXPECT_EQ(freq, 2437);
    EXPECT_EQ(channel, 6);
    const std::string late = std::string(70, 'x') + "\nfreq=2437\n";
    EXPECT_FALSE(wpaStatusFreq(late.c_str(), late.size(), freq, channel));
}

TEST(WifiStationsStatus, LevelOfTheConnectedStation)
{
    clearWifiStations();
    WifiStat* s = new WifiStat;
    s->bssid = "00:11:22:33:44:55";
    s->level = -51;
    s->noise = -90;
    stationListLock("test");
    stationList = s;
    WifiStat::cnt = 1;
    stationListUnlock("test");
    int level = 0, noise = 0;
    EXPECT_TRUE(wlan_get_level(kStatus, sizeof kStatus - 1, level, noise));
    EXPECT_EQ(level, -51);
    EXPECT_EQ(noise, -90);
    // A "bssid=" line beyond the first 64 bytes gives no level.
    const std::string late = std::string(64, 'x') + "\nbssid=00:11:22:33:44:55\n";
    EXPECT_FALSE(wlan_get_level(late.c_str(), late.size(), level, noise));
    const char other[] = "bssid=02:00:00:00:00:01\n";
    EXPECT_FALSE(wlan_get_level(other, sizeof other - 1, level, noise));
    clearWifiStations();
}

TEST(WifiStationsDriver, NameFromTheLink)
{
    const std::string link = root() + "/driver";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink("../../../bus/usb/drivers/mt7601u", link.c_str()), 0);
    char name[64];
    EXPECT_TRUE(driverNameOfLink(link.c_str(), name, sizeof name));
    EXPECT_STREQ(name, "mt7601u");
    EXPECT_FALSE(driverNameOfLink((root() + "/no-such-link").c_str(), name, sizeof name));
    ::unlink(link.c_str());
}

struct RsnCase {
    const char* name;
    std::vector<uint8_t> element;  // from its id byte
    size_t stored;                 // bytes stored from the element on (0: all)
    const char* text;
};

class WifiStationsRsn : public ::testing::TestWithParam<RsnCase> {};

TEST_P(WifiStationsRsn, TextStaysWithinTheElement)
{
    const RsnCase& c = GetParam();
    // A heap copy of exactly the stored bytes: a read past them is caught.
    const size_t n = c.stored ? c.stored : c.element.size();
    std::vector<uint8_t> bytes(c.element.begin(), c.element.begin() + long(n));
    char text[512];
    const int len = rsnIeText(text, sizeof text, bytes.data(), c.element[1], bytes.size());
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(len, int(std::strlen(c.text)));
}

const std::vector<uint8_t> kRsn = {48, 20, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4,
                                   1,  0,  0, 0x0f, 0xac, 2, 0x0d, 0};

INSTANTIATE_TEST_SUITE_P(
    Cases, WifiStationsRsn,
    ::testing::Values(
        RsnCase{"CcmpPsk", kRsn, 0,
                "RSN Ver.1.0 GrpCiphers:4(CCMP) PairCiphers:1: 4(CCMP) AuthSuits:1: 2 (Pre-shared key )\n"
                "            Capabilities:0d(PreAuth:1 NoPair:0 PTKCnt:3 GTKtCnt:0)"},
        RsnCase{"TwoPairwiseTkipAnd8021x",
                {48, 24, 1, 0, 0, 0x0f, 0xac, 2, 2, 0, 0, 0x0f, 0xac, 2, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 1,
                 0x30, 0},
                0,
                "RSN Ver.1.0 GrpCiphers:2(TKIP) PairCiphers:2: 2(TKIP) 4(CCMP) AuthSuits:1: 1 (802.1X or PMK caching )\n"
                "            Capabilities:30(PreAuth:0 NoPair:0 PTKCnt:0 GTKtCnt:3)"},
        RsnCase{"TooShortForTheGroup", {48, 4, 1, 0, 0, 0x0f}, 0, ""},
        RsnCase{"LyingPairwiseCount", {48, 10, 1, 0, 0, 0x0f, 0xac, 4, 200, 0, 0, 0x0f}, 0,
                "RSN Ver.1.0 GrpCiphers:4(CCMP) PairCiphers:200:"},
        RsnCase{"LengthBeyondTheStoredBytes", kRsn, 12, "RSN Ver.1.0 GrpCiphers:4(CCMP) PairCiphers:1:"},
        RsnCase{"UnknownSuites", {48, 20, 1, 0, 0, 0x0f, 0xac, 9, 1, 0, 0, 0x0f, 0xac, 0, 1, 0, 0, 0x0f, 0xac, 7, 0, 0},
                0,
                "RSN Ver.1.0 GrpCiphers:9(Unexpected) PairCiphers:1: 0(Use the group cipher suite (only valid for "
                "pairwise ciphers)) AuthSuits:1: 7 (Unexpected )\n"
                "            Capabilities:00(PreAuth:0 NoPair:0 PTKCnt:0 GTKtCnt:0)"}),
    [](const ::testing::TestParamInfo<RsnCase>& i) { return std::string(i.param.name); });

}  // namespace
