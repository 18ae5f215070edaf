// Binding: addresses by VLAN row, devices, the management VLAN.
#include "applog.h"
#include "connection.h"
#include "iface.h"
#include "mgmt_vlan.h"
#include "param_access.h"
#include "sock_harness.h"

#include <gtest/gtest.h>
#include <ostream>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace th;

namespace {
std::string boundDevice(int fd)
{
    // The array is zeroed so the name stays terminated when the kernel writes fewer bytes. A
    // socket bound to no device reads back as an empty name.
    char dev[IFNAMSIZ] = {};
    socklen_t len = sizeof dev;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) != 0)
        return "?";
    return dev;
}
}  // namespace

class ConnectionBind : public ::testing::Test {
protected:
    void SetUp() override
    {
        eth0.name = ethFace;
        ASSERT_TRUE(eth0.fd >= 0 || eth0.openSocket());
        ASSERT_TRUE(net.up());
        ASSERT_EQ(sh("ip link add eth0.3 type veth peer name peer3 netns " + net.name()), 0);
        ASSERT_EQ(sh("ip link set eth0.3 up && ip addr add 198.18.3.2/24 dev eth0.3"), 0);
    }
    PeerNet net;
};

TEST_F(ConnectionBind, VlanRowWithIpv6AddressLeavesIpv4OnAllAddresses)
{
    // Row 3's address is IPv6, which an AF_INET socket cannot use, so bind falls back to the
    // wildcard address and keeps port 7000.
    paramSet(pk::ipvlan_addr_, 3, "2001:db8:3::2");
    Connection c(nullptr, &eth0, 3);
    ASSERT_TRUE(c.socket(AF_INET, SOCK_DGRAM));
    ASSERT_TRUE(c.bind(7000, false, 3));
    EXPECT_EQ(c.local.family, AF_INET);
    EXPECT_EQ(c.local.v4, 0u);
    EXPECT_EQ(ntohs(c.local.port), 7000);
}

TEST_F(ConnectionBind, VlanRowAddressIsUsed)
{
    // With an IPv4 address in row 3, bind uses it as the local address.
    paramSet(pk::ipvlan_addr_, 3, "198.18.3.2");
    Connection c(nullptr, &eth0, 3);
    ASSERT_TRUE(c.socket(AF_INET, SOCK_DGRAM));
    ASSERT_TRUE(c.bind(7001, false, 3));
    EXPECT_EQ(c.local, IpAddr(198, 18, 3, 2));
}

TEST_F(ConnectionBind, WithoutRowTheInterfaceAddressOrAny)
{
    Connection c(nullptr, &eth0, -1);
    ASSERT_TRUE(c.socket(AF_INET, SOCK_DGRAM));
    // With no row and false, bind takes eth0's own address, 198.18.0.2.
    ASSERT_TRUE(c.bind(7002, false, -1));
    EXPECT_EQ(c.local, IpAddr(198, 18, 0, 2));
    IpAddr la;
    EXPECT_TRUE(c.localAddr(&la));
    EXPECT_EQ(la, IpAddr(198, 18, 0, 2));
    Connection any(nullptr, &eth0, -1);
    ASSERT_TRUE(any.socket(AF_INET, SOCK_DGRAM));
    // With true, the same port is bound to the wildcard address instead.
    ASSERT_TRUE(any.bind(7002, true, -1));
    EXPECT_EQ(any.local.v4, 0u);
    // An unbound-to-address socket reports the interface's address.
    EXPECT_TRUE(any.localAddr(&la));
    EXPECT_EQ(la, IpAddr(198, 18, 0, 2));
}

struct DeviceCase {
    const char* name;
    bool withIface;
    int vlanId;
    const char* device;  // null: refused
};
// Test names show the case, not its bytes.
inline void PrintTo(const DeviceCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionBindDevice : public ConnectionBind, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(ConnectionBindDevice, NamesTheDevice)
{
    const DeviceCase& dc = GetParam();
    // The VLAN number goes to the Connection; the case decides whether an interface is given at
    // all.
    Connection c(nullptr, dc.withIface ? &eth0 : nullptr, dc.vlanId);
    ASSERT_TRUE(c.socket(AF_INET, SOCK_STREAM));
    // bindToDevice succeeds exactly when the case names a device, and the socket then reports that
    // device.
    EXPECT_EQ(c.bindToDevice(), dc.device != nullptr);
    if (dc.device) {
        EXPECT_EQ(boundDevice(c.fd), dc.device);
    }
    char name[16];
    deviceName(dc.withIface ? &eth0 : nullptr, dc.vlanId, name);
    // deviceName gives the interface name, then a dot and the number when the number is 0 or more,
    // for example eth0 and 3 give "eth0.3". With no interface it gives "NoIFace".
    EXPECT_STREQ(name, dc.withIface ? (dc.vlanId >= 0 ? "eth0.3" : "eth0") : "NoIFace");
}

INSTANTIATE_TEST_SUITE_P(Devices, ConnectionBindDevice,
                         ::testing::Values(DeviceCase{"Vlan", true, 3, "eth0.3"},
                                           DeviceCase{"Plain", true, -1, "eth0"},
                                           DeviceCase{"NoInterface", false, -1, nullptr}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ConnectionBind, ClosedSocketIsNotBoundToADevice)
{
    Connection c(nullptr, &eth0, -1);
    // The socket was never opened, so bindToDevice is refused. force2face on descriptor -1 is
    // expected to return 0.
    EXPECT_FALSE(c.bindToDevice());
    EXPECT_EQ(force2face(-1), 0);
}

TEST_F(ConnectionBind, ForceToFaceUsesTheManagementVlan)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // force2face takes its interface from the global pif, not from a Connection.
    pif = &eth0;
    // With no management VLAN settings, the socket is bound to the plain interface.
    EXPECT_EQ(force2face(s), 0);
    EXPECT_EQ(boundDevice(s), "eth0");
    paramSet(pk::ipvlan_mgmt, "on");
    // The management VLAN points at row 4, which is switched on and carries VLAN number 3, so the
    // same socket is bound again, now to eth0.3.
    paramSet(pk::ipvlan_mgmt_idx, "4");
    paramSet(pk::ipvlan_on_, 4, "on");
    paramSet(pk::ipvlan_id_, 4, "3");
    EXPECT_EQ(force2face(s), 0);
    EXPECT_EQ(boundDevice(s), "eth0.3");
    close(s);
}


// The TCP options' console line: a refused option is reported, a high
// descriptor number (a busy box passes 256) is not.
namespace {
std::string g_console;
// A console sink that appends each logged text to g_console; the flag argument is ignored.
void captureConsole(bool, const char* text)
{
    g_console += text;
}

struct TcpOptionCase {
    const char* name;
    int fd;      // the lowest descriptor number the socket may get; -1: none
    bool lines;  // the three options each print a line
};

class TcpOptionLines : public ::testing::TestWithParam<TcpOptionCase> {};

TEST_P(TcpOptionLines, OnlyARefusalIsReported)
{
    const TcpOptionCase& c = GetParam();
    Connection conn;
    // fd -1 means the three option calls find no socket at all.
    conn.fd = -1;
    if (c.fd >= 0) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above c.fd, for example 300
        // gives 300 or more. The original is closed, so only the high number remains.
        conn.fd = fcntl(s, F_DUPFD_CLOEXEC, c.fd);
        ::close(s);
        ASSERT_GE(conn.fd, c.fd);
    }
    g_console.clear();
    // The sink is installed only around the three calls and removed before close, so nothing else
    // ends up in g_console.
    setLogSinks(captureConsole, nullptr);
    const bool nagle = conn.set_nagleon();
    const bool seg = conn.set_maxseg(1200);
    const int got = conn.get_maxseg();
    setLogSinks(nullptr, nullptr);
    conn.close();
    // With a socket both setters succeed and print nothing. Without one they fail, and get_maxseg
    // returns a negative number.
    EXPECT_EQ(nagle, !c.lines);
    EXPECT_EQ(seg, !c.lines);
    EXPECT_EQ(got < 0, c.lines);
    // Each refused operation's line must name it, and no line may appear when the socket exists.
    for (const char* op : {"set_nagleon", "set_maxseg", "get_maxseg"})
        EXPECT_EQ(g_console.find(op) != std::string::npos, c.lines) << op << ": " << g_console;
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpOptionLines,
                         ::testing::Values(TcpOptionCase{"LowDescriptor", 3, false},
                                           TcpOptionCase{"DescriptorAbove256", 300, false},
                                           TcpOptionCase{"NoDescriptor", -1, true}),
                         [](const ::testing::TestParamInfo<TcpOptionCase>& info) {
                             return std::string(info.param.name);
                         });
}  // namespace
