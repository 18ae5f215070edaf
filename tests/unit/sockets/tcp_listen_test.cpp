// Listeners per interface and per IP-VLAN row, and accepting on them.
#include "iface.h"
#include "param_access.h"
#include "paths.h"
#include "sock_harness.h"
#include "task.h"
#include "tcp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <memory>

using namespace th;

namespace {

// on, id and addr fill the IP-VLAN parameters of row 2, and a null leaves that parameter unset.
// ipv6 is the global switch, and made says whether listenTcp should return a listener.
struct RowCase {
    const char* name;
    const char* on;
    const char* id;
    const char* addr;
    const char* ipv6;
    bool made;
};
// Test names show the case, not its bytes.
inline void PrintTo(const RowCase& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

class Listen : public ::testing::Test {
protected:
    // eth0 gets its name from ethFace and opens its socket only if it has none yet. net.up then
    // brings up the peer namespace that the reach checks connect from.
    void SetUp() override
    {
        eth0.name = ethFace;
        ASSERT_TRUE(eth0.fd >= 0 || eth0.openSocket());
        ASSERT_TRUE(net.up());
    }
    void TearDown() override { endTasks(); }
    // Can the peer namespace open a TCP connection to addr:port?
    bool peerReaches(const std::string& addr, int port)
    {
        // socat sends nothing from /dev/null, so it exits 0 only if the TCP connection itself is
        // made within the 2 s timeout.
        return net.run("socat -u OPEN:/dev/null TCP:" + addr + ":" + std::to_string(port) +
                       ",connect-timeout=2 2>/dev/null") == 0;
    }
    PeerNet net;
};

class ListenRows : public Listen, public ::testing::WithParamInterface<RowCase> {};

TEST_P(ListenRows, RowDecidesWhetherAListenerIsMade)
{
    const RowCase& r = GetParam();
    // eth0.2 is one end of a veth pair whose other end lives in the peer namespace, so the row has
    // a real device to bind to.
    ASSERT_EQ(sh("ip link add eth0.2 type veth peer name peer2 netns " + net.name()), 0);
    ASSERT_EQ(sh("ip link set eth0.2 up"), 0);
    if (r.on)
        paramSet(pk::ipvlan_on_, 2, r.on);
    if (r.id)
        paramSet(pk::ipvlan_id_, 2, r.id);
    if (r.addr)
        paramSet(pk::ipvlan_addr_, 2, r.addr);
    paramSet(pk::ipv6, r.ipv6);
    // The IPv6 address is added only when the ipv6 switch is on, with nodad so it can be used at
    // once. Every other address goes through the IPv4 path, and that command's result is ignored.
    if (std::string(r.addr ? r.addr : "").find(':') != std::string::npos && std::string(r.ipv6) == "on")
        ASSERT_EQ(sh(std::string("ip -6 addr add ") + r.addr + "/64 dev eth0.2 nodad"), 0);
    else if (r.addr)
        sh(std::string("ip addr add ") + r.addr + "/24 dev eth0.2");
    // Row 2 is asked for a listener on port 9200, with no task as owner.
    std::unique_ptr<TcpConnection> l(Task::listenTcp(nullptr, 9200, &eth0, 2));
    EXPECT_EQ(l != nullptr, r.made);
    if (l && r.addr && std::string(r.addr).find(':') != std::string::npos) {
        EXPECT_EQ(l->family, AF_INET6);
    }
}

// IdWithoutDevice names VLAN 5, which has no eth0.5 device. The IPv6 rows differ only in the
// global switch, which decides whether an IPv6 row address is used.
INSTANTIATE_TEST_SUITE_P(
    Vlan2, ListenRows,
    ::testing::Values(RowCase{"Off", "off", "2", "198.18.2.2", "off", false},
                      RowCase{"IdWithoutDevice", "on", "5", "198.18.2.2", "off", false},
                      RowCase{"Ipv6AddressIpv6Off", "on", "2", "2001:db8:2::2", "off", false},
                      RowCase{"Ipv6AddressIpv6On", "on", "2", "2001:db8:2::2", "on", true},
                      RowCase{"Ipv4Address", "on", "2", "198.18.2.2", "off", true}),
    [](const auto& i) { return std::string(i.param.name); });

// A null interface or a port of 0 gives no listener.
TEST_F(Listen, NoInterfaceOrPortIsNoListener)
{
    EXPECT_EQ(Task::listenTcp(nullptr, 9200, nullptr, 0), nullptr);
    EXPECT_EQ(Task::listenTcp(nullptr, 0, &eth0, 0), nullptr);
}

TEST_F(Listen, VlanListenerOnlyAtItsAddressThroughItsDevice)
{
    ASSERT_EQ(sh("ip link add eth0.3 type veth peer name peer3 netns " + net.name()), 0);
    ASSERT_EQ(sh("ip link set eth0.3 up && ip addr add 198.18.3.2/24 dev eth0.3"), 0);
    ASSERT_EQ(net.ip("link set peer3 up"), 0);
    ASSERT_EQ(net.ip("addr add 198.18.3.1/24 dev peer3"), 0);
    paramSet(pk::ipvlan_on_, 3, "on");
    paramSet(pk::ipvlan_id_, 3, "3");
    paramSet(pk::ipvlan_addr_, 3, "198.18.3.2");
    std::unique_ptr<TcpConnection> l(Task::listenTcp(nullptr, 9200, &eth0, 3));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->vlanId, 3);
    EXPECT_EQ(l->local, IpAddr(198, 18, 3, 2));
    EXPECT_TRUE(peerReaches("198.18.3.2", 9200));
    EXPECT_FALSE(peerReaches("198.18.0.2", 9200));
    // The VLAN's address reached through the plain interface is refused too.
    ASSERT_EQ(net.ip("route add 198.18.3.2/32 dev peer0"), 0);
    EXPECT_FALSE(peerReaches("198.18.3.2", 9200));
}

// With ipv6 on, the plain listener is an AF_INET6 socket that still accepts IPv4 clients alongside
// IPv6 ones.
TEST_F(Listen, PlainListenerTakesBothFamiliesWithIpv6On)
{
    paramSet(pk::ipv6, "on");
    std::unique_ptr<TcpConnection> l(Task::listenTcp(nullptr, 9201, &eth0, 0));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->family, AF_INET6);
    EXPECT_TRUE(peerReaches("198.18.0.2", 9201));
    EXPECT_TRUE(peerReaches("[2001:db8::2]", 9201));
}

// The tcp_maxseg parameter must show up as the listener's maximum segment size.
TEST_F(Listen, MaxSegmentFromTheParameter)
{
    paramSet(pk::tcp_maxseg, "1000");
    std::unique_ptr<TcpConnection> l(Task::listenTcp(nullptr, 9202, &eth0, 0));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->get_maxseg(), 1000);
}

// The boot confirmation acts once per process: the scenario runs in a child
// of its own, whatever accepted before in this one.
TEST_F(Listen, EveryAcceptConfirmsTheBootAndNamesThePeer)
{
    // A temporary root holds dev/mtdblock0 and dev/mtdblock1, each a 32-bit word stored most
    // significant byte first. put writes such a word and get reads it back, with a short read
    // zeroing the top byte.
    char tmpl[] = "/tmp/listenboot.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    ASSERT_EQ(mkdir((root + "/dev").c_str(), 0755), 0);
    const std::string dev0 = root + "/dev/mtdblock0", dev1 = root + "/dev/mtdblock1";
    auto put = [](const std::string& path, uint32_t word) {
        uint8_t b[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
        FILE* f = std::fopen(path.c_str(), "wb");
        bool ok = f && std::fwrite(b, 1, 4, f) == 4;
        if (f)
            ok = std::fclose(f) == 0 && ok;
        return ok;
    };
    auto get = [](const std::string& path) {
        uint8_t b[4] = {};
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f) {
            if (std::fread(b, 1, 4, f) != 4)
                b[0] = 0;
            std::fclose(f);
        }
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    ASSERT_TRUE(put(dev0, 0xA0FFFF00) && put(dev1, 0xA0FFF000));  // just updated: failed, ok
    // Flushing stdio before fork keeps buffered output from being written once by the parent and
    // again by the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child points the appliance root at the temporary directory and reloads it, so accept
        // finds these files instead of the real devices.
        setenv("APPLIANCE_ROOT", root.c_str(), 1);
        reloadApplianceRoot();
        int failed = 0;
        std::unique_ptr<TcpConnection> l(Task::listenTcp(nullptr, 9203, &eth0, 0));
        if (!l)
            _exit(100);
        // The first accept confirms; the second one finds the words as the
        // first left them reset and changes nothing.
        const uint32_t want0[] = {0xA0FFF000, 0xA0FFFF00}, want1[] = {0xA0FF0000, 0xA0FFF000};
        for (int i = 0; i < 2; ++i) {
            Peer client;
            if (!client.start({"socat", "-u", "OPEN:/dev/null", "TCP:198.18.0.2:9203"}, net.name()))
                _exit(101);
            std::unique_ptr<TcpConnection> c(l->accept(false));
            if (!c)
                _exit(102);
            // failed counts the checks that did not hold and becomes the exit status, while 100 to
            // 103 mark a step that could not be carried out.
            failed += c->state != Connection::Connected;
            failed += c->peer.ipv4() != IpAddr(198, 18, 0, 1).v4;
            failed += c->port != 9203;
            if (get(dev0) != want0[i] || get(dev1) != want1[i]) {
                std::fprintf(stderr, "accept %d: words %08x %08x\n", i + 1, get(dev0), get(dev1));
                ++failed;
            }
            if (i == 0 && !(put(dev0, 0xA0FFFF00) && put(dev1, 0xA0FFF000)))
                _exit(103);
        }
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The directory is removed before the asserts, so it goes even when they fail.
    std::system(("rm -rf " + root).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Listen, HupToTheOwnerEndsAcceptWithNull)
{
    auto p = std::make_shared<Probe>();
    std::atomic<bool> waiting{false};
    // Starts at a non-null value so that null can only come from accept itself.
    TcpConnection* got = reinterpret_cast<TcpConnection*>(1);
    FnTask* t = startTask(p, [&](FnTask* self) {
        std::unique_ptr<TcpConnection> l(Task::listenTcp(self, 9204, &eth0, 0));
        if (!l)
            return -1;
        waiting = true;
        got = l->accept(false);
        return 0;
    });
    int id = t->id();
    // Polls for up to about 500 ms until the task is about to accept; the further 20 ms lets it
    // enter the wait before the HUP is posted.
    for (int i = 0; i < 500 && !waiting; ++i)
        usleep(1000);
    ASSERT_TRUE(waiting);
    usleep(20000);
    PipeMsg hup = pmDoHUp;
    // pmDoHUp is posted to the task by its id, and the accept blocked inside that task must end by
    // returning null.
    Task::postById(id, &hup);
    ASSERT_TRUE(p->waitFor(&Probe::finished));
    EXPECT_EQ(got, nullptr);
}
