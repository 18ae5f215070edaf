// Reloads while the discovery responders wait for and read datagrams: the
// peer's queries and a stream of reload messages for a few seconds, as when
// an administrator saves network settings while browsers look for the
// appliance. Each reload rebuilds the responder's sockets; none may go
// while the responder reads or answers through it, and the responder still
// answers afterwards.
#include "bonjour.h"
#include "dns_codec.h"
#include "responder_fixture.h"
#include "service_ports.h"
#include "slp.h"

#include <sys/ioctl.h>

#include <atomic>
#include <thread>

using namespace dns;

namespace {
constexpr int kStormMs = 3000;
constexpr int kReloadGapUs = 20000;
constexpr int kMostQueued = 4;  // reloads in the task's pipe

// The peer's traffic and the reloads, each from a thread of its own, until
// the storm ends. Reloads come at a steady rate, at times that have nothing
// to do with what the task is doing (a few queued at most when its
// rebuilds fall behind: no backlog to work through afterwards).
class Storm {
public:
    Storm(Task* task, std::function<void()> traffic)
        : taskId_(task->id()), pipe_(task->pipeFd()), traffic_(std::move(traffic))
    {
    }
    // Runs both for ms; the number of reloads posted.
    int run(int ms)
    {
        std::atomic<bool> stop{false};
        std::atomic<int> reloads{0};
        std::thread peer([&] {
            while (!stop)
                traffic_();
        });
        std::thread reloader([&] {
            while (!stop) {
                int queued = 0;
                if (ioctl(pipe_, FIONREAD, &queued) == 0 &&
                    queued < kMostQueued * int(sizeof(PipeMsg))) {
                    if (Task::postById(taskId_, &pmReload) == 0)
                        ++reloads;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(kReloadGapUs));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        stop = true;
        peer.join();
        reloader.join();
        return reloads;
    }

private:
    int taskId_;
    int pipe_;
    std::function<void()> traffic_;
};

// The datagrams s receives within ms. Unlike collect() it leaves the
// senders' addresses alone: IpAddr::text's ring of texts is shared with
// the responder's thread.
std::vector<std::vector<uint8_t>> replies(int s, int ms)
{
    std::vector<std::vector<uint8_t>> got;
    const int64_t end = nowMs() + ms;
    for (int64_t left = ms; left > 0; left = end - nowMs()) {
        pollfd p = {s, POLLIN, 0};
        uint8_t buf[9000];
        ssize_t n;
        if (poll(&p, 1, int(left)) != 1 || (n = recv(s, buf, sizeof buf, 0)) < 0)
            break;
        got.emplace_back(buf, buf + n);
    }
    return got;
}

class MdnsResponderReloadDuringWait : public MdnsGroupNet {
protected:
    // Its announcement (a response) on the group; nothing else sends there yet.
    bool announced()
    {
        const int64_t end = nowMs() + 5000;
        while (nowMs() < end)
            for (const std::vector<uint8_t>& d : replies(listener, 100))
                if (decode(d).flags & 0x8000)
                    return true;
        return false;
    }
    // A legacy query for the host's address, answered within ms.
    bool answersLegacy(int ms)
    {
        int s = peerSocket(kPeer4, 53000);
        if (s < 0)
            return false;
        Query q(0x0100, 0x2323);
        q.question(kHostName, kDnsA);
        sendTo(s, kAppliance4, 5353, q.bytes());
        bool answered = false;
        for (const std::vector<uint8_t>& d : replies(s, ms))
            answered |= decode(d).id == 0x2323;
        close(s);
        return answered;
    }
    static constexpr const char* kHostName = "DS20.local";
};

// Multicast queries (answered after a delay or at once) and legacy ones
// (answered by unicast) at the group and at the unicast address.
TEST_F(MdnsResponderReloadDuringWait, QueriesAndReloadsLeaveItAnswering)
{
    Bonjour* b = new Bonjour(&eth0);
    ASSERT_TRUE(start(b));
    const int id = ids_.back();
    ASSERT_TRUE(announced());
    int mdns = peerSocket(kPeer4, 5353), legacy = peerSocket(kPeer4, 53000);
    ASSERT_GE(mdns, 0);
    ASSERT_GE(legacy, 0);
    int sent = 0;
    Storm storm(b, [&] {
        Query ptr;
        ptr.question("_http._tcp.local", kDnsPtr);
        Query host(0x0100, uint16_t(sent));
        host.question(kHostName, kDnsA)
            .question("USB Device Server 20@DS20._https._tcp.local", kDnsSrv);
        sendTo(mdns, "224.0.0.251", 5353, ptr.bytes());
        sendTo(mdns, "224.0.0.251", 5353, host.bytes());
        sendTo(legacy, "224.0.0.251", 5353, host.bytes());
        sendTo(legacy, kAppliance4, 5353, host.bytes());
        ++sent;
        // The answers are not read: a full receive queue only drops them.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    });
    const int reloads = storm.run(kStormMs);
    close(mdns);
    close(legacy);
    EXPECT_GT(reloads, 20);
    EXPECT_GT(sent, 100);
    // Still the one responder, and it answers.
    EXPECT_EQ(Bonjour::bonTid.load(), id);
    EXPECT_TRUE(waitUntil([&] { return answersLegacy(300); }, 10000));
}


class SlpResponderReloadDuringWait : public ResponderNet {
protected:
    // A request to dst answered within ms.
    bool answers(const std::string& dst, int ms)
    {
        int s = peerSocket(kPeer4);
        if (s < 0)
            return false;
        sendTo(s, dst, 427, slpRequest("service:x-vyrps://", 0x4242));
        bool answered = false;
        for (const std::vector<uint8_t>& d : replies(s, ms))
            answered |= d.size() > 12 && (d[10] << 8 | d[11]) == 0x4242;
        close(s);
        return answered;
    }
};

// Requests on the groups (answered through the unicast socket) and on the
// unicast address.
TEST_F(SlpResponderReloadDuringWait, RequestsAndReloadsLeaveItAnswering)
{
    SLP* slp = new SLP(&eth0);
    ASSERT_TRUE(start(slp));
    ASSERT_TRUE(waitUntil([&] { return answers("224.0.1.22", 200); }, 10000));
    int s = peerSocket(kPeer4);
    ASSERT_GE(s, 0);
    int sent = 0;
    Storm storm(slp, [&] {
        const std::vector<uint8_t> req = slpRequest("service:x-vyrps://", uint16_t(sent));
        for (const char* dst : {"224.0.1.22", "224.0.0.1", "224.0.2.3", kAppliance4})
            sendTo(s, dst, 427, req);
        ++sent;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    });
    const int reloads = storm.run(kStormMs);
    close(s);
    EXPECT_GT(reloads, 20);
    EXPECT_GT(sent, 100);
    EXPECT_TRUE(waitUntil([&] { return answers(kAppliance4, 300); }, 10000));
    EXPECT_TRUE(waitUntil([&] { return answers("224.0.1.22", 300); }, 10000));
}
}  // namespace
