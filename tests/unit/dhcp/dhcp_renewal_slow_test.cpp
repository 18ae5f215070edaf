// dnsmasq's shortest lease (2 minutes): the renewal at T1 goes by unicast
// from port 68 of the leased address to the server.
#include "client_fixture.h"
#include "param_access.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

namespace {

using DhcpClientSlow = DhcpClientTest;

TEST_F(DhcpClientSlow, RenewsWithDnsmasqAtT1)
{
    ASSERT_TRUE(startCapture());
    auto server = peers::startDhcp(peer_);
    ASSERT_TRUE(server);
    ASSERT_TRUE(startClient());
    ASSERT_TRUE(waitUntil([] { return paramText(pk::ip_setby) == "dhcp"; }, 15000)) << peers::dhcpLog(*server);
    const std::string leased = paramText(pk::ip_addr);
    std::this_thread::sleep_for(std::chrono::seconds(64));
    const std::vector<std::string> frames = captureLines();
    // The first broadcast REQUEST is the lease; unicast ones are renewals.
    double leasedAt = -1;
    std::vector<double> renewals;
    for (const std::string& f : frames) {
        if (leasedAt < 0 && f.find("ip=0.0.0.0>255.255.255.255") != std::string::npos &&
            f.find("type=3") != std::string::npos)
            leasedAt = std::atof(f.c_str());
        if (f.find("ip=" + leased + ">198.18.0.1 sport=68") != std::string::npos &&
            f.find("type=3") != std::string::npos)
            renewals.push_back(std::atof(f.c_str()));
    }
    ASSERT_GE(leasedAt, 0);
    bool atT1 = false;
    for (double t : renewals)
        atT1 = atT1 || (t - leasedAt > 57 && t - leasedAt < 63);
    std::ostringstream all;
    for (const auto& f : frames)
        all << f << "\n";
    EXPECT_TRUE(atT1) << all.str();
    EXPECT_EQ(paramText(pk::ip_addr), leased);
    EXPECT_EQ(paramText(pk::ip_setby), "dhcp");
}

}  // namespace
