// Wi-Fi products and wired 802.1X in the whole appliance.
//
// WifiProductFlow: model 306 with `wifi` on. This machine has no radio:
// the appliance runs the simulated supplicant, and the Wi-Fi interface is
// a veth named wlan0 whose other end (198.18.0.1) carries dnsmasq in the
// peer namespace. The test plays the radio: it brings wlan0 up and, over
// the simulated supplicant's control line, asks what was sent and injects
// the association event.
//
// WpsButton: model 306 in soft-AP mode; the WPS button (its FIFO) starts
// the WPS run on the simulated supplicant, and a credential event makes the
// appliance save the access point's settings and restart.
//
// WifiLinkText: model 306 associated over the simulated supplicant; the
// start page (a fixture template that prints its variables, fetched with
// curl from the peer end of wlan0) carries the link text of wlan0 as the
// supplicant's status gives it, and drops it when the supplicant reports
// the disconnect.
//
// Dot1xAppliance: model 295 with wired 802.1X, Debian's wpa_supplicant as
// the appliance's child against hostapd and dnsmasq on the peer end.
#include "appliance_run.h"
#include "line_client.h"
#include "peers.h"
#include "shell.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool waitFor(const std::function<bool()>& cond, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::map<std::string, std::string> paramFile(const ApplianceRun& run)
{
    std::map<std::string, std::string> m;
    std::istringstream in(ApplianceRun::readFile(run.path("/etc/params.dat")));
    std::string line;
    auto trim = [](const std::string& s) {
        const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            m[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return m;
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::string macOf(ApplianceRun& run, const std::string& dev)
{
    const std::string path = run.root() + "/mac." + dev;
    run.netns().runInAppliance("cat /sys/class/net/" + dev + "/address > " + path);
    std::string mac = ApplianceRun::readFile(path);
    while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' '))
        mac.pop_back();
    return mac;
}

// One line to the simulated supplicant's control socket; its answer.
std::string simLine(const ApplianceRun& run, const std::string& line)
{
    LineClient c(run.path("/sim/wifi/ctl"));
    if (!c.ok())
        return std::string();
    c.send(line + "\n");
    return c.line();
}

std::vector<std::string> simCommands(const ApplianceRun& run)
{
    std::vector<std::string> out;
    std::istringstream in(simLine(run, "commands"));
    std::string c;
    while (std::getline(in, c, '\t'))
        out.push_back(c);
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& s)
{
    for (const std::string& e : v)
        if (e == s)
            return true;
    return false;
}

// wlan0 in the appliance namespace, its other end in the peer namespace
// with the peer's address (taken off the Ethernet pair's end).
bool makeWlan(ApplianceRun& run, const std::string& peerEnd)
{
    NetnsHarness& ns = run.netns();
    return th::sh("ip -n " + ns.applianceNs() + " link add wlan0 type veth peer name " + peerEnd + " netns " +
                  ns.peerNs()) == 0 &&
           ns.runInPeer("ip -4 addr flush dev " + ns.peerIfName() + " && ip addr add 198.18.0.1/24 dev " + peerEnd +
                        " && ip link set " + peerEnd + " up") == 0 &&
           ns.runInAppliance("ip link set wlan0 up") == 0;
}

// The office network: model 306 in infrastructure mode with WPA2-PSK.
const char* const kOfficeNet = "wifi = on\nwifi_mode = infra\nwifi_name = office-net\nwifi_encrypt = AES2\n"
                               "wifi_psk = passphrase-of-office\n";

// Starts the appliance and waits until it has created the infrastructure
// network on the simulated supplicant: *sent the commands it sent, *id the
// network's id.
void startInfra(ApplianceRun& run, std::vector<std::string>* sent, std::string* id)
{
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(waitFor([&] { *sent = simCommands(run); return has(*sent, "AP_SCAN 1"); }, 45000))
        << "sent: " << simLine(run, "commands") << "\n" << run.output();
    for (const std::string& c : *sent)
        if (c.rfind("ENABLE_NETWORK ", 0) == 0)
            *id = c.substr(15);
    ASSERT_FALSE(id->empty());
}

TEST(WifiProductFlow, LeaseOnWlan0AfterTheAssociation)
{
    ApplianceRun run("306", false);
    ASSERT_TRUE(run.ready());
    const std::string peerEnd = "wp" + std::to_string(getpid() % 100000);
    ASSERT_TRUE(makeWlan(run, peerEnd));
    run.write("/etc/params.dat", std::string("ip_dhcp = on\n") + kOfficeNet);
    peers::DhcpOptions o;
    o.dev = peerEnd;
    auto dhcp = peers::startDhcp(run.netns().peerNs(), o);
    ASSERT_TRUE(dhcp);

    // The infrastructure network, created on the simulated supplicant.
    std::vector<std::string> sent;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(startInfra(run, &sent, &id));
    for (const char* line : {"mode 0", "ssid \"office-net\"", "proto RSN", "group CCMP", "pairwise CCMP",
                                    "key_mgmt WPA-PSK", "psk \"passphrase-of-office\""})
        EXPECT_TRUE(has(sent, "SET_NETWORK " + id + " " + line)) << line;
    EXPECT_EQ(sent.back(), "AP_SCAN 1");

    // The first lease on wlan0, then the association: the DHCP task
    // discovers again and takes a lease on wlan0.
    ASSERT_TRUE(waitFor([&] { return paramFile(run)["ip_setby"] == "dhcp"; }, 30000))
        << run.output() << peers::dhcpLog(*dhcp);
    const std::string discover = "DHCPDISCOVER(" + peerEnd + ")";
    const std::string ack = "DHCPACK(" + peerEnd + ")";
    // dnsmasq writes its log behind its answers: the first lease's lines
    // are in before the count is taken.
    ASSERT_TRUE(waitFor([&] { return count(peers::dhcpLog(*dhcp), ack) > 0; }, 10000)) << peers::dhcpLog(*dhcp);
    const std::string before = peers::dhcpLog(*dhcp);
    EXPECT_EQ(simLine(run, "<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:00:01 completed [id=" + id +
                               " id_str=]"),
              "ok");
    EXPECT_TRUE(waitFor([&] {
        const std::string log = peers::dhcpLog(*dhcp);
        return count(log, discover) > count(before, discover) && count(log, ack) > count(before, ack);
    }, 30000)) << "before the event:\n" << before << "now:\n" << peers::dhcpLog(*dhcp) << run.output();
    const std::string log = peers::dhcpLog(*dhcp);
    EXPECT_NE(log.find(macOf(run, "wlan0")), std::string::npos) << log;
    const std::string addr = paramFile(run)["ip_addr"];
    EXPECT_EQ(addr.rfind("198.18.0.1", 0), 0u) << addr;
    EXPECT_EQ(run.netns().runInAppliance("ip -4 addr show dev wlan0 | grep -q 'inet " + addr + "/24 '"), 0)
        << run.output();
    EXPECT_EQ(run.stop(SIGTERM), 0) << run.output();
}

// The Credential attribute (hexadecimal) of a WPA2-PSK/AES access point.
std::string credentialHex(const std::string& ssid, const std::string& key)
{
    auto attr = [](unsigned type, const std::string& v) {
        char head[9];
        std::snprintf(head, sizeof head, "%04X%04X", type, unsigned(v.size()));
        std::string out = head;
        for (unsigned char b : v) {
            char h[3];
            std::snprintf(h, sizeof h, "%02X", b);
            out += h;
        }
        return out;
    };
    const std::string inner = attr(0x1045, ssid) + attr(0x1003, std::string("\x00\x20", 2)) +
                              attr(0x100F, std::string("\x00\x08", 2)) + attr(0x1027, key) +
                              attr(0x1020, std::string("\x02\x00\x00\x00\x00\x05", 6));
    char head[9];
    std::snprintf(head, sizeof head, "%04X%04X", 0x100Eu, unsigned(inner.size() / 2));
    return head + inner;
}

std::string statusLed(const ApplianceRun& run)
{
    const std::string state = ApplianceRun::readFile(run.path("/sim/gpio.state"));
    const size_t at = state.find("status LED:");
    return at == std::string::npos ? std::string() : state.substr(at, state.find('\n', at) - at);
}

TEST(WpsButton, PressThenCredentialSavesAndRestarts)
{
    ApplianceRun run("306", false);
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(makeWlan(run, "wp" + std::to_string(getpid() % 100000)));
    // The button FIFOs come with the root (scripts/mkroot).
    run.write("/etc/params.dat", "ip_addr = 198.18.0.2\nip_pfxlen = 24\nwifi = on\nwifi_mode = sap\n");
    ASSERT_TRUE(run.start({"KickOff=0"}));

    // The soft AP is up (its group added, the scan asked for).
    std::vector<std::string> sent;
    ASSERT_TRUE(waitFor([&] { sent = simCommands(run); return has(sent, "SCAN"); }, 45000))
        << "sent: " << simLine(run, "commands") << "\n" << run.output();
    const size_t before = sent.size();
    const std::string ledBefore = statusLed(run);
    int fd = -1;
    for (int waited = 0; waited < 20000 && fd < 0; waited += 50) {
        fd = open(run.path("/dev/button0").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            usleep(50000);
    }
    ASSERT_GE(fd, 0) << run.output();
    ASSERT_EQ(write(fd, "0", 1), 1);
    close(fd);
    ASSERT_TRUE(waitFor([&] { sent = simCommands(run); return has(sent, "WPS_PBC"); }, 10000)) << run.output();
    // The press sends these five in a row. The soft AP's own set-up may
    // still be ending on a busy machine (its last "AP_SCAN 1" after the
    // scan), so the five are the ones that end in the first WPS_PBC.
    const auto pbc = std::find(sent.begin() + long(before), sent.end(), std::string("WPS_PBC"));
    ASSERT_GE(pbc - sent.begin(), long(before) + 4) << simLine(run, "commands");
    const std::vector<std::string> run5(pbc - 4, pbc + 1);
    EXPECT_EQ(run5, (std::vector<std::string>{"AP_SCAN 1", "P2P_GROUP_REMOVE wlan0", "SET wps_cred_processing 1",
                                              "LOG_LEVEL WARNING", "WPS_PBC"}));
    EXPECT_TRUE(waitFor([&] { return statusLed(run) != ledBefore; }, 5000)) << statusLed(run);

    EXPECT_EQ(simLine(run, "<3>WPS-CRED-RECEIVED " + credentialHex("home-ap", "wpa2-passphrase")), "ok");
    const int status = run.wait(15000);
    ASSERT_NE(status, -1) << "no restart\n" << run.output();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    auto saved = paramFile(run);
    EXPECT_EQ(saved["wifi_mode"], "infra");
    EXPECT_EQ(saved["wifi_name"], "home-ap");
    EXPECT_EQ(saved["wifi_encrypt"], "AESTKIP2");
    EXPECT_EQ(saved["wifi_psk"], "wpa2-passphrase");
    // The key never reaches the output.
    EXPECT_EQ(run.output().find("wpa2-passphrase"), std::string::npos);
}

// The start page as the peer sees it through wlan0: its "Name=value"
// lines (the fixture template tests/fixtures/web/wifilink).
std::map<std::string, std::string> startPage(ApplianceRun& run)
{
    const std::string out = run.root() + "/start.page";
    std::remove(out.c_str());
    run.netns().runInPeer("curl -sS --max-time 10 -o " + out + " http://198.18.0.2/start.html 2>/dev/null");
    std::map<std::string, std::string> vars;
    std::istringstream in(ApplianceRun::readFile(out));
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
}

struct LinkStep {
    const char* name;
    const char* site;   // the simulated supplicant's STATUS-VERBOSE
    const char* event;  // what it reports to the appliance
    const char* shown;  // "LinkString" on the start page
};

const LinkStep kLinkSteps[] = {
    {"Associated24",
     "STATUS-VERBOSE bssid=02:00:00:00:00:01\nSTATUS-VERBOSE freq=2437\nSTATUS-VERBOSE ssid=office-net\n"
     "STATUS-VERBOSE wpa_state=COMPLETED\n",
     "<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:00:01 completed [id=0 id_str=]",
     "office-net 2.4GHz [6/2437]"},
    {"Roamed5",
     "STATUS-VERBOSE bssid=02:00:00:00:00:02\nSTATUS-VERBOSE freq=5500\nSTATUS-VERBOSE ssid=office-net\n"
     "STATUS-VERBOSE wpa_state=COMPLETED\n",
     "<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:00:02 completed [id=0 id_str=]",
     "office-net 5GHz [100/5500]"},
    // An SSID is any bytes: the page shows it escaped.
    {"MarkupSsid",
     "STATUS-VERBOSE bssid=02:00:00:00:00:03\nSTATUS-VERBOSE freq=2412\nSTATUS-VERBOSE ssid=<b>\"x\"&\n"
     "STATUS-VERBOSE wpa_state=COMPLETED\n",
     "<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:00:03 completed [id=0 id_str=]",
     "&lt;b&gt;&quot;x&quot;&amp; 2.4GHz [1/2412]"},
    {"Disconnected", "STATUS-VERBOSE wpa_state=DISCONNECTED\n",
     "<3>CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:00:03 reason=3 locally_generated=1", ""},
};

TEST(WifiLinkText, StartPageThroughWlan0)
{
    ApplianceRun run("306", false);
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(makeWlan(run, "wp" + std::to_string(getpid() % 100000)));
    ASSERT_EQ(th::sh("mkdir -p " + run.path("/romfs/templates") + " && cp " + std::string(APPLIANCE_SOURCE_DIR) +
                     "/tests/fixtures/web/wifilink/templates/start.html " +
                     run.path("/romfs/templates/start.html")),
              0);
    run.write("/etc/params.dat", std::string("ip_addr = 198.18.0.2\nip_pfxlen = 24\n") + kOfficeNet);
    run.write("/sim/wifi/site", "STATUS-VERBOSE wpa_state=SCANNING\n");

    // Scanning: the page answers on wlan0's address, with the Wi-Fi mark
    // and no link text yet.
    std::vector<std::string> sent;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(startInfra(run, &sent, &id));
    std::map<std::string, std::string> page;
    ASSERT_TRUE(waitFor([&] { page = startPage(run); return page.count("WifiLink") > 0; }, 45000)) << run.output();
    EXPECT_EQ(run.netns().runInAppliance("ip -4 addr show dev wlan0 | grep -q 'inet 198.18.0.2/24 '"), 0)
        << run.output();
    EXPECT_EQ(page["WifiLink"], "act");
    EXPECT_EQ(page["LinkString"], "");

    for (const LinkStep& step : kLinkSteps) {
        SCOPED_TRACE(step.name);
        run.write("/sim/wifi/site", step.site);
        std::string event = step.event;
        const size_t at = event.find("[id=0 ");
        if (at != std::string::npos)
            event.replace(at, 6, "[id=" + id + " ");
        EXPECT_EQ(simLine(run, event), "ok");
        EXPECT_TRUE(waitFor([&] { page = startPage(run); return page["LinkString"] == step.shown; }, 20000))
            << "shown: " << page["LinkString"] << "\n" << run.output();
        EXPECT_EQ(page["WifiLink"], "act");
    }
    EXPECT_EQ(run.stop(SIGTERM), 0) << run.output();
}

TEST(Dot1xAppliance, NewDiscoverAfterTheAuthentication)
{
    ApplianceRun run("295", false);
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", "ip_dhcp = on\nauth_typ = MD5\nauth_name = md5user\nauth_pwd = md5pass\n");
    peers::HostapdOptions ho;
    ho.dev = run.netns().peerIfName();
    auto hostapd = peers::startHostapd(run.netns().peerNs(), ho);
    ASSERT_TRUE(hostapd);
    peers::DhcpOptions o;
    o.dev = ho.dev;
    auto dhcp = peers::startDhcp(run.netns().peerNs(), o);
    ASSERT_TRUE(dhcp);
    ASSERT_TRUE(run.start());

    ASSERT_TRUE(waitFor([&] { return peers::hostapdStations(*hostapd, ho).find("flags=[AUTHORIZED]") !=
                                     std::string::npos; },
                        15000))
        << run.output() << peers::hostapdLog(*hostapd);
    const std::string mac = macOf(run, "eth0");
    const std::string sta = peers::hostapdStations(*hostapd, ho);
    EXPECT_NE(sta.find(mac), std::string::npos) << sta;
    EXPECT_NE(sta.find("dot1xAuthSessionUserName=md5user"), std::string::npos) << sta;
    // The start-up's own discovery takes the first lease (one DISCOVER, the
    // 2-minute lease is not renewed within the test); the authentication's
    // CONNECTED restarts the DHCP task, which discovers again.
    const std::string discover = "DHCPDISCOVER(" + ho.dev + ")";
    EXPECT_TRUE(waitFor([&] { return count(peers::dhcpLog(*dhcp), discover) >= 2; }, 15000))
        << peers::dhcpLog(*dhcp) << run.output();
    EXPECT_NE(peers::dhcpLog(*dhcp).find(mac), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return paramFile(run)["ip_setby"] == "dhcp"; }, 15000)) << run.output();
    EXPECT_EQ(run.stop(SIGTERM), 0) << run.output();
}

}  // namespace
