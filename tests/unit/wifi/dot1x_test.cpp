// Wired 802.1X for real: Debian's wpa_supplicant as the supplicant task's
// child on eth0, hostapd with its own EAP server on the peer end, the
// WiFi task creating the network from the parameters. A fresh hostapd (the
// test peer) per case: it ignores EAPOL-Start for 5 s after a failure.
#include "paths.h"
#include "peer_process.h"
#include "peers.h"
#include "product.h"
#include "shell.h"
#include "sock_harness.h"
#include "wifi_fixture.h"
#include "wifi_setup_cases.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

using namespace wt;

namespace {

// True as soon as f holds (a short-lived state counts once seen).
bool until(const std::function<bool()>& f, int ms)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

struct Dot1xCase {
    const char* name;
    std::map<std::string, std::string> params;
    bool connects;
    const char* user;      // dot1xAuthSessionUserName
    const char* eapType;   // last_eap_type_sta
};

class Dot1x : public ::testing::TestWithParam<Dot1xCase> {};

TEST_P(Dot1x, AuthenticatesAgainstHostapd)
{
    const Dot1xCase& c = GetParam();
    root();
    setParams(c.params);
    installCerts(true);
    const std::string hashed = root() + "/etc/certs/802.1x/" + th::CertRoot::caHash() + ".0";
    ASSERT_EQ(th::sh("cp " + th::CertRoot::file("ca.pem") + " " + hashed), 0);
    WpaSupplicant::runInPlace = nullptr;
    WpaSupplicant::program = "/sbin/wpa_supplicant";

    th::PeerNet net;
    ASSERT_TRUE(net.up(false));
    peers::ServerPtr hostapd = peers::startHostapd(net.name());
    ASSERT_NE(hostapd, nullptr);

    ASSERT_TRUE(startWpaSupplicant(false, "eth0"));
    const std::string ifSock = root() + "/var/wifi/eth0";
    struct stat st;
    ASSERT_TRUE(until([&] { return ::stat(ifSock.c_str(), &st) == 0; }, 3000));
    RecordingWiFi* wifi = new RecordingWiFi(false);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_GT(wifi->start(0x8000), 0);
    const bool connected = until([&] { return wifi->dhcpRestarts.load() > 0; }, c.connects ? 10000 : 6000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(connected, c.connects) << peers::hostapdLog(*hostapd);
    if (c.connects) {
        std::printf("[ Dot1x %s ] CONNECTED after %lld ms\n", c.name, static_cast<long long>(ms.count()));
        const std::string sta = peers::hostapdStations(*hostapd);
        EXPECT_NE(sta.find("flags=[AUTHORIZED]"), std::string::npos) << sta;
        EXPECT_NE(sta.find(std::string("dot1xAuthSessionUserName=") + c.user), std::string::npos) << sta;
        EXPECT_NE(sta.find(std::string("last_eap_type_sta=") + c.eapType), std::string::npos) << sta;
    } else {
        EXPECT_TRUE(hostapd->procs().front()->waitOutput("EAP-FAILURE", 3000)) << peers::hostapdLog(*hostapd);
    }
    th::endTasks();
    EXPECT_TRUE(until([&] { return wpaTask.load() == nullptr; }, 5000));
    hostapd->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Dot1x,
    ::testing::Values(
        Dot1xCase{"Md5", {{"auth_typ", "MD5"}, {"auth_name", "md5user"}, {"auth_pwd", "md5pass"}}, true, "md5user",
                  "4 (MD5)"},
        Dot1xCase{"PeapMschap2",
                  {{"auth_typ", "PEAP"}, {"auth_inner", "MSCHAP2"}, {"auth_opt", "PVER0"}, {"auth_name", "peapuser"},
                   {"auth_pwd", "peappass"}},
                  true, "peapuser", "25 (PEAP)"},
        Dot1xCase{"TtlsPap",
                  {{"auth_typ", "TTLS"}, {"auth_inner", "PAP"}, {"auth_name", "papuser"}, {"auth_pwd", "pappass"}},
                  true, "papuser", "21 (TTLS)"},
        Dot1xCase{"Tls", {{"auth_typ", "TLS"}, {"auth_name", "unused"}}, true, "imported.test", "13 (TLS)"},
        Dot1xCase{"WrongPassword", {{"auth_typ", "MD5"}, {"auth_name", "md5user"}, {"auth_pwd", "wrong"}}, false,
                  "", ""}),
    [](const ::testing::TestParamInfo<Dot1xCase>& i) { return std::string(i.param.name); });

}  // namespace
