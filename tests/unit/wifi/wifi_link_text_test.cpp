// The start page's link text on a Wi-Fi product: the interface layer's
// hook reads the supplicant's STATUS-VERBOSE through the control client
// (here the simulated supplicant with its site file).
#include "iface.h"
#include "product.h"
#include "wifi_fixture.h"
#include "wifi_status.h"

#include <gtest/gtest.h>

#include <string>

using namespace wt;

namespace {

struct LinkCase {
    const char* name;
    const char* site;
    const char* text;
};

class WifiLinkText : public ::testing::TestWithParam<LinkCase> {};

TEST_P(WifiLinkText, FromTheSupplicantStatus)
{
    const LinkCase& c = GetParam();
    setParams({{"wifi", "on"}});
    writeSite(c.site);
    SimSupplicant sim("wlan0");
    ASSERT_TRUE(sim.start());
    const uint32_t model = product_params.hw_project;
    product_params.hw_project = 306;
    g_wifiStatus = wifiLinkStatus;
    IFace wlan0;
    wlan0.name = "wlan0";
    char buf[128] = "junk";
    const int n = inTask([&] { return wlan0.linkText(0, buf, sizeof buf); });
    product_params.hw_project = model;
    g_wifiStatus = nullptr;
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(n, int(std::string(c.text).size()));
    sim.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WifiLinkText,
    ::testing::Values(
        LinkCase{"Band24", "STATUS-VERBOSE bssid=00:11:22:33:44:55\nSTATUS-VERBOSE freq=2437\n"
                           "STATUS-VERBOSE ssid=office-net\nSTATUS-VERBOSE wpa_state=COMPLETED\n",
                 "office-net 2.4GHz [6/2437]"},
        LinkCase{"Band5", "STATUS-VERBOSE freq=5500\nSTATUS-VERBOSE ssid=lab\n", "lab 5GHz [100/5500]"},
        // The hook hands the SSID on as bytes; the start page escapes it.
        LinkCase{"ScriptSsidAsPlainBytes", "STATUS-VERBOSE freq=2412\nSTATUS-VERBOSE ssid=<script>\n",
                 "<script> 2.4GHz [1/2412]"},
        LinkCase{"NotAssociated", "STATUS-VERBOSE wpa_state=SCANNING\n", ""},
        LinkCase{"SupplicantSilent", "", ""}),
    [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

}  // namespace
