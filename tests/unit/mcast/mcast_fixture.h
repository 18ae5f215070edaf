// The echo responder and the namespace fixture of the multicast tests.
#pragma once
#include "mcast_task.h"
#include "connection.h"
#include "iface.h"
#include "iobuffer.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "sock_harness.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace th;

namespace {
// The group addresses passed to Echo's base constructor. The slp variant gives all four; the other
// variant gives only the IPv6 and IPv4 groups and nullptr for the remaining two.
const IpAddr kSlpV6("ff05::116");
const IpAddr kSlpV4(224, 0, 1, 22);
const IpAddr kAllHosts(224, 0, 0, 1);
const IpAddr kSlp4(224, 0, 2, 3);
const IpAddr kMdnsV6("ff02::fb");
const IpAddr kMdnsV4(224, 0, 0, 251);
// The port the responder listens on and that exchange sends to.
constexpr int kPort = 4270;

// Polls every 10 ms until pred holds or ms has passed. It checks once more after the deadline, so
// a condition that became true during the last sleep still counts.
bool waitUntil(const std::function<bool()>& pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// What the echo responder saw, kept outside the task (it deletes itself).
struct Seen {
    // Guards the containers and maxDepth. The flags and counters are atomics and are read without
    // it.
    std::mutex m;
    // Filled from Echo::find, so (-1,-1) stands for a connection that is null or not in the table.
    std::vector<std::pair<int, int>> from, via;  // (row, slot)
    // Each receive's return value, including failures such as -1 for an oversized datagram.
    std::vector<int> results;
    std::vector<unsigned> nestedResults;  // msgHdlr results while a rebuild ran
    int maxDepth = 0;
    std::atomic<bool> opened{false};
    std::atomic<bool> openOk{false};
    // Counts outermost messages after which the base class had set reopened, so one rebuild counts
    // once however many messages it served.
    std::atomic<int> reopenedSeen{0};
    // Socket layout after opening and after each message: (row, slot) open.
    std::set<std::pair<int, int>> layout;
    // Sockets still carrying the mark given right after opening.
    std::set<std::pair<int, int>> marked;
    std::atomic<int> layouts{0};
    // A datagram "wait..." is held this long before its echo, in a task
    // wait that serves messages; the layout is taken again after it, and
    // the sockets still marked are kept apart.
    int64_t holdTicks = 50;
    // holding is set before the sleep and held after the following snapshot, so a test seeing held
    // can read markedAfterHold.
    std::atomic<bool> holding{false};
    std::atomic<bool> held{false};
    std::set<std::pair<int, int>> markedAfterHold;
};

// The test responder: echoes every datagram through replyVia.
class Echo : public MCastTask {
public:
    // The slp flag picks both the group addresses and whether the third and fourth groups exist.
    Echo(Seen* seen, bool slp)
        : MCastTask("Echo", kPort, slp ? &kSlpV6 : &kMdnsV6, slp ? &kSlpV4 : &kMdnsV4,
                    slp ? &kAllHosts : nullptr, slp ? &kSlp4 : nullptr),
          seen_(seen)
    {
    }
    void run() override
    {
        seen_->openOk = openSockets(&eth0, true);
        // A socket made anew loses this mark.
        int prio = 6;
        // Every socket open at this point gets priority 6. snapshot then tells sockets made later
        // apart from these, because new sockets don't carry the mark.
        for (auto& row : sockets)
            for (Connection* c : row)
                if (c && c->fd > 0)
                    setsockopt(c->fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
        snapshot();
        seen_->opened = true;
        ioBuffer buf;
        for (;;) {
            Connection *from, *via;
            // The result is recorded before any echo, so failed receives show up in results too.
            int n = receive(buf, 0, from, via);
            {
                std::lock_guard<std::mutex> l(seen_->m);
                seen_->results.push_back(n);
                seen_->from.push_back(find(from));
                seen_->via.push_back(find(via));
            }
            if (n >= 4 && std::memcmp(buf.data, "wait", 4) == 0) {
                seen_->holding = true;
                taskSleep(seen_->holdTicks);
                snapshot();
                {
                    std::lock_guard<std::mutex> l(seen_->m);
                    seen_->markedAfterHold = seen_->marked;
                }
                seen_->held = true;
            }
            // The reply goes out through via, aimed at the sender's peer address, and only when
            // data arrived.
            if (n > 0 && via) {
                via->peer = from->peer;
                via->sendDatagram(buf.data, n, true);
            }
        }
    }
    // The base handler can serve further messages while it rebuilds, which re-enters this method.
    // depth_ tells nested calls from the outermost one. Only the outermost call clears reopened
    // and takes a snapshot.
    unsigned msgHdlr(PipeMsg* msg) override
    {
        int d = ++depth_;
        {
            std::lock_guard<std::mutex> l(seen_->m);
            seen_->maxDepth = std::max(seen_->maxDepth, d);
        }
        unsigned r = MCastTask::msgHdlr(msg);
        if (d > 1) {
            std::lock_guard<std::mutex> l(seen_->m);
            seen_->nestedResults.push_back(r);
        }
        --depth_;
        if (d == 1) {
            // The layout first: a test that sees the count reads the
            // layout of that rebuild.
            const bool rebuilt = reopened != 0;
            reopened = 0;
            snapshot();
            if (rebuilt)
                ++seen_->reopenedSeen;
        }
        return r;
    }

private:
    // A linear search over the socket table. Null or unknown connections give (-1,-1).
    std::pair<int, int> find(Connection* c)
    {
        for (int r = 0; r < kRows; ++r)
            for (int s = 0; s < kSlots; ++s)
                if (c && sockets[r][s] == c)
                    return {r, s};
        return {-1, -1};
    }
    // Rebuilds layout and marked under the lock before incrementing layouts. A test that sees the
    // count rise therefore reads the matching layout. If getsockopt fails, prio stays 0 and the
    // socket is not marked.
    void snapshot()
    {
        std::lock_guard<std::mutex> l(seen_->m);
        seen_->layout.clear();
        seen_->marked.clear();
        for (int r = 0; r < kRows; ++r)
            for (int s = 0; s < kSlots; ++s)
                if (sockets[r][s] && sockets[r][s]->fd > 0) {
                    seen_->layout.insert({r, s});
                    int prio = 0;
                    socklen_t len = sizeof prio;
                    getsockopt(sockets[r][s]->fd, SOL_SOCKET, SO_PRIORITY, &prio, &len);
                    if (prio == 6)
                        seen_->marked.insert({r, s});
                }
        ++seen_->layouts;
    }
    Seen* seen_;
    int depth_ = 0;
};

using Layout = std::set<std::pair<int, int>>;

class McastResponder : public ::testing::Test {
protected:
    void SetUp() override
    {
        eth0.name = ethFace;
        // eth0 is global, so a socket opened by an earlier test is reused.
        ASSERT_TRUE(eth0.fd >= 0 || eth0.openSocket());
        pif = &eth0;
        ASSERT_TRUE(net.up());
        // VLAN 3 carries IPv4, VLAN 5 IPv6 (and an IPv4 address, which the
        // group joins wait for).
        ASSERT_TRUE(vlan(3, "198.18.3.2/24", "198.18.3.1/24"));
        ASSERT_TRUE(vlan(5, "198.18.5.2/24", "198.18.5.1/24"));
        // nodad makes the IPv6 address usable at once, without waiting for duplicate address
        // detection.
        ASSERT_EQ(sh("ip -6 addr add 2001:db8:5::2/64 dev eth0.5 nodad"), 0);
        // Row 1: VLAN 3 (IPv4), row 2: VLAN 5 (IPv6), row 3 on without address.
        setRow(1, true, 3, "198.18.3.2");
        setRow(2, true, 5, "2001:db8:5::2");
        // Row 3 is on but has no address, and no eth0.9 device is made for it.
        setRow(3, true, 9, "0.0.0.0");
        paramSet(pk::ipv6, "on");
        paramSet(pk::ipvlan_mgmt, "off");
    }
    // Asks the task to finish, waits up to 5 s for all tasks to end, and then removes the VLAN
    // devices.
    void TearDown() override
    {
        if (id_ > 0)
            Task::postById(id_, &pmFIN);
        waitUntil([] { return Task::tasksAlive.load() == 0; }, 5000);
        for (int v : {3, 5})
            sh("ip link del eth0." + std::to_string(v) + " 2>/dev/null");
    }
    bool vlan(int id, const std::string& here, const std::string& there)
    {
        std::string dev = "eth0." + std::to_string(id), peer = "peer" + std::to_string(id);
        // Each command runs only if the previous one succeeded. Any failure returns false.
        return sh("ip link add " + dev + " type veth peer name " + peer + " netns " + net.name()) == 0 &&
               sh("ip addr add " + here + " dev " + dev) == 0 && sh("ip link set " + dev + " up") == 0 &&
               net.ip("addr add " + there + " dev " + peer) == 0 && net.ip("link set " + peer + " up") == 0;
    }
    static void setRow(int r, bool on, int id, const char* addr)
    {
        paramSet(pk::ipvlan_on_, r, on ? "on" : "off");
        paramSet(pk::ipvlan_id_, r, std::to_string(id).c_str());
        paramSet(pk::ipvlan_pfxlen_, r, "24");
        paramSet(pk::ipvlan_addr_, r, addr);
    }
    // If the task fails to start, it is deleted here; otherwise it deletes itself. The 30 s wait
    // covers group joins that wait for an address.
    bool start(bool slp)
    {
        Echo* e = new Echo(&seen, slp);
        id_ = e->start(0x8000);
        if (id_ < 0) {
            delete e;
            return false;
        }
        return waitUntil([&] { return seen.opened.load(); }, 30000);
    }
    Layout layout()
    {
        std::lock_guard<std::mutex> l(seen.m);
        return seen.layout;
    }
    // Sends from the peer namespace (source src, out of src's device) and
    // waits for the echo; the echo's source address, "" when none came.
    std::string exchange(const char* src, const char* dst, int size = 5)
    {
        // The socket lives in the peer namespace. Binding to src and setting IP_MULTICAST_IF to it
        // makes group datagrams leave through src's device.
        int s = net.socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0)
            return "";
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, src, &me.sin_addr);
        in_addr ifAddr = me.sin_addr;
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr);
        bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, dst, &to.sin_addr);
        std::string data(size_t(size), 'x');
        sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p = {s, POLLIN, 0};
        std::string from;
        // Waits up to 2 s for the echo. With no echo, from stays empty.
        if (poll(&p, 1, 2000) == 1) {
            char buf[64];
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            if (recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len) > 0) {
                char t[32];
                inet_ntop(AF_INET, &peer.sin_addr, t, sizeof t);
                from = t;
            }
        }
        close(s);
        return from;
    }
    std::pair<int, int> lastFrom()
    {
        std::lock_guard<std::mutex> l(seen.m);
        // -9 marks "nothing received" and is distinct from find's -1.
        return seen.from.empty() ? std::make_pair(-9, -9) : seen.from.back();
    }
    std::pair<int, int> lastVia()
    {
        std::lock_guard<std::mutex> l(seen.m);
        return seen.via.empty() ? std::make_pair(-9, -9) : seen.via.back();
    }
    PeerNet net;
    Seen seen;
    // 0 means no task yet. TearDown posts FIN only for a positive id.
    int id_ = 0;
};
}  // namespace
