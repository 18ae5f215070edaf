// The mDNS responder task in a namespace: probing and announcing on the
// wire, answers to multicast and legacy queries, conflicts, the goodbye,
// and what it must not answer.
#include "bonjour.h"
#include "dns_codec.h"
#include "lazy_hup_watcher.h"
#include "mdns_start.h"
#include "net_services.h"
#include "responder_fixture.h"
#include "service_ports.h"

#include <atomic>

using namespace dns;

namespace {
const std::string kHost = "DS20.local";

class MdnsResponder : public MdnsGroupNet {
protected:
    // Starts the responder and waits for its announcement.
    std::vector<Datagram> startAndAnnounce()
    {
        Bonjour* b = new Bonjour(&eth0);
        EXPECT_TRUE(start(b));
        std::vector<Datagram> all;
        const int64_t end = nowMs() + 5000;
        while (nowMs() < end) {
            auto got = collect(listener, 100);
            all.insert(all.end(), got.begin(), got.end());
            for (const Datagram& d : got)
                if (decode(d.bytes).flags & 0x8000)
                    return all;
        }
        return all;
    }
    std::vector<Datagram> query(const std::string& dst, int srcPort, const Query& q, int ms = 400)
    {
        const bool v6 = dst.find(':') != std::string::npos;
        int s = peerSocket(v6 ? kPeer6 : kPeer4, srcPort);
        if (s < 0)
            return {};
        sendTo(s, dst, 5353, q.bytes(), peerIndex_);
        auto got = collect(s, ms);
        close(s);
        return got;
    }
};

TEST_F(MdnsResponder, ProbesThreeTimesThenAnnounces)
{
    const auto seen = startAndAnnounce();
    std::vector<int64_t> hostProbes;
    int serviceProbes = 0;
    const Datagram* announce = nullptr;
    for (const Datagram& d : seen) {
        const Msg m = decode(d.bytes);
        if (m.flags & 0x8000) {
            announce = &d;
        } else if (m.find(0, kDnsAny, kHost)) {
            hostProbes.push_back(d.atMs);
        } else if (m.find(0, kDnsAny, "USB Device Server 20@DS20._https._tcp.local")) {
            ++serviceProbes;
        }
    }
    ASSERT_EQ(hostProbes.size(), 3u);
    EXPECT_EQ(serviceProbes, 3);
    ASSERT_TRUE(announce);
    for (size_t i = 1; i < hostProbes.size(); ++i) {
        // 250 ms apart: never much sooner; later only as far as a busy
        // machine delays the responder's wake-up.
        EXPECT_GE(hostProbes[i] - hostProbes[i - 1], 200);
        EXPECT_LE(hostProbes[i] - hostProbes[i - 1], 1000);
    }
    EXPECT_GE(announce->atMs - hostProbes.back(), 200);
    const Msg a = decode(announce->bytes);
    EXPECT_EQ(announce->from, kAppliance4);
    EXPECT_EQ(a.find(1, kDnsSrv, "USB Device Server 20@DS20._https._tcp.local")->port, 8443);
    EXPECT_EQ(a.find(1, kDnsSrv, "USB Device Server 20@DS20._https._tcp.local")->cls, 0x8001);
    EXPECT_EQ(a.find(1, kDnsA, kHost)->rdata, (std::vector<uint8_t>{198, 18, 0, 2}));
    EXPECT_EQ(bonjourInstanceName(), "USB Device Server 20@DS20");
}

TEST_F(MdnsResponder, LegacyQueryGetsAUnicastAnswerWithItsId)
{
    startAndAnnounce();
    struct Case {
        const char* dst;
    } cases[] = {{kAppliance4}, {"224.0.0.251"}};
    for (const Case& c : cases) {
        Query q(0x0100, 0x5151);
        q.question(kHost, kDnsA);
        auto got = query(c.dst, 53000, q);
        ASSERT_EQ(got.size(), 1u) << c.dst;
        EXPECT_EQ(got[0].from, kAppliance4);
        const Msg m = decode(got[0].bytes);
        EXPECT_EQ(m.id, 0x5151);
        ASSERT_TRUE(m.find(0, kDnsA, kHost));
        ASSERT_TRUE(m.find(1, kDnsA, kHost));
        EXPECT_EQ(m.find(1, kDnsA, kHost)->cls, 1);
    }
}

TEST_F(MdnsResponder, PtrQueryIsAnsweredAfterADelay)
{
    startAndAnnounce();
    collect(listener, 200);
    int s = peerSocket(kPeer4, 5353);
    ASSERT_GE(s, 0);
    Query q;
    q.question("_http._tcp.local", kDnsPtr);
    const int64_t sent = nowMs();
    sendTo(s, "224.0.0.251", 5353, q.bytes());
    close(s);
    std::vector<Datagram> answers;
    for (const Datagram& d : collect(listener, 1500))
        if (d.from == kAppliance4)
            answers.push_back(d);
    ASSERT_EQ(answers.size(), 1u);
    // 20-120 ms: never sooner; later only as far as a busy machine delays
    // the responder's wake-up.
    EXPECT_GE(answers[0].atMs - sent, 20);
    EXPECT_LE(answers[0].atMs - sent, 1000);
    const Msg m = decode(answers[0].bytes);
    EXPECT_EQ(m.find(1, kDnsPtr, "_http._tcp.local")->target,
              "USB Device Server 20@DS20._http._tcp.local");
    EXPECT_TRUE(m.find(3, kDnsSrv));
}

TEST_F(MdnsResponder, ResponsesAndOffLinkSourcesAreNotAnswered)
{
    startAndAnnounce();
    // A response (QR set) with a question in it.
    Query response(0x8400);
    response.question(kHost, kDnsA);
    EXPECT_TRUE(query(kAppliance4, 53000, response).empty());
    // A legacy query from an address outside the appliance's subnet, which
    // it could reach through the peer: answering would make it a reflector.
    ASSERT_EQ(net.ip("addr add 198.19.200.9/32 dev peer0"), 0);
    ASSERT_EQ(sh("ip route add 198.19.200.0/24 via 198.18.0.1"), 0);
    int s = peerSocket("198.19.200.9", 53000);
    ASSERT_GE(s, 0);
    Query q(0, 0x7777);
    q.question(kHost, kDnsA);
    sendTo(s, kAppliance4, 5353, q.bytes());
    EXPECT_TRUE(collect(s, 400).empty());
    close(s);
}

TEST_F(MdnsResponder, LostServiceConflictRenamesTheInstance)
{
    paramSet(pk::bonjour_name, "Office");
    startAndAnnounce();
    ASSERT_EQ(bonjourInstanceName(), "Office (2)");
    int s = peerSocket(kPeer4, 5353);
    Query claim(0x8400);
    claim.record(1, "Office (2)._http._tcp.local", kDnsSrv, 120, Query::srv(9999, "other.local"));
    sendTo(s, "224.0.0.251", 5353, claim.bytes());
    close(s);
    EXPECT_TRUE(waitUntil([] { return bonjourInstanceName() == "Office (3)"; }, 2000));
    // The new name is probed and announced.
    bool announced = false;
    const int64_t end = nowMs() + 3000;
    while (!announced && nowMs() < end)
        for (const Datagram& d : collect(listener, 100)) {
            const Msg m = decode(d.bytes);
            announced |= (m.flags & 0x8000) && m.find(1, kDnsSrv, "Office (3)._http._tcp.local");
        }
    EXPECT_TRUE(announced);
}

// Until it announced them, the names it probes are not given out: a
// browser's query and a legacy query during the probes get nothing.
TEST_F(MdnsResponder, NamesBeingProbedAreNotGivenOut)
{
    paramSet(pk::bonjour_name, "Office");
    ASSERT_TRUE(start(new Bonjour(&eth0)));
    bool probing = false;
    int64_t end = nowMs() + 5000;
    while (!probing && nowMs() < end)
        for (const Datagram& d : collect(listener, 20))
            probing |= d.from == kAppliance4 && decode(d.bytes).find(0, kDnsAny, kHost);
    ASSERT_TRUE(probing);
    int s = peerSocket(kPeer4, 5353);
    Query browse;
    browse.question("_http._tcp.local", kDnsPtr)
        .question(kHost, kDnsA)
        .question("Office (2)._http._tcp.local", kDnsSrv);
    sendTo(s, "224.0.0.251", 5353, browse.bytes());
    close(s);
    int legacy = peerSocket(kPeer4, 53000);
    ASSERT_GE(legacy, 0);
    Query lookup(0, 0x5151);
    lookup.question(kHost, kDnsA);
    sendTo(legacy, kAppliance4, 5353, lookup.bytes());
    // The first response it sends is the announcement.
    const Datagram* first = nullptr;
    std::vector<Datagram> seen;
    end = nowMs() + 5000;
    while (!first && nowMs() < end) {
        for (const Datagram& d : collect(listener, 50))
            seen.push_back(d);
        for (const Datagram& d : seen)
            if (!first && d.from == kAppliance4 && (decode(d.bytes).flags & 0x8000))
                first = &d;
    }
    ASSERT_TRUE(first);
    const Msg m = decode(first->bytes);
    EXPECT_EQ(m.count(1, kDnsSrv), 2);
    EXPECT_EQ(m.count(1, kDnsTxt), 2);
    EXPECT_EQ(m.count(3, kDnsSrv), 0);
    EXPECT_TRUE(collect(legacy, 100).empty());
    // Once announced, the same legacy query is answered.
    sendTo(legacy, kAppliance4, 5353, lookup.bytes());
    EXPECT_EQ(collect(legacy, 1000).size(), 1u);
    close(legacy);
}

// A responder whose task a test can hold in its receive, as a slow
// processor does: datagrams queue up meanwhile.
class HeldBonjour : public Bonjour {
public:
    using Bonjour::Bonjour;
    // Held when this message comes while the announcement is next.
    static constexpr uint32_t kHold = 0x40000000;
    unsigned msgHdlr(PipeMsg* m) override
    {
        if (!(m->flags & kHold))
            return Bonjour::msgHdlr(m);
        if (engine.probeState == 3 && !heldOnce_) {
            heldOnce_ = true;
            held = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};

private:
    bool heldOnce_ = false;
};

// Another host defended the name in time, but the responder was late to
// read it, behind a few queries: it still counts before the announcement.
TEST_F(MdnsResponder, ADefenceReadLateCountsBeforeTheAnnouncement)
{
    paramSet(pk::bonjour_name, "Office");
    HeldBonjour* b = new HeldBonjour(&eth0);
    ASSERT_TRUE(start(b));
    const int id = ids_.back();
    struct Release {
        HeldBonjour* b;
        ~Release() { b->release = true; }
    } release{b};
    int64_t end = nowMs() + 5000;
    while (!b->held && nowMs() < end) {
        PipeMsg hold = {0, HeldBonjour::kHold, 0, 0};
        Task::postById(id, &hold);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(b->held);
    int s = peerSocket(kPeer4, 5353);
    for (int i = 0; i < 3; ++i)
        sendTo(s, "224.0.0.251", 5353, Query().question("_http._tcp.local", kDnsPtr).bytes());
    Query defence(0x8400);
    defence.record(1, "Office (2)._http._tcp.local", kDnsSrv, 120, Query::srv(8080, "peer.local"));
    sendTo(s, "224.0.0.251", 5353, defence.bytes());
    close(s);
    // Held well past the time of the announcement.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    b->release = true;
    std::string announced;
    end = nowMs() + 5000;
    while (announced.empty() && nowMs() < end)
        for (const Datagram& d : collect(listener, 50)) {
            const Msg m = decode(d.bytes);
            if (d.from == kAppliance4 && (m.flags & 0x8000) && announced.empty())
                for (const Rec& r : m.recs)
                    if (r.type == kDnsSrv && r.section == 1)
                        announced = r.name;
        }
    EXPECT_EQ(announced.substr(0, 11), "Office (3).") << announced;
    EXPECT_EQ(bonjourInstanceName(), "Office (3)");
}

TEST_F(MdnsResponder, NoSelfConflictWithAVlanAddress)
{
    ASSERT_TRUE(vlan(1, 3, "198.18.3.2", "198.18.3.1"));
    paramSet(pk::bonjour_name, "Office");
    startAndAnnounce();
    // Queries on both links make it answer on both; its own multicasts
    // must not count as another host's records.
    for (int i = 0; i < 10; ++i) {
        int s = peerSocket(i % 2 ? "198.18.3.1" : kPeer4, 5353);
        Query q;
        q.question(kHost, kDnsA).question("Office (2)._http._tcp.local", kDnsSrv);
        sendTo(s, "224.0.0.251", 5353, q.bytes());
        close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(bonjourInstanceName(), "Office (2)");
}

TEST_F(MdnsResponder, GoodbyeWhenItEndsAndOnlyOneRuns)
{
    startAndAnnounce();
    const int first = Bonjour::bonTid.load();
    EXPECT_GE(first, 0);
    // A second responder ends at once.
    Bonjour* second = new Bonjour(&eth0);
    const int secondId = second->start(0x8000);
    ASSERT_GE(secondId, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Bonjour::bonTid.load(), first);
    collect(listener, 100);
    Task::postById(first, &pmFIN);
    ASSERT_TRUE(waitUntil([] { return Bonjour::bonTid.load() == -1; }, 3000));
    bool goodbye = false;
    for (const Datagram& d : collect(listener, 300)) {
        const Msg m = decode(d.bytes);
        if (m.count(1, kDnsPtr) == 2 && m.recs.size() == 2)
            goodbye = m.recs[0].ttl == 0 && m.recs[1].ttl == 0;
    }
    EXPECT_TRUE(goodbye);
}

// A reload (a commit that asks for a network restart) with a new name:
// the old instance says goodbye, the new one is probed and announced. A
// reload that changes nothing sends nothing.
TEST_F(MdnsResponder, ReloadWithANewNameProbesAndAnnouncesIt)
{
    paramSet(pk::bonjour_name, "Office");
    startAndAnnounce();
    collect(listener, 100);
    const int id = Bonjour::bonTid.load();
    Task::postById(id, &pmReload);
    for (const Datagram& d : collect(listener, 700))
        EXPECT_NE(d.from, kAppliance4);
    paramSet(pk::bonjour_name, "Lab");
    Task::postById(id, &pmReload);
    bool goodbye = false, announced = false;
    int probes = 0;
    const int64_t end = nowMs() + 5000;
    while (!announced && nowMs() < end)
        for (const Datagram& d : collect(listener, 50)) {
            if (d.from != kAppliance4)
                continue;
            const Msg m = decode(d.bytes);
            const Rec* old = m.find(1, kDnsPtr, "_http._tcp.local");
            if (old && old->ttl == 0 && old->target == "Office (2)._http._tcp.local")
                goodbye = probes == 0;
            if (m.find(0, kDnsAny, "Lab (2)._http._tcp.local"))
                ++probes;
            announced |= (m.flags & 0x8000) && m.find(1, kDnsSrv, "Lab (2)._http._tcp.local");
        }
    EXPECT_TRUE(goodbye);
    EXPECT_EQ(probes, 3);
    EXPECT_TRUE(announced);
    EXPECT_EQ(bonjourInstanceName(), "Lab (2)");
}

TEST_F(MdnsResponder, SwitchedOffAndReloadedItSaysGoodbye)
{
    startAndAnnounce();
    collect(listener, 100);
    paramSet(pk::bonjour, "off");
    Task::postById(Bonjour::bonTid.load(), &pmReload);
    ASSERT_TRUE(waitUntil([] { return Bonjour::bonTid.load() == -1; }, 5000));
    bool goodbye = false;
    for (const Datagram& d : collect(listener, 300))
        goodbye |= decode(d.bytes).count(1, kDnsPtr) == 2 && decode(d.bytes).recs[0].ttl == 0;
    EXPECT_TRUE(goodbye);
}
}  // namespace

namespace {
// The reload watcher runs the responder record's reload part: a reload
// that finds `bonjour` switched on starts it, once.
TEST_F(MdnsResponder, ReloadWatcherStartsItWhenSwitchedOn)
{
    paramSet(pk::bonjour, "off");
    LazyHUPwatcher* w = new LazyHUPwatcher;
    w->periodMs = 100;
    static const ServiceList services = {&mdnsService()};
    // Started as the start-up starts it: with `bonjour` off, no responder.
    ASSERT_TRUE(startService(mdnsService()));
    EXPECT_EQ(Bonjour::bonTid.load(), -1);
    w->services = &services;
    ASSERT_TRUE(start(w));
    Task::postById(w->id(), &pmDoHUp);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(Bonjour::bonTid.load(), -1);
    paramSet(pk::bonjour, "on");
    Task::postById(w->id(), &pmDoHUp);
    ASSERT_TRUE(waitUntil([] { return Bonjour::bonTid.load() >= 0; }, 3000));
    const int first = Bonjour::bonTid.load();
    ids_.push_back(first);
    Task::postById(w->id(), &pmDoHUp);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(Bonjour::bonTid.load(), first);
    // It probes and announces like one the start-up made.
    bool announced = false;
    const int64_t end = nowMs() + 3000;
    while (!announced && nowMs() < end)
        for (const Datagram& d : collect(listener, 100))
            announced |= (decode(d.bytes).flags & 0x8000) != 0;
    EXPECT_TRUE(announced);
}
}  // namespace

namespace {
TEST_F(MdnsResponder, AnnouncesItsIpv6AddressOnTheIpv6Group)
{
    const int v6 = peerListener("ff02::fb", 5353);
    ASSERT_GE(v6, 0);
    startAndAnnounce();
    const std::vector<uint8_t> want = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    bool aaaa = false;
    for (const Datagram& d : collect(v6, 1000)) {
        const Msg m = decode(d.bytes);
        const Rec* r = m.find(1, kDnsAaaa, kHost);
        aaaa |= r && r->rdata == want && r->cls == 0x8001 && d.from == kAppliance6;
    }
    close(v6);
    EXPECT_TRUE(aaaa);
}
}  // namespace
