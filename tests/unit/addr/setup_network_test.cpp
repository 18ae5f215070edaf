// The start-up address set-up and the re-configuration of an interface.
#include "net_fixture.h"
#include "net_setup.h"
#include "param_access.h"

#include <string>

namespace {
int g_pingStarts = 0;
int g_filterApplied = 0;
void pingStart(IFace*) { ++g_pingStarts; }
void filterApply() { ++g_filterApplied; }

class SetupNetwork : public NetSetupTest {
protected:
    void SetUp() override
    {
        NetSetupTest::SetUp();
        if (HasFatalFailure())
            return;
        useProduct("295");
        rootFile("/etc/resolv.conf", "");
        networkSetupService().startPingAssignment = pingStart;
        networkSetupService().applyAccessFilter = filterApply;
        g_pingStarts = g_filterApplied = 0;
        for (auto kv : {std::pair<const char*, const char*>{"ip_addr", "0.0.0.0"},
                        {"ip_router", "0.0.0.0"},
                        {"ip_pfxlen", "24"},
                        {"ip_auto", "on"},
                        {"ip_setby", "pfile"},
                        {"ipv6", "on"},
                        {"sw_features", "0"}})
            ASSERT_TRUE(paramSet(kv.first, kv.second)) << kv.first;
    }
    void TearDown() override
    {
        networkSetupService() = NetworkSetupService{};
        NetSetupTest::TearDown();
    }
    std::string inet4() { return ipOut("-4 -o addr show dev eth0 | awk '{print $4}'"); }
};

TEST_F(SetupNetwork, EmptyAddressBecomesLinkLocal)
{
    const std::string text = captureStdout([&] { EXPECT_EQ(setupNetwork(&ifc), 0); });
    const std::string addr = paramText(pk::ip_addr);
    EXPECT_EQ(addr.rfind("169.254.", 0), 0u) << addr;
    EXPECT_EQ(paramText(pk::ip_setby), "zconf");
    EXPECT_EQ(inet4(), addr + "/24\n");
    EXPECT_NE(text.find("### ZeroConf IP:" + addr + " setup linklocal configuration ###\n"), std::string::npos)
        << text;
    EXPECT_EQ(ipOut("route show default"), "default dev eth0 scope link \n");
    EXPECT_EQ(g_pingStarts, 1);
    EXPECT_EQ(g_filterApplied, 1);
    EXPECT_EQ(firstLine("/proc/sys/net/ipv6/conf/all/disable_ipv6"), "0");
    EXPECT_EQ(firstLine("/proc/sys/net/ipv4/conf/all/arp_ignore"), "1");
}

TEST_F(SetupNetwork, LinkLocalWithoutPingAssignment)
{
    ASSERT_TRUE(paramSet(pk::ip_auto, "off"));
    captureStdout([&] { setupNetwork(&ifc); });
    EXPECT_EQ(g_pingStarts, 0);
}

TEST_F(SetupNetwork, StaticAddressWithRouter)
{
    ASSERT_EQ(peerIp("addr add 198.18.0.1/24 dev peer0"), 0);
    ASSERT_TRUE(paramSet(pk::ip_addr, "198.18.0.2"));
    ASSERT_TRUE(paramSet(pk::ip_router, "198.18.0.1"));
    ASSERT_TRUE(paramSet(pk::ipv6, "off"));
    ASSERT_TRUE(paramSet(pk::sw_features, std::to_string(0x3eb000).c_str()));
    ASSERT_TRUE(paramSet(pk::ipvlan_on_, 1, "on"));
    ASSERT_TRUE(paramSet(pk::ipvlan_addr_, 1, "198.19.101.2"));
    ASSERT_TRUE(paramSet(pk::ipvlan_id_, 1, "101"));
    ASSERT_TRUE(paramSet(pk::ipvlan_pfxlen_, 1, "24"));
    const std::string text = captureStdout([&] { setupNetwork(&ifc); });
    EXPECT_EQ(text.find("ZeroConf"), std::string::npos) << text;
    EXPECT_NE(text.find("### Non Zeronf IP:198.18.0.2 setup default Gate:198.18.0.1 ###\n"), std::string::npos)
        << text;
    EXPECT_EQ(paramText(pk::ip_setby), "pfile");
    EXPECT_EQ(inet4(), "198.18.0.2/24\n");
    EXPECT_EQ(ipOut("route show default dev eth0"), "default via 198.18.0.1 \n");
    EXPECT_EQ(g_pingStarts, 0);
    EXPECT_EQ(firstLine("/proc/sys/net/ipv6/conf/all/disable_ipv6"), "1");
    EXPECT_EQ(ipOut("-4 -o addr show dev eth0.101 | awk '{print $4}'"), "198.19.101.2/24\n");
    EXPECT_EQ(sh("ip netns exec " + peer_ + " ping -c1 -W2 198.18.0.2 >/dev/null"), 0);
}

// A down/up cycle drops what the kernel had on the link; the route rules
// of the parameters then come back.
TEST_F(SetupNetwork, ConfigureCyclesTheLinkAndRestoresTheRoute)
{
    ASSERT_EQ(ip("addr add 198.18.0.2/24 dev eth0"), 0);
    ASSERT_EQ(ip("route add 198.19.200.0/24 via 198.18.0.1"), 0);
    ASSERT_TRUE(paramSet(pk::ip_addr, "198.18.0.2"));
    ASSERT_TRUE(paramSet(pk::ip_router, "198.18.0.1"));
    const std::string text = captureStdout([&] { EXPECT_TRUE(ifc.configure()); });
    EXPECT_EQ(ipOut("route show 198.19.200.0/24"), "");
    EXPECT_TRUE(ifc.isUp());
    EXPECT_EQ(ipOut("route show default"), "default via 198.18.0.1 dev eth0 \n");
    EXPECT_NE(text.find("### Non Zeronf IP:198.18.0.2 setup default Gate:198.18.0.1 ###\n"), std::string::npos)
        << text;
    IFace none;
    none.name = "eth0";
    EXPECT_FALSE(none.configure());
}

TEST_F(SetupNetwork, ConfigureOnALinkLocalAddress)
{
    ASSERT_EQ(ip("addr add 169.254.7.9/16 dev eth0"), 0);
    ASSERT_TRUE(paramSet(pk::ip_addr, "169.254.7.9"));
    ASSERT_TRUE(paramSet(pk::ip_router, "198.18.0.1"));
    const std::string text = captureStdout([&] { EXPECT_TRUE(ifc.configure()); });
    EXPECT_NE(text.find("### ZeroConf IP:169.254.7.9 setup linklocal configuration ###\n"), std::string::npos)
        << text;
    EXPECT_EQ(paramText(pk::ip_router), "0.0.0.0");
    EXPECT_EQ(ipOut("route show default"), "default dev eth0 scope link \n");
    // Not link-local: no route from here.
    ASSERT_EQ(ip("addr flush dev eth0"), 0);
    ASSERT_EQ(ip("addr add 198.18.0.2/24 dev eth0"), 0);
    EXPECT_FALSE(ifc.linkLocalRoute());
}
}  // namespace
