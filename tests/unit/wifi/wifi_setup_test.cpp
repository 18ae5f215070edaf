// The network set-up: for each set of parameters the exact commands the
// simulated supplicant receives (the cases: wifi_setup_cases.cpp).
#include "paths.h"
#include "peer_process.h"
#include "product.h"
#include "wifi_fixture.h"
#include "wifi_setup_cases.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace wt;

namespace {

class WifiSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(WifiSetup, SendsTheCommandsInOrder)
{
    const SetupCase& c = GetParam();
    setParams(c.params);
    installCerts(c.certs);
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "WifiBox");
    SimSupplicant sim(c.hw ? "wlan0" : "eth0");
    ASSERT_TRUE(sim.start());
    sim.setNextNetworkId(7);  // never hard-coded by the appliance
    if (c.failOn)
        sim.failOn(c.failOn);
    bool result = !c.result;
    RecordingWiFi* wifi = new RecordingWiFi(c.hw);
    inTask([&] {
        result = wifi->setupNetwork(wifi->ctrlPath().c_str());
        return 0;
    });
    delete wifi;
    EXPECT_EQ(result, c.result);
    std::vector<std::string> expected;
    for (const std::string& e : c.expected)
        expected.push_back(expand(e, 7, 8));
    EXPECT_EQ(sim.commands(), expected);
    sim.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, WifiSetup, ::testing::ValuesIn(setupCases()),
                         [](const ::testing::TestParamInfo<SetupCase>& i) { return std::string(i.param.name); });

}  // namespace
