// The ArpPing task on the eth0 of a test namespace, with real pings and
// crafted packets from the peer end.
#include "arp_ping.h"
#include "filter_fixture.h"
#include "hw_addr.h"
#include "ip_addr.h"
#include "net_fixture.h"
#include "param_access.h"
#include "task.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {
const char kWanted[] = "198.19.5.77";

class PingAssign : public NetSetupTest, protected FilterSettings {
protected:
    void SetUp() override
    {
        NetSetupTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(threadInOwnNetns());
        setUpSettings();
        set("ip_pfxlen", "16");
        set("ip_setby", "zconf");
        ASSERT_TRUE(IpAddr("169.254.3.4").assign(&ifc, "zconf", true));
        ASSERT_EQ(peerIp("addr add 198.18.0.1/24 dev peer0"), 0);
        HwAddr mac;
        ASSERT_TRUE(ifc.getHwAddr(mac));
        char text[18];
        mac.toText(text);
        mac_ = text;
        // The administrator's side: the wanted address is the appliance's MAC.
        ASSERT_EQ(peerIp(std::string("neigh replace ") + kWanted + " lladdr " + mac_ + " dev peer0 nud permanent"), 0);
        ASSERT_EQ(peerIp(std::string("route add ") + kWanted + "/32 dev peer0"), 0);
    }
    void TearDown() override
    {
        stopTask();
        tearDownSettings();
        NetSetupTest::TearDown();
    }

    void startTask(bool kernelFilter = true)
    {
        ArpPing* task = new ArpPing(&ifc);
        task->kernelFilter = kernelFilter;
        id_ = task->start(0x8000);
        ASSERT_GE(id_, 0);
        // The socket is open once the task reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    bool taskAlive()
    {
        PipeMsg nothing{0, 0, 0, 0};
        return id_ >= 0 && Task::postById(id_, &nothing) == 0;
    }
    bool waitTaskEnd(int ms)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (!taskAlive())
                return true;
            usleep(20000);
        }
        return false;
    }
    void stopTask()
    {
        if (taskAlive()) {
            Task::postById(id_, &pmFIN);
            EXPECT_TRUE(waitTaskEnd(3000));
        }
        id_ = -1;
    }
    bool waitAddress(const std::string& addr, int ms)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (paramText(pk::ip_addr) == addr)
                return true;
            usleep(20000);
        }
        return paramText(pk::ip_addr) == addr;
    }
    void pingWanted() { sh("ip netns exec " + peer_ + " ping -c1 -W1 " + kWanted + " >/dev/null 2>&1"); }
    std::string inet4() { return ipOut("-4 -o addr show dev eth0 | awk '{print $4}'"); }

    std::string mac_;
    int id_ = -1;
};

TEST_F(PingAssign, FirstPingSetsTheAddressAndEndsTheTask)
{
    startTask();
    pingWanted();
    ASSERT_TRUE(waitAddress(kWanted, 3000)) << paramText(pk::ip_addr);
    EXPECT_EQ(paramText(pk::ip_setby), "ping");
    EXPECT_EQ(inet4(), std::string(kWanted) + "/24\n");
    EXPECT_EQ(paramText(pk::ip_pfxlen), "16");
    EXPECT_TRUE(waitTaskEnd(2000));
    EXPECT_EQ(saved()["ip_addr"], kWanted);
    EXPECT_EQ(saved()["ip_setby"], "ping");
}

// The look-alikes of crafted_pings.py, then an appliance's own echo
// request, change nothing; the accepted one that follows is taken.
class PingAssignIgnores : public PingAssign, public ::testing::WithParamInterface<bool> {};

TEST_P(PingAssignIgnores, LookAlikesAndOwnPings)
{
    startTask(GetParam());
    ASSERT_EQ(ip("route add 198.19.1.0/24 dev eth0"), 0);
    sh("ping -c1 -W1 198.19.1.5 >/dev/null 2>&1");
    const std::string script = std::string(APPLIANCE_SOURCE_DIR) + "/tests/unit/filter/crafted_pings.py";
    ASSERT_EQ(sh("ip netns exec " + peer_ + " /usr/bin/python3 " + script + " peer0 " + mac_ + " 198.18.0.230"), 0);
    ASSERT_TRUE(waitAddress("198.18.0.230", 3000)) << paramText(pk::ip_addr);
    EXPECT_EQ(inet4(), "198.18.0.230/24\n");
}

INSTANTIATE_TEST_SUITE_P(KernelFilter, PingAssignIgnores, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "On" : "Off");
                         });

// The administrator pings, the same way, the network or broadcast address
// of the class subnet the address would get: ignored; the usable address
// pinged next is taken.
using DhcpLeaseSanityPing = PingAssign;

TEST_F(DhcpLeaseSanityPing, SubnetEdgesAreIgnored)
{
    startTask();
    for (const char* edge : {"198.19.5.255", "198.19.5.0", "10.255.255.255", "172.16.0.0"}) {
        ASSERT_EQ(peerIp(std::string("neigh replace ") + edge + " lladdr " + mac_ +
                         " dev peer0 nud permanent"),
                  0);
        ASSERT_EQ(peerIp(std::string("route add ") + edge + "/32 dev peer0"), 0);
        sh("ip netns exec " + peer_ + " ping -c1 -W1 " + edge + " >/dev/null 2>&1");
    }
    pingWanted();
    ASSERT_TRUE(waitAddress(kWanted, 3000)) << paramText(pk::ip_addr);
    EXPECT_EQ(inet4(), std::string(kWanted) + "/24\n");
    EXPECT_EQ(saved()["ip_addr"], kWanted);
}

TEST_F(PingAssign, AddressSetByHandIsKept)
{
    startTask();
    ASSERT_TRUE(paramSet(pk::ip_addr, "198.18.0.2"));
    pingWanted();
    pingWanted();
    EXPECT_FALSE(waitAddress(kWanted, 1000));
    EXPECT_EQ(paramText(pk::ip_addr), "198.18.0.2");
    // The task stays for a later link-local fallback.
    EXPECT_TRUE(taskAlive());
}

TEST_F(PingAssign, AddressChangeReopensTheSocket)
{
    startTask();
    PipeMsg change{0, PM_ADDRCHG, 0, 0};
    ASSERT_EQ(Task::postById(id_, &change), 0);
    // The read under way ends within 1 s, then the socket is re-opened
    // after a pause of 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    pingWanted();
    EXPECT_TRUE(waitAddress(kWanted, 3000)) << paramText(pk::ip_addr);
}
}  // namespace
