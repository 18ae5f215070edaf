// Interface requests: flags, arp_ignore, VLAN devices through their seam,
// the IPv6 side of getAddress, and when an address change is announced.
#include "addr_listener.h"
#include "ip_addr.h"
#include "net_fixture.h"
#include "vlan_ops.h"

#include <net/if.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace {
class RecordingVlan : public VlanOps {
public:
    bool add(const char* base, int id) override
    {
        calls.push_back(std::string("add ") + base + " " + std::to_string(id));
        return true;
    }
    bool remove(const char* device) override
    {
        calls.push_back(std::string("remove ") + device);
        return true;
    }
    std::vector<std::string> calls;
};

using IfaceRequests = NetSetupTest;

TEST_F(IfaceRequests, VlanIdsUpTo4096ReachTheSeam)
{
    RecordingVlan rec;
    setVlanOps(&rec);
    EXPECT_TRUE(ifc.addVlan(4096));
    EXPECT_FALSE(ifc.addVlan(4097));
    EXPECT_TRUE(ifc.removeVlan("eth0.4096"));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"add eth0 4096", "remove eth0.4096"}));
}

// The kernel side either makes the device or says it failed; it never
// reports a device that is not there.
TEST_F(IfaceRequests, KernelVlanResultMatchesTheDevice)
{
    setVlanOps(nullptr);
    const bool made = ifc.addVlan(5);
    EXPECT_EQ(made, sh("ip -n " + ns_ + " link show eth0.5 >/dev/null 2>&1") == 0);
}

TEST_F(IfaceRequests, SimulatedVlanIsAMacvlanOnTheBase)
{
    EXPECT_TRUE(ifc.addVlan(101));
    EXPECT_NE(ipOut("-d link show eth0.101").find("macvlan mode bridge"), std::string::npos)
        << ipOut("-d link show eth0.101");
    EXPECT_NE(ipOut("link show eth0.101").find("eth0.101@eth0"), std::string::npos);
    EXPECT_FALSE(ifc.addVlan(101));  // there already
    EXPECT_TRUE(ifc.removeVlan("eth0.101"));
    EXPECT_NE(ip("link show eth0.101 2>/dev/null"), 0);
    EXPECT_FALSE(ifc.removeVlan("eth0.101"));
    ifc.name = "nosuch0";
    EXPECT_FALSE(ifc.addVlan(7));
}

TEST_F(IfaceRequests, BringUpSetsArpIgnoreAndFlags)
{
    ASSERT_EQ(ip("link set eth0 down"), 0);
    for (const char* c : {"all", "default"})
        std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + c + "/arp_ignore") << "0";
    EXPECT_TRUE(ifc.bringUp());
    EXPECT_EQ(firstLine("/proc/sys/net/ipv4/conf/all/arp_ignore"), "1");
    EXPECT_EQ(firstLine("/proc/sys/net/ipv4/conf/default/arp_ignore"), "1");
    int flags = 0;
    ASSERT_TRUE(ifc.getFlags(flags));
    const int want = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
    EXPECT_EQ(flags & want, want);
    EXPECT_FALSE(ifc.bringUp("nosuch0"));
    EXPECT_FALSE(IFace::setArpIgnore("nosuch0"));
}

TEST_F(IfaceRequests, SetDownClearsOnlyUp)
{
    ASSERT_EQ(ip("link set eth0 promisc on"), 0);
    int before = 0, after = 0;
    ASSERT_TRUE(ifc.getFlags(before));
    ASSERT_TRUE(before & IFF_UP);
    EXPECT_TRUE(ifc.setDown());
    ASSERT_TRUE(ifc.getFlags(after));
    // The kernel drops RUNNING with the link; everything else stays.
    EXPECT_EQ(after & ~IFF_RUNNING, before & ~(IFF_UP | IFF_RUNNING));
    EXPECT_TRUE(after & IFF_PROMISC);
    EXPECT_FALSE(ifc.setDown("nosuch0"));
}

TEST_F(IfaceRequests, GetAddressIpv6FromTheKernelList)
{
    IpAddr v6(true);
    ASSERT_EQ(ip("addr add 2001:db8::2/64 dev eth0 nodad"), 0);
    ASSERT_TRUE(ifc.getAddress(v6));
    // The global address wins over the link-local one listed with it.
    EXPECT_STREQ(v6.text(), "2001:db8::2");
    ASSERT_EQ(ip("link add eth0.7 type veth peer name peer7"), 0);
    ASSERT_EQ(ip("link set eth0.7 up"), 0);
    ASSERT_EQ(ip("addr add 2001:db8:7::2/64 dev eth0.7 nodad"), 0);
    IpAddr vlan(true);
    ASSERT_TRUE(ifc.getAddress(vlan, 7));
    EXPECT_STREQ(vlan.text(), "2001:db8:7::2");
    IpAddr none(true);
    EXPECT_FALSE(ifc.getAddress(none, 8));
}

// A task that reads nothing until told: its pipe fills up.
class StuckTask : public Task {
public:
    StuckTask() : Task("Stuck") {}
    void run() override
    {
        while (!release.load())
            usleep(1000);
        for (;;)
            receive();
    }
    std::atomic<bool> release{false};
};

// While a post waits for room in a full pipe, the interface stays free
// for other requests.
TEST_F(IfaceRequests, AddressChangeIsPostedWithoutTheMutex)
{
    ASSERT_TRUE(ifc.setAddress(IpAddr(198, 18, 5, 1)));
    auto* stuck = new StuckTask;
    ASSERT_GE(stuck->start(0), 0);
    const int id = stuck->id();
    PipeMsg filler{0, 0x1, 0, 0};
    while (Task::postById(id, &filler) == 0) {
    }
    std::atomic<bool> done{false};
    std::thread setter([&] {
        ifc.setAddress(IpAddr(198, 18, 5, 2));
        done = true;
    });
    // Look for the mutex held during the post's wait (up to 1 s).
    int heldMs = 0;
    while (!done.load() && heldMs < 300) {
        if (pthread_mutex_trylock(&ifc.mutex) == 0) {
            pthread_mutex_unlock(&ifc.mutex);
            heldMs = 0;
        } else {
            ++heldMs;
        }
        usleep(1000);
    }
    setter.join();
    EXPECT_LT(heldMs, 300) << "the interface mutex was held while posting";
    stuck->release = true;
    for (int i = 0; i < 100 && Task::postById(id, &pmFIN) != 0; ++i)
        usleep(10000);
}
}  // namespace
