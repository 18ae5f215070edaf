// The soft access point's passphrase: drawn once per device, saved, and
// sent as the group-owner network's psk only when it is a usable 8 to 63
// characters.
#include "param_access.h"
#include "product.h"
#include "sim_supplicant.h"
#include "wifi_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace wt;

namespace {

std::string savedFile()
{
    std::ifstream f(root() + "/etc/params.dat");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool alnum(const std::string& s)
{
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

TEST(WifiSoftApPassphrase, DrawnOnceSavedAndKept)
{
    setParams({});
    ASSERT_TRUE(ensureSoftApPassphrase());
    const std::string first = paramText(pk::wifi_sap_psk);
    EXPECT_EQ(first.size(), 8u);
    EXPECT_TRUE(alnum(first)) << first;
    EXPECT_NE(savedFile().find(first), std::string::npos);
    // Later starts keep it.
    EXPECT_FALSE(ensureSoftApPassphrase());
    EXPECT_EQ(paramText(pk::wifi_sap_psk), first);
    // No value shared by devices: a fresh draw differs.
    setParams({});
    ASSERT_TRUE(ensureSoftApPassphrase());
    EXPECT_NE(paramText(pk::wifi_sap_psk), first);
}

// The production WiFi task's psk line for the group-owner network.
class SettingWiFi : public WiFi {
public:
    SettingWiFi() : WiFi(true) {}

protected:
    void setLed(int) override {}
};

struct PskCase {
    const char* name;
    const char* value;
    bool sent;
};

class WifiSoftApPsk : public ::testing::TestWithParam<PskCase> {};

TEST_P(WifiSoftApPsk, GroupNetworkGetsTheSetting)
{
    const PskCase& c = GetParam();
    setParams({{"wifi", "on"}, {"wifi_mode", "sap"}, {"wifi_sap_psk", c.value}});
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "WifiBox");
    SimSupplicant sim("wlan0");
    ASSERT_TRUE(sim.start());
    SettingWiFi* wifi = new SettingWiFi;
    inTask([&] {
        wifi->setupNetwork(wifi->ctrlPath().c_str());
        return 0;
    });
    delete wifi;
    int pskLines = 0;
    for (const std::string& cmd : sim.commands()) {
        if (cmd.find(" psk ") == std::string::npos)
            continue;
        ++pskLines;
        EXPECT_EQ(cmd.substr(cmd.find(" psk ")), std::string(" psk \"") + c.value + "\"");
    }
    EXPECT_EQ(pskLines, c.sent ? 1 : 0);
    sim.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, WifiSoftApPsk,
                         ::testing::Values(PskCase{"Eight", "abcdEF12", true},
                                           PskCase{"Sentence", "correct horse battery staple", true},
                                           PskCase{"SixtyThree",
                                                   "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!", true},
                                           PskCase{"Empty", "", false}),
                         [](const ::testing::TestParamInfo<PskCase>& i) { return std::string(i.param.name); });

}  // namespace
