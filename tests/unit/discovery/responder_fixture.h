// The discovery responders in a network namespace with a peer: a product
// identity under a temporary root, the peer's datagram sockets and a
// listener on a group in the peer namespace.
#pragma once
#include "connection.h"
#include "iface.h"
#include "net_addr.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "service_ports.h"
#include "sock_harness.h"
#include "task.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace th;

namespace {
inline bool waitUntil(const std::function<bool()>& pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

struct Datagram {
    std::string from;  // source address
    int port = 0;
    std::vector<uint8_t> bytes;
    int64_t atMs = 0;  // steady clock
};

inline int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class ResponderNet : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/discovery.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("APPLIANCE_ROOT", root_.c_str(), 1);
        reloadApplianceRoot();
        sh("mkdir -p " + root_ + "/proc " + root_ +
           "/etc && cp " APPLIANCE_SOURCE_DIR "/tests/fixtures/product/295 " + root_ +
           "/proc/product_params");
        ASSERT_TRUE(readProductParams());
        eth0.name = ethFace;
        ASSERT_TRUE(eth0.fd >= 0 || eth0.openSocket());
        pif = &eth0;
        for (const char* c : {"all", "default"})
            std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + c + "/accept_dad") << "0";
        ASSERT_TRUE(net.up());
        ASSERT_EQ(net.run("sh -c 'for c in all default peer0; do echo 0 > "
                          "/proc/sys/net/ipv6/conf/$c/accept_dad; "
                          "done'"),
                  0);
        peerIndex_ = std::atoi(
            out("ip netns exec " + net.name() + " cat /sys/class/net/peer0/ifindex").c_str());
        paramSet(pk::ip_addr, kAppliance4);
        paramSet(pk::ipv6, "on");
        paramSet(pk::ipv6_auto, "on");
        paramSet(pk::ipvlan_mgmt, "off");
        paramSet(pk::ip_pfxlen, "24");
        paramSet(pk::ipv6_addr, "::");
        paramSet(pk::ipv6_router, "::");
        paramSet(pk::bonjour, "on");
        paramSet(pk::bonjour_name, "");
        for (int r = 1; r <= 3; ++r)
            paramSet(pk::ipvlan_on_, r, "off");
    }
    void TearDown() override
    {
        for (int id : ids_)
            Task::postById(id, &pmFIN);
        waitUntil([] { return Task::tasksAlive.load() == 0; }, 5000);
        for (int v : vlans_)
            sh("ip link del eth0." + std::to_string(v) + " 2>/dev/null");
        unsetenv("APPLIANCE_ROOT");
        reloadApplianceRoot();
        sh("rm -rf " + root_);
    }
    template <class T> bool start(T* task)
    {
        const int id = task->start(0x8000);
        if (id < 0) {
            delete task;
            return false;
        }
        ids_.push_back(id);
        return true;
    }
    // VLAN id as a veth pair (eth0.id here, peer<id> there) and IP-VLAN row.
    bool vlan(int row, int id, const std::string& here, const std::string& there)
    {
        std::string dev = "eth0." + std::to_string(id), peer = "peer" + std::to_string(id);
        vlans_.push_back(id);
        bool ok = sh("ip link add " + dev + " type veth peer name " + peer + " netns " +
                     net.name()) == 0 &&
            sh("ip addr add " + here + "/24 dev " + dev) == 0 &&
            sh("ip link set " + dev + " up") == 0 &&
            net.ip("addr add " + there + "/24 dev " + peer) == 0 &&
            net.ip("link set " + peer + " up") == 0;
        paramSet(pk::ipvlan_on_, row, "on");
        paramSet(pk::ipvlan_id_, row, std::to_string(id).c_str());
        paramSet(pk::ipvlan_pfxlen_, row, "24");
        paramSet(pk::ipvlan_addr_, row, here.c_str());
        return ok;
    }
    // A datagram socket in the peer namespace bound to src (port 0: any),
    // its multicasts leaving through src's device.
    int peerSocket(const std::string& src, int port = 0, int ifindex = 0)
    {
        const bool v6 = src.find(':') != std::string::npos;
        int s = net.socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        if (s < 0)
            return -1;
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        IpAddr me(src.c_str());
        me.port = htons(uint16_t(port));
        if (v6) {
            int idx = ifindex ? ifindex : peerIndex_;
            setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx);
        } else {
            in_addr a;
            inet_pton(AF_INET, src.c_str(), &a);
            setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
        }
        if (::bind(s, me.sockAddr(), me.sockLen()) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    // A socket in the peer namespace that receives group:port on peer0.
    int peerListener(const std::string& group, int port)
    {
        const bool v6 = group.find(':') != std::string::npos;
        int s = net.socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        IpAddr any(v6);
        any.port = htons(uint16_t(port));
        if (::bind(s, any.sockAddr(), any.sockLen()) != 0) {
            close(s);
            return -1;
        }
        if (v6) {
            ipv6_mreq m{};
            inet_pton(AF_INET6, group.c_str(), &m.ipv6mr_multiaddr);
            m.ipv6mr_interface = unsigned(peerIndex_);
            setsockopt(s, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m);
        } else {
            ip_mreqn m{};
            inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr);
            m.imr_ifindex = peerIndex_;
            setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        }
        return s;
    }
    static bool sendTo(int s, const std::string& dst, int port, const std::vector<uint8_t>& data,
                       int ifindex = 0)
    {
        IpAddr to(dst.c_str());
        to.port = htons(uint16_t(port));
        if (to.isV6() && to.v6[0] == 0xff)
            to.scopeId = uint32_t(ifindex);
        return sendto(s, data.data(), data.size(), 0, to.sockAddr(), to.sockLen()) ==
            ssize_t(data.size());
    }
    // Every datagram s receives within ms.
    static std::vector<Datagram> collect(int s, int ms)
    {
        std::vector<Datagram> got;
        const int64_t end = nowMs() + ms;
        for (;;) {
            const int64_t left = end - nowMs();
            if (left <= 0)
                break;
            pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, int(left)) != 1)
                break;
            uint8_t buf[9000];
            IpAddr from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(s, buf, sizeof buf, 0, from.sockAddr(), &len);
            if (n < 0)
                break;
            Datagram d;
            d.from = from.text();
            d.port = ntohs(from.port);
            d.bytes.assign(buf, buf + n);
            d.atMs = nowMs();
            got.push_back(d);
        }
        return got;
    }

    PeerNet net;
    int peerIndex_ = 0;
    std::string root_;
    std::vector<int> ids_;
    std::vector<int> vlans_;
};

// The mDNS responder's peer: the web ports it announces set, and a
// listener on the mDNS group in the peer namespace.
class MdnsGroupNet : public ResponderNet {
protected:
    void SetUp() override
    {
        ResponderNet::SetUp();
        if (HasFatalFailure())
            return;
        _httpsp = 8443;
        _httpp = 80;
        listener = peerListener("224.0.0.251", 5353);
        ASSERT_GE(listener, 0);
    }
    void TearDown() override
    {
        if (listener >= 0)
            close(listener);
        ResponderNet::TearDown();
        _httpsp = -1;
        _httpp = -1;
    }

    int listener = -1;
};

// An SLP service request (version 1, English) for predicate.
inline std::vector<uint8_t> slpRequest(const std::string& predicate, uint16_t xid = 0x1234)
{
    std::vector<uint8_t> m = {1, 1, 0, 0, 0, 0, 'e', 'n', 0, 3, uint8_t(xid >> 8), uint8_t(xid),
                              0, 0};
    m.push_back(uint8_t(predicate.size() >> 8));
    m.push_back(uint8_t(predicate.size()));
    m.insert(m.end(), predicate.begin(), predicate.end());
    m[3] = uint8_t(m.size());
    return m;
}
}  // namespace
