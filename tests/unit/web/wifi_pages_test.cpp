// The Wi-Fi settings page and the scan table against the simulated
// supplicant in this process: the status variables, the exact rows with
// hostile SSIDs escaped, and the scan request.
#include "pages_fixture.h"
#include "page_sink.h"
#include "sim_supplicant.h"
#include "wifi.h"
#include "wifi_pages.h"
#include "wifi_status.h"

#include <fstream>

namespace {

using pages::PagesTest;
using pages::var;

// Runs body in a task of its own (control clients belong to a task).
void inTask(std::function<void()> body)
{
    // The probe reports when the body's task has ended; the test fails if that does not happen
    // within the 20000 limit.
    auto probe = std::make_shared<th::Probe>();
    th::startTask(probe, [body](th::FnTask*) {
        body();
        return 0;
    });
    ASSERT_TRUE(probe->waitFor(&th::Probe::finished, 20000));
}

void writeSite(const std::string& text)
{
    // The directory may already exist, and mkdir's result is ignored.
    mkdir(pages::rootPath("/sim/wifi").c_str(), 0755);
    // Each line the tests write pairs a supplicant command name with a key=value reply.
    std::ofstream(pages::rootPath("/sim/wifi/site")) << text;
}

// Adds a station parsed from a "BSS" answer, as the WiFi task does.
void addStation(const std::string& reply)
{
    WifiStat* s = new WifiStat;
    s->parseReply(reply.data(), reply.size());
    stationListLock("test");
    // The walk reaches the tail so stations keep the order they were added, which is the row order
    // WN1, WN2 and so on.
    WifiStat** at = &stationList;
    while (*at)
        at = &(*at)->next;
    *at = s;
    // The count is raised under the same lock as the list it counts.
    ++WifiStat::cnt;
    stationListUnlock("test");
}

class WebNetPagesWifi : public PagesTest {
protected:
    void SetUp() override
    {
        PagesTest::SetUp();
        // Stations and the scan time are cleared so no rows from another test remain, and the site
        // starts with no replies.
        clearWifiStations();
        WifiStat::lastScan = 0;
        writeSite("");
        ASSERT_TRUE(sim_.start());
    }
    void TearDown() override
    {
        clearWifiStations();
        WifiStat::lastScan = 0;
        sim_.stop();
    }
    std::string table()
    {
        StringSink out;
        // The table is built inside a task because the control client used for it belongs to a
        // task.
        inTask([&] { wifi_scan_table(&out); });
        return out.body;
    }
    SimSupplicant sim_{"wlan0"};
};

TEST_F(WebNetPagesWifi, PendingScanIsOnlyScanning)
{
    addStation("bssid=00:11:22:33:44:55\nfreq=2437\nlevel=-50\nssid=office");
    // A lastScan of -1 marks a scan in progress: only "SCANNING|" is written, with no rows, even
    // though a station exists.
    WifiStat::lastScan = -1;
    EXPECT_EQ(table(), "SCANNING|");
}

TEST_F(WebNetPagesWifi, ScanRowsByteForByte)
{
    writeSite("STATUS wpa_state=COMPLETED\nSTATUS ssid=office\n");
    addStation("bssid=00:11:22:33:44:55\nfreq=2437\nlevel=-50\nflags=[WPA2-PSK-CCMP][ESS]\n"
               "ssid=<img src=x onerror=\"alert('1')\">&");
    addStation("bssid=02:00:00:00:00:02\nfreq=5180\nlevel=-70\nflags=[WPA2-PSK-CCMP][ESS][P2P]\nssid=DIRECT-xy");
    addStation("bssid=02:00:00:00:00:03\nfreq=2412\nlevel=-88\nflags=[IBSS]<b>");
    // The output starts with the supplicant state and a "|". Levels -50, -70 and -88 give marks
    // l8, l6 and l2, and frequencies 2437, 5180 and 2412 give channels 6, 36 and 1. A P2P flag
    // gives SoftAP. An IBSS station shows as AdHoc, gets no transfer button and, with no ssid, is
    // named "unknown". The SSID and flags are escaped.
    const std::string want =
        "COMPLETED|"
        "<tr><td><span class=\"wfl l8 tab\"></span></td>\n"
        "<td id=\"WN1\">&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;&amp;</td>"
        "<td id=\"WE1\">[WPA2-PSK-CCMP][ESS]</td><td id=\"WB1\"> 2.4GHz </td><td id=\"WF1\">[  6 / 2437]</td>"
        "<td id=\"WI1\">Infrastructure</td>\n"
        "<td><a class=\"btn tab\" href=\"javascript:trans(1)\" onfocus=\"this.blur();\"> <span class=\"ic fwd\">"
        "</span>transfer</a></td></tr>\n"
        "<tr><td><span class=\"wfl l6 tab\"></span></td>\n"
        "<td id=\"WN2\">DIRECT-xy</td><td id=\"WE2\">[WPA2-PSK-CCMP][ESS][P2P]</td><td id=\"WB2\"> 5GHz </td>"
        "<td id=\"WF2\">[ 36 / 5180]</td><td id=\"WI2\">SoftAP </td>\n"
        "<td><a class=\"btn tab\" href=\"javascript:trans(2)\" onfocus=\"this.blur();\"> <span class=\"ic fwd\">"
        "</span>transfer</a></td></tr>\n"
        "<tr><td><span class=\"wfl l2 tab\"></span></td>\n"
        "<td id=\"WN3\">unknown</td><td id=\"WE3\">[IBSS]&lt;b&gt;</td><td id=\"WB3\"> 2.4GHz </td>"
        "<td id=\"WF3\">[  1 / 2412]</td><td id=\"WI3\">AdHoc </td>\n"
        "<td></td></tr>\n";
    EXPECT_EQ(table(), want);
}

TEST_F(WebNetPagesWifi, NoStationsAndNoSupplicantState)
{
    // With no stations and no state reply, only the separator is written.
    EXPECT_EQ(table(), "|");
}

TEST_F(WebNetPagesWifi, ScanAskedOnlyByTheField)
{
    const struct {
        const char* uri;
        bool scans;
    } cases[] = {{"/network/wifis.html?scan=1", true}, {"/network/wifis.html?scan=0", false},
                 {"/network/wifis.html", false}};
    for (const auto& c : cases) {
        sim_.clearCommands();
        WifiStat::lastScan = 0;
        std::unique_ptr<HttpRequest> r = pages::request(c.uri);
        // The query is split off the uri in place so the page sees "scan=..." as its form.
        char* q = std::strchr(r->uri, '?');
        if (q) {
            *q = 0;
            r->formStart = q + 1;
        }
        int result = 0;
        inTask([&] { result = wifis_page(r.get(), nullptr); });
        // A result above 255 carries in its upper bits a descriptor from which the body is read.
        ASSERT_GT(result, 255) << c.uri;
        // The streamer's body: a pending scan or the table.
        const int fd = result >> 8;
        std::string body;
        char buf[4096];
        // The body is read until end of file, a read error, or 10000 ms with nothing to read.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                break;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            body.append(buf, size_t(n));
        }
        close(fd);
        bool scanned = false;
        for (const std::string& cmd : sim_.commands())
            scanned = scanned || cmd == "SCAN";
        EXPECT_EQ(scanned, c.scans) << c.uri;
        // Only "scan=1" sends SCAN, and the body then reports a pending scan instead of the table.
        EXPECT_EQ(body, c.scans ? "SCANNING|" : "|") << c.uri;
    }
}

TEST_F(WebNetPagesWifi, StatusVariables)
{
    writeSite("STATUS-VERBOSE bssid=00:11:22:33:44:55\nSTATUS-VERBOSE freq=2437\n"
              "STATUS-VERBOSE ssid=<script>x</script>\nSTATUS-VERBOSE p2p_device_address=02:aa:bb:cc:dd:ee\n"
              "STATUS-VERBOSE uuid=\"><i>\nSTATUS-VERBOSE wpa_state=COMPLETED&<\n");
    addStation("bssid=00:11:22:33:44:55\nfreq=2437\nlevel=-60\nnoise=-95\nssid=x");
    const struct {
        const char* wifi;
        const char* link;
    } cases[] = {{"on", "WifiLink"}, {"off", "LeftLink"}};
    for (const auto& c : cases) {
        // paramSet may fail when the parameter already holds the value, so the stored text is
        // accepted too.
        ASSERT_TRUE(paramSet(pk::wifi, c.wifi) || paramText(pk::wifi) == c.wifi);
        std::unique_ptr<HttpRequest> r = pages::request("/network/wlan.html");
        int result = 0;
        inTask([&] { result = wlan_page(r.get(), nullptr); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(var(*r, c.link), "act") << c.wifi;
        EXPECT_EQ(var(*r, std::string(c.link) == "WifiLink" ? "LeftLink" : "WifiLink"), "(unset)") << c.wifi;
        // Every supplicant and station text is escaped. The level -60 and noise -95 come from the
        // station whose bssid matches the status, and 2437 gives band 2.4GHz and channel 6.
        EXPECT_EQ(var(*r, "WifiState"), "COMPLETED&amp;&lt;");
        EXPECT_EQ(var(*r, "WifiPng"), "8");
        EXPECT_EQ(var(*r, "WifiLevNo"), "-60 / -95");
        EXPECT_EQ(var(*r, "WifiBCF"), "2.4GHz / 6 / 2437");
        EXPECT_EQ(var(*r, "WifiName"), "&lt;script&gt;x&lt;/script&gt;");
        EXPECT_EQ(var(*r, "WifiP2P"), "02:aa:bb:cc:dd:ee");
        EXPECT_EQ(var(*r, "WifiUUID"), "&quot;&gt;&lt;i&gt;");
        EXPECT_EQ(var(*r, "CAcerts#"), "0");
    }
}

TEST_F(WebNetPagesWifi, NotAssociated)
{
    writeSite("STATUS-VERBOSE wpa_state=SCANNING\nSTATUS-VERBOSE freq=5500\n");
    std::unique_ptr<HttpRequest> r = pages::request("/network/wlan.html");
    int result = 0;
    inTask([&] { result = wlan_page(r.get(), nullptr); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(var(*r, "WifiState"), "SCANNING");
    // No station matches, so there is no level text and no signal mark. The band and channel still
    // come from the frequency, for example 5500 gives 5GHz and 100.
    EXPECT_EQ(var(*r, "WifiPng"), "0");
    EXPECT_EQ(var(*r, "WifiLevNo"), "(unset)");
    EXPECT_EQ(var(*r, "WifiBCF"), "5GHz / 100 / 5500");
    EXPECT_EQ(var(*r, "WifiName"), "");
}

}  // namespace
