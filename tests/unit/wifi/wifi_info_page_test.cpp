// The Wi-Fi information page: its exact body for two stations, hostile
// texts escaped, the scan it starts, the scanning form, the product-306
// USB ids, and a stalled writer that holds up no station event.
#include "page_sink.h"
#include "product.h"
#include "ticks.h"
#include "wifi_fixture.h"
#include "wifi_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

using namespace wt;

namespace {

const char kSite[] =
    "STATUS-VERBOSE bssid=00:11:22:33:44:55\nSTATUS-VERBOSE freq=2437\nSTATUS-VERBOSE ssid=office-net\n"
    "STATUS-VERBOSE wpa_state=COMPLETED\n";

// Adds a station parsed from a "BSS" answer, as the WiFi task does.
void addStation(const std::string& reply)
{
    WifiStat* s = new WifiStat;
    s->parseReply(reply.data(), reply.size());
    stationListLock("test");
    WifiStat** at = &stationList;
    while (*at)
        at = &(*at)->next;
    *at = s;
    ++WifiStat::cnt;
    stationListUnlock("test");
}

class WifiInfoPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        setParams({{"wifi", "on"}});
        clearWifiStations();
        writeSite(kSite);
        ASSERT_TRUE(sim_.start());
        product_params.hw_project = 283;
    }
    void TearDown() override
    {
        clearWifiStations();
        sim_.stop();
    }
    std::string page()
    {
        StringSink out;
        inTask([&] {
            wifi_info_page(&out);
            return 0;
        });
        return out.body;
    }
    SimSupplicant sim_{"wlan0"};
};

TEST_F(WifiInfoPage, TwoStationsExactly)
{
    addStation("id=12\nbssid=00:11:22:33:44:55\nfreq=2437\ncapabilities=0x0411\nnoise=-95\nlevel=-45\n"
               "ie=000a6f66666963652d6e65743014010000" "0fac040100000fac040100000fac020000\n"
               "flags=[WPA2-PSK-CCMP][ESS]\nssid=office-net");
    addStation("id=13\nbssid=02:00:00:00:00:02\nfreq=5500\ncapabilities=0x1\nnoise=-92\nlevel=-70\n"
               "ie=00036c6162030106\nflags=[ESS]");
    WifiStat::lastScan.store(getTicks() - 1220);
    const std::string indent = "\n            ";
    const std::string want =
        "<TABLE BORDER=\"0\" WIDTH=\"100%\" CELLPADDING=\"2\">\n"
        "<tbody valign=\"top\" align=\"left\">\n"
        "<tr><tr><th colspan=\"2\">----- Hardware -----</th></tr>\n"
        "<tr><tr><th colspan=\"2\">----- STATUS -----<th>\n"
        "<tr><td colspan=\"2\"><pre>bssid=00:11:22:33:44:55\nfreq=2437\nssid=office-net\nwpa_state=COMPLETED\n"
        "</pre></td></tr>\n"
        "<tr><th colspan=\"2\">----- Site Survey scan done before 12s, cnt:2 -----</th></tr><TR></tr>"
        "<tr><th colspan=\"2\">-- No.: 1 Id.: 12 --------------</th><tr><td colspan=\"2\">"
        "<pre style=\"font-size:80%;\">\n"
        "BSSID/SSID:  00:11:22:33:44:55/office-net\n"
        "Chan/Freq:   6/2437\n"
        "Capabilities:0x411\n"
        "Level/Noise: -45/-95\n"
        "Flags:       [WPA2-PSK-CCMP][ESS]"
        "\nIE:[00| 10] office-net   (Service Set Identity (SSID))"
        "\nIE:[30| 20] 01 00 00 0F AC 04 01 00 00 0F AC 04 01 00 00 0F AC 02 00 00 "
        "   ((802.11i)Robust Security Network)" + indent +
        "RSN Ver.1.0 GrpCiphers:4(CCMP) PairCiphers:1: 4(CCMP) AuthSuits:1: 2 (Pre-shared key )" + indent +
        "Capabilities:00(PreAuth:0 NoPair:0 PTKCnt:0 GTKtCnt:0)"
        "\nIE:[00|  0] " + indent + indent + "</PRE></td></tr>\n"
        "<tr><th colspan=\"2\">-- No.: 2 Id.: 13 --------------</th><tr><td colspan=\"2\">"
        "<pre style=\"font-size:80%;\">\n"
        "BSSID/SSID:  02:00:00:00:00:02/lab\n"
        "Chan/Freq:   100/5500\n"
        "Capabilities:0x1\n"
        "Level/Noise: -70/-92\n"
        "Flags:       [ESS]"
        "\nIE:[00|  3] lab   (Service Set Identity (SSID))"
        "\nIE:[03|  1] 06    (DS Parameter Set)"
        "\nIE:[00|  0] " + indent + indent + "</PRE></td></tr>\n"
        "</tbody></TABLE>\n";
    EXPECT_EQ(page(), want);
    // Two stations and a recent scan: no scan asked for.
    for (const std::string& c : sim_.commands())
        EXPECT_NE(c, "SCAN");
}

TEST_F(WifiInfoPage, HostileTextsEscaped)
{
    writeSite(std::string(kSite) + "STATUS-VERBOSE note=<b>\n");
    addStation("id=1\nbssid=<i>\nflags=[\"&]\nie=0009" "3c7363726970743e01\nssid=<script>\x01");
    WifiStat::lastScan.store(getTicks());
    const std::string body = page();
    EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
    EXPECT_EQ(body.find("<i>"), std::string::npos);
    EXPECT_EQ(body.find("<b>"), std::string::npos);
    EXPECT_NE(body.find("BSSID/SSID:  &lt;i&gt;/&lt;script&gt;\\x01\n"), std::string::npos) << body;
    EXPECT_NE(body.find("&lt;b&gt;"), std::string::npos);
    EXPECT_NE(body.find("[00|  9] &lt;script&gt;\\x01"), std::string::npos) << body;
    EXPECT_EQ(body.find('\x01'), std::string::npos);
}

struct ScanCase {
    const char* name;
    const char* wifi;
    int stations;
    int64_t ago;   // ticks since the last scan; -1: one is pending
    bool scans;
};

class WifiInfoPageScan : public WifiInfoPage, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(WifiInfoPageScan, StartsAScanWhenTheListIsThinAndOld)
{
    const ScanCase& c = GetParam();
    setParams({{"wifi", c.wifi}});
    for (int i = 0; i < c.stations; ++i)
        addStation("bssid=02:00:00:00:00:0" + std::to_string(i));
    WifiStat::lastScan.store(c.ago < 0 ? -1 : getTicks() - c.ago);
    WifiStat::scanStarted.store(getTicks());
    page();
    int scans = 0;
    for (const std::string& cmd : sim_.commands())
        scans += cmd == "SCAN";
    EXPECT_EQ(scans, c.scans ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WifiInfoPageScan,
                         ::testing::Values(ScanCase{"OneStationOld", "on", 1, 500, true},
                                           ScanCase{"OneStationRecent", "on", 1, 300, false},
                                           ScanCase{"TwoStationsOld", "on", 2, 500, false},
                                           ScanCase{"WifiOffOneStation", "off", 1, 500, false},
                                           ScanCase{"WifiOffEmpty", "off", 0, 500, true},
                                           ScanCase{"PendingScanNotRepeated", "on", 0, -1, false}),
                         [](const ::testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

TEST_F(WifiInfoPage, ScanningForm)
{
    writeSite("STATUS-VERBOSE wpa_state=SCANNING\n");
    addStation("bssid=a");
    addStation("bssid=b");
    WifiStat::lastScan.store(-1);
    WifiStat::scanStarted.store(getTicks() - 300);
    EXPECT_EQ(page(),
              "<TABLE BORDER=\"0\" WIDTH=\"100%\" CELLPADDING=\"2\">\n<tbody valign=\"top\" align=\"left\">\n"
              "<H2> waitint to finish the wifi scan... (started 3s ago)</h2>\n</tbody></TABLE>\n");
}

TEST_F(WifiInfoPage, Product306UsbIds)
{
    product_params.hw_project = 306;
    const std::string dir = root() + "/sys/devices/platform/soc/soc:internal-regs@d0000000/d005e000.usb/usb1/1-1";
    std::system(("mkdir -p '" + dir + "'").c_str());
    std::ofstream(dir + "/idVendor") << "148f\n";
    std::ofstream(dir + "/idProduct") << "7601\n";
    WifiStat::lastScan.store(getTicks());
    addStation("bssid=a");
    addStation("bssid=b");
    const std::string body = page();
    product_params.hw_project = 283;
    EXPECT_NE(body.find("<tr><th>Vendor/Product IDs:</th><td> 148f / 7601</td></tr>\n"), std::string::npos) << body;
}

// A browser that does not read: the page's writer stalls while the WiFi
// task adds a station.
class StalledSink : public StatusSink {
public:
    std::atomic<bool> stalled{false};
    std::atomic<bool> release{false};
    void write(const char* text, size_t len) override
    {
        // It stalls in the middle of the station dump.
        if (release.load() || std::string(text, len).find("BSSID/SSID") == std::string::npos)
            return;
        stalled.store(true);
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

TEST_F(WifiInfoPage, StalledWriterDoesNotHoldUpStationEvents)
{
    writeSite(std::string(kSite) + "BSS 02:00:00:00:00:09 bssid=02:00:00:00:00:09\n");
    addStation("bssid=a\nie=0001610000");
    addStation("bssid=b");
    WifiStat::lastScan.store(getTicks());
    StalledSink sink;
    std::thread pageThread([&] {
        inTask([&] {
            wifi_info_page(&sink);
            return 0;
        });
    });
    for (int i = 0; i < 500 && !sink.stalled.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sink.stalled.load());
    RecordingWiFi* wifi = new RecordingWiFi(true);
    const char event[] = "<3>CTRL-EVENT-BSS-ADDED 9 02:00:00:00:00:09";
    const auto t0 = std::chrono::steady_clock::now();
    inTask([&] {
        wifi->dispatch(event, sizeof event - 1);
        return 0;
    });
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    sink.release.store(true);
    pageThread.join();
    delete wifi;
    EXPECT_EQ(WifiStat::cnt, 3);
    EXPECT_LT(ms, 2000);
}

}  // namespace
