// IP-VLAN rows: one device per USB port with its own address, on the
// simulated VLAN side (macvlan devices named eth0.N).
#include "addr_listener.h"
#include "net_fixture.h"
#include "net_setup.h"
#include "param_access.h"

#include <string>
#include <vector>

namespace {
// One row of the IP-VLAN parameter tables, each field the text that paramSet stores; the id names
// the device, so row id "101" gives eth0.101 below.
struct Row {
    int n;  // parameter index (row n-1)
    const char* on;
    const char* addr;
    const char* pfxlen;
    const char* router;
    const char* id;
};

// Each test starts on product 295 with the feature value and ipv6_auto on already set and an
// address listener running; a test writes rows, calls runHups and then inspects the namespace with
// ip.
class IpVlan : public NetSetupTest {
protected:
    void SetUp() override
    {
        NetSetupTest::SetUp();
        // A fatal failure in the base SetUp leaves no namespace to work in, so the rest of the
        // set-up is skipped.
        if (HasFatalFailure())
            return;
        useProduct("295");
        // The skip cases clear bit 0x20000 of this same value, and setupIpVlans then returns
        // false, so rows are only applied while that bit is set here.
        ASSERT_TRUE(paramSet(pk::sw_features, std::to_string(0x3eb000).c_str()));
        // Tests that do not set ipv6_auto themselves rely on this; the unspecified IPv6 row
        // expects autoconf and accept_ra at 1 because of it.
        ASSERT_TRUE(paramSet(pk::ipv6_auto, "on"));
        listener = AddrListener::launch();
        ASSERT_NE(listener, nullptr);
    }
    void TearDown() override
    {
        AddrListener::stop(listener);
        NetSetupTest::TearDown();
    }
    // An ASSERT inside a helper returns only from the helper and the calling test goes on, so
    // every check streams the row index n to name the row that failed.
    static void setRows(const std::vector<Row>& rows)
    {
        for (const Row& r : rows) {
            ASSERT_TRUE(paramSet(pk::ipvlan_on_, r.n, r.on)) << r.n;
            ASSERT_TRUE(paramSet(pk::ipvlan_addr_, r.n, r.addr)) << r.n;
            ASSERT_TRUE(paramSet(pk::ipvlan_pfxlen_, r.n, r.pfxlen)) << r.n;
            ASSERT_TRUE(paramSet(pk::ipvlan_router_, r.n, r.router)) << r.n;
            ASSERT_TRUE(paramSet(pk::ipvlan_id_, r.n, r.id)) << r.n;
        }
    }
    // pmDoHUp broadcasts of one setupIpVlans run.
    int runHups()
    {
        // Broadcasts still queued from earlier steps are taken in before the counter is read, so
        // they are not charged to this run.
        AddrListener::drain(listener);
        const int before = AddrListener::hups.load();
        EXPECT_TRUE(setupIpVlans(ifc));
        EXPECT_TRUE(AddrListener::drain(listener));
        // The difference of the listener's counter across one run: two rows on one VLAN give 1,
        // and the same rows applied again give 0.
        return AddrListener::hups.load() - before;
    }
    // "address/prefix label" of every IPv4 address of a device.
    std::string inet4(const std::string& dev)
    {
        // The label is the word that ends with the backslash of "-o".
        return out("ip -n " + ns_ + " -4 -o addr show dev " + dev +
                   " | awk '{for (i = 1; i <= NF; i++) { if ($i == \"inet\") a = $(i + 1);"
                   " if ($i ~ /\\\\$/) { l = $i; sub(/\\\\$/, \"\", l) } } printf \"%s %s;\", a, l}'");
    }
    // Only the exit status of ip matters here: "link show" fails for an absent device, and its
    // output is discarded.
    bool hasDevice(const std::string& dev) { return ip("link show " + dev + " >/dev/null 2>&1") == 0; }

    // Launched in SetUp and stopped in TearDown; runHups needs it running.
    AddrListener* listener = nullptr;
};

TEST_F(IpVlan, TwoRowsOnOneVlanShareItsDevice)
{
    setRows({{1, "on", "198.19.101.2", "24", "0.0.0.0", "101"}, {2, "on", "198.19.101.3", "24", "0.0.0.0", "101"}});
    EXPECT_EQ(runHups(), 1);
    // The first row's address carries the device's plain name as label; the second row's address
    // gets the label eth0.101:0.
    EXPECT_EQ(inet4("eth0.101"), "198.19.101.2/24 eth0.101;198.19.101.3/24 eth0.101:0;");
    // -d prints link details, where the device type appears as macvlan.
    EXPECT_NE(ipOut("-d link show eth0.101").find("macvlan"), std::string::npos);
    // An IPv4 row without router: a default route on its device (the
    // label's carries its address as source), behind the interface's own
    // (metric 5, shown one less).
    EXPECT_EQ(ipOut("route show default dev eth0.101"),
              "default scope link src 198.19.101.3 metric 4 \ndefault scope link metric 4 \n");
    EXPECT_EQ(runHups(), 0);  // nothing changed

    // The first row owns the device: switching it off removes it.
    setRows({{1, "off", "198.19.101.2", "24", "0.0.0.0", "101"}});
    EXPECT_EQ(runHups(), 1);
    EXPECT_FALSE(hasDevice("eth0.101"));
}

TEST_F(IpVlan, RouterOfARowIsItsDefaultGateway)
{
    setRows({{3, "on", "198.19.103.2", "24", "198.19.103.1", "103"}});
    EXPECT_EQ(runHups(), 1);
    EXPECT_EQ(ipOut("route show default dev eth0.103"), "default via 198.19.103.1 metric 4 \n");
    // A changed router reconfigures the row.
    setRows({{3, "on", "198.19.103.2", "24", "198.19.103.254", "103"}});
    // Only one line is left afterwards, so the route via .1 was replaced rather than joined by a
    // second one.
    EXPECT_EQ(runHups(), 1);
    EXPECT_EQ(ipOut("route show default dev eth0.103"), "default via 198.19.103.254 metric 4 \n");
}

TEST_F(IpVlan, UnspecifiedIpv6RowRaisesTheDeviceWithoutBroadcast)
{
    setRows({{4, "on", "::", "64", "::", "104"}});
    // An unspecified address and router give nothing to announce, so there is no broadcast, though
    // the device is still created.
    EXPECT_EQ(runHups(), 0);
    ASSERT_TRUE(hasDevice("eth0.104"));
    int flags = 0;
    ASSERT_TRUE(ifc.getFlags(flags, "eth0.104"));
    // Flag value 1 is IFF_UP on Linux: the row raised the device.
    EXPECT_TRUE(flags & 1);
    EXPECT_EQ(firstLine("/proc/sys/net/ipv6/conf/eth0.104/autoconf"), "1");
    EXPECT_EQ(firstLine("/proc/sys/net/ipv6/conf/eth0.104/accept_ra"), "1");
}

// An IPv6 row's router is the default route of its own device; a device
// of any row takes autoconfiguration as `ipv6_auto` says.
class Ipv6GatewayRoutesVlan : public IpVlan {};

TEST_F(Ipv6GatewayRoutesVlan, RowRouterIsTheDefaultRouteOfItsDevice)
{
    // Switched off before the row exists, so the new device is created with autoconfiguration off.
    ASSERT_TRUE(paramSet(pk::ipv6_auto, "off"));
    setRows({{6, "on", "2001:db8:6::2", "64", "2001:db8:6::1", "106"}});
    EXPECT_EQ(runHups(), 1);
    // The IPv6 row's default route carries metric 15, where the IPv4 rows' default routes above
    // show 4.
    EXPECT_EQ(ipOut("-6 route show default dev eth0.106"), "default via 2001:db8:6::1 metric 15 pref medium\n");
    // The row's router goes onto its own device only; eth0 gets no IPv6 default route from it.
    EXPECT_EQ(ipOut("-6 route show default dev eth0"), "");
    // Changed, then cleared.
    setRows({{6, "on", "2001:db8:6::2", "64", "2001:db8:6::fe", "106"}});
    EXPECT_EQ(runHups(), 1);
    EXPECT_EQ(ipOut("-6 route show default dev eth0.106"), "default via 2001:db8:6::fe metric 15 pref medium\n");
    setRows({{6, "on", "2001:db8:6::2", "64", "::", "106"}});
    EXPECT_EQ(runHups(), 1);
    // Clearing the router still counts as one change, and it removes the device's default route.
    EXPECT_EQ(ipOut("-6 route show default dev eth0.106"), "");
}

// The switch is applied before each row is written, so each new device takes the value in force
// when it is made, IPv4 rows included.
TEST_F(Ipv6GatewayRoutesVlan, DevicesFollowTheAutoconfigurationSwitch)
{
    const struct {
        const char* autoconf;
        Row row;
        const char* dev;
    } cases[] = {
        {"off", {7, "on", "198.19.107.2", "24", "0.0.0.0", "107"}, "eth0.107"},
        {"off", {8, "on", "2001:db8:8::2", "64", "::", "108"}, "eth0.108"},
        {"on", {9, "on", "198.19.109.2", "24", "0.0.0.0", "109"}, "eth0.109"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(paramSet(pk::ipv6_auto, c.autoconf));
        setRows({c.row});
        // Each case adds a new row on a new VLAN, hence one broadcast each.
        EXPECT_EQ(runHups(), 1) << c.dev;
        const std::string want = std::string(c.autoconf) == "on" ? "1" : "0";
        EXPECT_EQ(firstLine(std::string("/proc/sys/net/ipv6/conf/") + c.dev + "/autoconf"), want) << c.dev;
        EXPECT_EQ(firstLine(std::string("/proc/sys/net/ipv6/conf/") + c.dev + "/accept_ra"), want) << c.dev;
    }
}

// With feature false the test clears bit 0x20000 of the fixture's feature value before the row is
// applied.
struct SkipCase {
    const char* name;
    Row row;
    bool feature;
};

// Lets gtest print a case by its name.
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class IpVlanSkipped : public IpVlan, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(IpVlanSkipped, NothingConfigured)
{
    const SkipCase& c = GetParam();
    if (!c.feature) {
        // 0x3eb000 & ~0x20000 is 0x3cb000.
        ASSERT_TRUE(paramSet(pk::sw_features, std::to_string(0x3eb000 & ~0x20000).c_str()));
    }
    setRows({c.row});
    AddrListener::drain(listener);
    // With the feature on, setupIpVlans returns true even though each of these rows is skipped;
    // only the missing feature gives false.
    EXPECT_EQ(setupIpVlans(ifc), c.feature);
    EXPECT_TRUE(AddrListener::drain(listener));
    EXPECT_EQ(AddrListener::hups.load(), 0);
    // Counts both eth0.N devices and eth0:N labels; grep -c prints 0 when nothing matches.
    EXPECT_EQ(out("ip -n " + ns_ + " -o link | grep -c 'eth0[.:]'"), "0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IpVlanSkipped,
    ::testing::Values(SkipCase{"RowOff", {5, "off", "198.19.105.2", "24", "0.0.0.0", "105"}, true},
                      SkipCase{"NoIpv4Address", {5, "on", "0.0.0.0", "24", "0.0.0.0", "105"}, true},
                      SkipCase{"NegativePrefix", {5, "on", "198.19.105.2", "-1", "0.0.0.0", "105"}, true},
                      SkipCase{"NoFeature", {5, "on", "198.19.105.2", "24", "0.0.0.0", "105"}, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(IpVlan, RowsWithoutVlanAreLabelsOfTheInterface)
{
    // configureAlias puts labels on eth0 itself: index n gives the label eth0:n.
    EXPECT_TRUE(ifc.configureAlias(0, IpAddr(198, 19, 0, 2), 24, unsetV4, -1));
    EXPECT_TRUE(ifc.configureAlias(1, IpAddr(198, 19, 1, 2), 24, unsetV4, -1));
    EXPECT_EQ(inet4("eth0"), "198.19.0.2/24 eth0:0;198.19.1.2/24 eth0:1;");
    // The return value reports a change: the same values applied again give false, and indices 21
    // and -1 are refused in the same way.
    EXPECT_FALSE(ifc.configureAlias(1, IpAddr(198, 19, 1, 2), 24, unsetV4, -1));  // unchanged
    EXPECT_FALSE(ifc.configureAlias(21, IpAddr(198, 19, 2, 2), 24, unsetV4, -1));
    EXPECT_FALSE(ifc.configureAlias(-1, IpAddr(198, 19, 2, 2), 24, unsetV4, -1));
    EXPECT_TRUE(ifc.removeAlias(0));
    EXPECT_EQ(inet4("eth0"), "198.19.1.2/24 eth0:1;");
    // Removing an index that has no label returns false.
    EXPECT_FALSE(ifc.removeAlias(0));
}

// The peer reaches the rows' addresses through the devices.
TEST_F(IpVlan, PeerReachesTheRowsUntilAllAreRemoved)
{
    ASSERT_EQ(peerIp("addr add 198.19.101.1/24 dev peer0"), 0);
    // nodad makes the peer's address usable at once, without waiting for duplicate address
    // detection.
    ASSERT_EQ(peerIp("addr add 2001:db8:102::1/64 dev peer0 nodad"), 0);
    ASSERT_TRUE(paramSet(pk::ipv6_auto, "off"));
    setRows({{1, "on", "198.19.101.2", "24", "0.0.0.0", "101"}, {2, "on", "2001:db8:102::2", "64", "::", "102"}});
    // Two rows on two VLANs still give a single broadcast for the run.
    EXPECT_EQ(runHups(), 1);
    EXPECT_NE(ipOut("-6 addr show dev eth0.102").find("2001:db8:102::2/64"), std::string::npos);
    EXPECT_EQ(sh("ip netns exec " + peer_ + " ping -c1 -W2 198.19.101.2 >/dev/null"), 0);
    EXPECT_EQ(sh("ip netns exec " + peer_ + " ping -6 -c1 -W2 2001:db8:102::2 >/dev/null"), 0);
    ifc.removeAllAliases();
    // The pattern matches "eth0." only, so this counts the VLAN devices.
    EXPECT_EQ(out("ip -n " + ns_ + " -o link | grep -c 'eth0\\.'"), "0\n");
    // With the devices gone, the peer no longer reaches the row's address.
    EXPECT_NE(sh("ip netns exec " + peer_ + " ping -c1 -W1 198.19.101.2 >/dev/null"), 0);
}
}  // namespace
