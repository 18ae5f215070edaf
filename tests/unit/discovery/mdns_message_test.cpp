// The mDNS records as bytes: the message kinds the responder builds, what a
// received query marks for answering, known answers, conflicts, and the
// reader's bounds.
#include "dns_codec.h"
#include "mdns_message.h"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dns;

namespace {
const std::string kHost = "NQ123456.local";
const std::string kHttps = "Office (2)._https._tcp.local";
const std::string kHttp = "Office (2)._http._tcp.local";

class MdnsMessage : public ::testing::Test {
protected:
    void SetUp() override
    {
        e.hostLabel = "NQ123456";
        e.instance = "Office (2)";
        e.rows[0].port = 8443;
        e.ipAddr = IpAddr(198, 18, 0, 2);
        e.ownAddr = e.ipAddr;
        e.probeState = 4;
        e.rename = [this] { ++renames; };
    }
    MdnsEngine::Result feed(const Query& q, int64_t now = 1000)
    {
        return e.parse(q.bytes().data(), q.bytes().size(), now);
    }
    Msg one(int kind, const Query* query = nullptr)
    {
        const std::vector<uint8_t> q = query ? query->bytes() : std::vector<uint8_t>{};
        auto msgs = e.build(kind, query ? q.data() : nullptr, q.size());
        EXPECT_EQ(msgs.size(), 1u);
        return msgs.empty() ? Msg{} : decode(msgs[0]);
    }
    MdnsEngine e;
    int renames = 0;
};

TEST_F(MdnsMessage, AnnouncementCarriesEveryRecordWithCacheFlush)
{
    const Msg m = one(kMdnsAnnounce);
    EXPECT_EQ(m.flags, 0x8400);
    EXPECT_EQ(m.id, 0);
    EXPECT_EQ(m.count(1, kDnsSrv), 2);
    EXPECT_EQ(m.count(1, kDnsPtr), 2);
    EXPECT_EQ(m.count(1, kDnsTxt), 2);
    EXPECT_EQ(m.count(1, kDnsA), 1);
    EXPECT_EQ(m.count(3, kDnsA), 0);
    const Rec* srv = m.find(1, kDnsSrv, kHttps);
    ASSERT_TRUE(srv);
    EXPECT_EQ(srv->port, 8443);
    EXPECT_EQ(srv->target, kHost);
    EXPECT_EQ(srv->cls, 0x8001);
    EXPECT_EQ(srv->ttl, 60u);
    EXPECT_EQ(m.find(1, kDnsSrv, kHttp)->port, 80);
    const Rec* ptr = m.find(1, kDnsPtr, "_https._tcp.local");
    ASSERT_TRUE(ptr);
    EXPECT_EQ(ptr->target, kHttps);
    EXPECT_EQ(ptr->cls, 1);
    EXPECT_EQ(ptr->ttl, 7200u);
    EXPECT_EQ(m.find(1, kDnsTxt, kHttp)->rdata, std::vector<uint8_t>{0});
    const Rec* a = m.find(1, kDnsA, kHost);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rdata, (std::vector<uint8_t>{198, 18, 0, 2}));
    EXPECT_EQ(a->cls, 0x8001);
}

TEST_F(MdnsMessage, AnnouncementOfAnIpv6AddressCarriesAaaa)
{
    e.ownAddr = IpAddr("2001:db8::2");
    const Msg m = one(kMdnsAnnounce);
    const Rec* aaaa = m.find(1, kDnsAaaa, kHost);
    ASSERT_TRUE(aaaa);
    EXPECT_EQ(aaaa->rdata.size(), 16u);
    EXPECT_EQ(aaaa->rdata[15], 2);
    EXPECT_EQ(m.count(1, kDnsA), 0);
}

TEST_F(MdnsMessage, ProbesAndGoodbye)
{
    Msg host = one(kMdnsHostProbe);
    EXPECT_EQ(host.flags, 0);
    ASSERT_TRUE(host.find(0, kDnsAny, kHost));
    EXPECT_EQ(host.find(0, kDnsAny, kHost)->cls, 1);
    ASSERT_TRUE(host.find(2, kDnsA, kHost));
    EXPECT_EQ(host.find(2, kDnsA, kHost)->cls, 1);

    Msg svc = one(kMdnsServiceProbe);
    EXPECT_EQ(svc.flags, 0);
    EXPECT_TRUE(svc.find(0, kDnsAny, kHttps));
    EXPECT_TRUE(svc.find(0, kDnsAny, kHttp));
    EXPECT_EQ(svc.count(2, kDnsSrv), 2);
    EXPECT_EQ(svc.find(2, kDnsSrv, kHttps)->cls, 1);

    Msg bye = one(kMdnsGoodbye);
    EXPECT_EQ(bye.count(1, kDnsPtr), 2);
    EXPECT_EQ(bye.recs.size(), 2u);
    for (const Rec& r : bye.recs)
        EXPECT_EQ(r.ttl, 0u);
}

TEST_F(MdnsMessage, ARowWithPortZeroIsLeftOut)
{
    e.rows[1].port = 0;
    const Msg m = one(kMdnsAnnounce);
    EXPECT_EQ(m.count(1, kDnsSrv), 1);
    EXPECT_FALSE(m.find(1, kDnsPtr, "_http._tcp.local"));
    // Nor is a question for it answered.
    feed(Query().question(kHttp, kDnsSrv));
    EXPECT_FALSE(e.anyPending());
}

TEST_F(MdnsMessage, QuestionsAndTheirAnswers)
{
    struct Case {
        const char* what;
        std::string name;
        uint16_t type;
        bool delayed;                                   // sets a due time for the delayed answer
        std::vector<std::pair<int, uint16_t>> records;  // (section, type) of the delayed answer
    } cases[] = {
        {"host A", kHost, kDnsA, false, {{1, kDnsA}}},
        {"host, any type", kHost, kDnsTxt, false, {{1, kDnsA}}},
        {"SRV: the address comes as additional",
         kHttps,
         kDnsSrv,
         false,
         {{1, kDnsSrv}, {3, kDnsA}}},
        {"TXT", kHttp, kDnsTxt, false, {{1, kDnsTxt}}},
        {"PTR of a service type: both rows, SRV TXT A additional",
         "_http._tcp.local",
         kDnsPtr,
         true,
         {{1, kDnsPtr},
          {1, kDnsPtr},
          {3, kDnsSrv},
          {3, kDnsSrv},
          {3, kDnsTxt},
          {3, kDnsTxt},
          {3, kDnsA}}},
        {"ANY of an instance", kHttps, kDnsAny, false, {{1, kDnsSrv}, {1, kDnsTxt}, {1, kDnsA}}},
        {"foreign name", "other.local", kDnsA, false, {}},
        {"unknown type", kHttps, 99, false, {}},
        {"upper case", "nq123456.LOCAL", kDnsA, false, {{1, kDnsA}}},
    };
    for (const Case& c : cases) {
        e.clearBits();
        e.answerDueAt = 0;
        const auto r = feed(Query().question(c.name, c.type), 1000);
        EXPECT_TRUE(r.answerable) << c.what;
        EXPECT_EQ(e.answerDueAt != 0, c.delayed) << c.what;
        if (c.delayed) {
            EXPECT_GE(e.answerDueAt, 1003) << c.what;
            EXPECT_LE(e.answerDueAt, 1012) << c.what;
        }
        auto msgs = e.build(kMdnsDelayed);
        std::vector<std::pair<int, uint16_t>> got;
        for (auto& m : msgs)
            for (const Rec& rec : decode(m).recs)
                got.push_back({rec.section, rec.type});
        std::sort(got.begin(), got.end());
        auto want = c.records;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.what;
        EXPECT_FALSE(e.anyPending()) << c.what;
    }
}

TEST_F(MdnsMessage, DelaysCycle)
{
    int64_t due[5];
    for (int64_t& d : due) {
        feed(Query().question("_https._tcp.local", kDnsPtr), 1000);
        d = e.answerDueAt - 1000;
    }
    EXPECT_EQ(std::vector<int64_t>(due, due + 5), (std::vector<int64_t>{3, 6, 9, 12, 3}));
}

TEST_F(MdnsMessage, ImmediateAnswerLeavesPtrForLater)
{
    feed(Query().question(kHttps, kDnsSrv).question("_https._tcp.local", kDnsPtr));
    // The PTR question marked both rows for the delayed answer; nothing is
    // immediate on them.
    EXPECT_TRUE(e.build(kMdnsImmediate).empty());
    e.clearBits();
    feed(Query().question(kHttps, kDnsSrv));
    e.rows[0].pending |= kMdnsPtr;
    const Msg m = one(kMdnsImmediate);
    EXPECT_EQ(m.count(1, kDnsSrv), 1);
    EXPECT_EQ(m.count(1, kDnsPtr), 0);
    EXPECT_EQ(e.rows[0].pending, kMdnsPtr);
}

// Until the names are announced they are not ours to give out: a browser
// that got them from us while another host defends them keeps both.
TEST_F(MdnsMessage, NothingIsAnsweredWhileProbing)
{
    const std::vector<uint8_t> lowerA = {198, 18, 0, 1};
    const Query ptr = Query().question("_http._tcp.local", kDnsPtr);
    struct Case {
        const char* what;
        int state;
        Query q;
        bool answered;
        bool delayed;  // a delayed answer falls due
    } cases[] = {
        {"PTR, first probe not sent yet", 0, ptr, false, false},
        {"host A between probes", 1, Query().question(kHost, kDnsA), false, false},
        {"SRV, legacy", 2, Query(0, 0x1234).question(kHttp, kDnsSrv), false, false},
        {"ANY, announcement due", 3, Query().question(kHttps, kDnsAny), false, false},
        {"PTR, probing again", -1, ptr, false, false},
        {"PTR, announced", 4, ptr, true, true},
        {"host A, announced", 4, Query().question(kHost, kDnsA), true, false},
        // The record after the question sends it back to probing.
        {"PTR, then a conflict that is not lost", 4,
         Query(ptr).record(1, kHost, kDnsA, 120, lowerA), false, false},
    };
    for (const Case& c : cases) {
        e.clearBits();
        e.answerDueAt = 0;
        e.probeState = c.state;
        const auto r = feed(c.q);
        EXPECT_TRUE(r.answerable) << c.what;
        EXPECT_EQ(e.anyPending(), c.answered) << c.what;
        EXPECT_EQ(e.answerDueAt != 0, c.delayed) << c.what;
        const std::vector<uint8_t> query = c.q.bytes();
        EXPECT_EQ(e.build(kMdnsLegacy, query.data(), query.size()).empty(), !c.answered) << c.what;
        EXPECT_EQ(e.build(kMdnsDelayed).empty(), !c.answered) << c.what;
    }
}

TEST_F(MdnsMessage, KnownAnswersSuppressOnlyAboveHalfTheTtl)
{
    struct Case {
        const char* what;
        std::string owner;
        uint16_t type;
        uint32_t ttl;
        std::vector<uint8_t> rdata;
        uint8_t bit;
        bool suppressed;
    } cases[] = {
        {"PTR 7000", "_https._tcp.local", kDnsPtr, 7000, Query::name(kHttps), kMdnsPtr, true},
        {"PTR 3000", "_https._tcp.local", kDnsPtr, 3000, Query::name(kHttps), kMdnsPtr, false},
        {"PTR to a foreign instance", "_https._tcp.local", kDnsPtr, 7000,
         Query::name("X._https._tcp.local"), kMdnsPtr, false},
        {"TXT 31", kHttps, kDnsTxt, 31, {0}, kMdnsTxt, true},
        {"TXT 30", kHttps, kDnsTxt, 30, {0}, kMdnsTxt, false},
        {"host A is never suppressed", kHost, kDnsA, 120, {198, 18, 0, 2}, kMdnsHost, false},
    };
    for (const Case& c : cases) {
        e.clearBits();
        Query q;
        q.question("_https._tcp.local", kDnsPtr).question(kHttps, kDnsTxt).question(kHost, kDnsA);
        q.record(1, c.owner, c.type, c.ttl, c.rdata);
        const auto r = feed(q);
        EXPECT_FALSE(r.conflict) << c.what;
        EXPECT_EQ((e.rows[0].pending & c.bit) == 0, c.suppressed) << c.what;
    }
}

TEST_F(MdnsMessage, LegacyAnswerEchoesIdAndQuestionWithoutCacheFlush)
{
    Query q(0x0100, 0xbeef);
    q.question(kHost, kDnsA);
    feed(q);
    const Msg m = one(kMdnsLegacy, &q);
    EXPECT_EQ(m.id, 0xbeef);
    EXPECT_EQ(m.flags, 0x8500);
    ASSERT_TRUE(m.find(0, kDnsA, kHost));
    const Rec* a = m.find(1, kDnsA, kHost);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cls, 1);
    // The multicast answer still follows.
    EXPECT_TRUE(e.anyPending());
}

// A unicast (legacy) query is answered like a conventional DNS server:
// its own questions repeated, and answers to those questions only, though
// a question for a service type marks both rows for the multicast answer.
class MdnsUnicastQuestion : public MdnsMessage {
protected:
    // The answer to query, fed first; its question section must read back
    // byte for byte.
    Msg answer(const std::vector<uint8_t>& query)
    {
        e.parse(query.data(), query.size(), 1000);
        auto msgs = e.build(kMdnsLegacy, query.data(), query.size());
        EXPECT_EQ(msgs.size(), 1u);
        if (msgs.empty())
            return {};
        const Msg m = decode(msgs[0]);
        const size_t questionsEnd = query.size();  // the queries here hold questions only
        EXPECT_GE(msgs[0].size(), questionsEnd);
        EXPECT_TRUE(std::equal(query.begin() + 4, query.begin() + 6, msgs[0].begin() + 4));
        EXPECT_TRUE(std::equal(query.begin() + 12, query.end(), msgs[0].begin() + 12));
        return m;
    }
    static std::vector<std::string> names(const Msg& m, int section)
    {
        std::vector<std::string> out;
        for (const Rec& r : m.recs)
            if (r.section == section)
                out.push_back(r.name + "/" + std::to_string(r.type));
        return out;
    }
};

TEST_F(MdnsUnicastQuestion, ServiceTypeQueryGetsItsOwnQuestionAndRecordsBack)
{
    const Msg m = answer(Query(0x0100, 0x1a2b).question("_https._tcp.local", kDnsPtr).bytes());
    EXPECT_EQ(m.id, 0x1a2b);
    EXPECT_EQ(names(m, 0), std::vector<std::string>{"_https._tcp.local/12"});
    EXPECT_EQ(names(m, 1), std::vector<std::string>{"_https._tcp.local/12"});
    EXPECT_EQ(m.find(1, kDnsPtr)->target, kHttps);
    EXPECT_EQ(names(m, 3),
              (std::vector<std::string>{kHttps + "/33", kHttps + "/16", kHost + "/1"}));
    // The multicast answer still covers both rows.
    EXPECT_TRUE(e.rows[0].pending & kMdnsPtr);
    EXPECT_TRUE(e.rows[1].pending & kMdnsPtr);
}

TEST_F(MdnsUnicastQuestion, EveryQuestionIsRepeatedAlsoForeignAndCompressedOnes)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> query;
        std::vector<std::string> answers;
    };
    // "_http" with a pointer to "_tcp.local" of the first question (offset 19).
    std::vector<uint8_t> compressed = Query().question("_https._tcp.local", kDnsPtr).bytes();
    compressed[5] = 2;
    const uint8_t second[] = {5, '_', 'h', 't', 't', 'p', 0xC0, 19, 0, 12, 0, 1};
    compressed.insert(compressed.end(), std::begin(second), std::end(second));
    const Case cases[] = {
        {"host and a foreign name",
         Query().question("printer.local", kDnsA).question(kHost, kDnsA).bytes(),
         {kHost + "/1"}},
        {"SRV of one instance", Query().question(kHttp, kDnsSrv).bytes(), {kHttp + "/33"}},
        {"two service types, the second compressed",
         compressed,
         {"_https._tcp.local/12", "_http._tcp.local/12"}},
    };
    for (const Case& c : cases) {
        e.clearBits();
        const Msg m = answer(c.query);
        EXPECT_EQ(names(m, 1), c.answers) << c.what;
    }
}

TEST_F(MdnsUnicastQuestion, QuestionsThatDoNotReadWholeGetNoAnswer)
{
    std::vector<uint8_t> q = Query().question("_https._tcp.local", kDnsPtr).bytes();
    feed(Query().question("_https._tcp.local", kDnsPtr));
    ASSERT_TRUE(e.anyPending());
    q[5] = 2;  // a second question that is not there
    EXPECT_TRUE(e.build(kMdnsLegacy, q.data(), q.size()).empty());
    EXPECT_TRUE(e.build(kMdnsLegacy, q.data(), 11).empty());
}

TEST_F(MdnsUnicastQuestion, EveryPartOfASplitAnswerRepeatsTheQuestions)
{
    // A unicast answer to everything, one record a part: each part holds
    // the seven questions, only the last is without TC. (Two rows give at
    // most seven answers: the limit of eight parts is out of reach.)
    e.splitAt = 1;
    for (MdnsRow& r : e.rows)
        r.pending = kMdnsSrv | kMdnsPtr | kMdnsTxt | kMdnsHost;
    Query q;
    for (const std::string& instance : {kHttps, kHttp})
        q.question(instance, kDnsSrv).question(instance, kDnsTxt);
    q.question("_https._tcp.local", kDnsPtr)
        .question("_http._tcp.local", kDnsPtr)
        .question(kHost, kDnsA);
    const std::vector<uint8_t> query = q.bytes();
    auto msgs = e.build(kMdnsLegacy, query.data(), query.size());
    ASSERT_EQ(msgs.size(), 7u);
    for (size_t i = 0; i < msgs.size(); ++i) {
        const Msg m = decode(msgs[i]);
        EXPECT_EQ(names(m, 0).size(), 7u) << i;
        EXPECT_EQ(names(m, 1).size(), 1u) << i;
        EXPECT_EQ((m.flags & 0x0200) != 0, i + 1 < msgs.size()) << i;
        EXPECT_TRUE(std::equal(query.begin() + 12, query.end(), msgs[i].begin() + 12)) << i;
    }
}

TEST_F(MdnsMessage, ResponsesAreReadButNotAnswerable)
{
    const auto r = feed(Query(0x8400).question(kHost, kDnsA));
    EXPECT_FALSE(r.answerable);
    EXPECT_FALSE(r.dropped);
}

TEST_F(MdnsMessage, LargeResponsesAreSplitWithTcOnAllButTheLast)
{
    e.splitAt = 100;
    e.instance = std::string(60, 'i');
    auto msgs = e.build(kMdnsAnnounce);
    ASSERT_GE(msgs.size(), 3u);
    int records = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
        const Msg m = decode(msgs[i]);
        EXPECT_EQ((m.flags & 0x0200) != 0, i + 1 < msgs.size()) << i;
        records += int(m.recs.size());
        // Every part decodes on its own: compression starts afresh.
    }
    EXPECT_EQ(records, 7);
}

TEST_F(MdnsMessage, InstanceLabelIsCutTo63Bytes)
{
    e.instance = std::string(120, 'n') + " (2)";
    const Msg m = one(kMdnsAnnounce);
    const Rec* ptr = m.find(1, kDnsPtr, "_https._tcp.local");
    ASSERT_TRUE(ptr);
    EXPECT_EQ(ptr->target, std::string(63, 'n') + "._https._tcp.local");
    // Questions for the name as sent are ours.
    feed(Query().question(ptr->target, kDnsSrv));
    EXPECT_TRUE(e.rows[0].pending & kMdnsSrv);
}

TEST_F(MdnsMessage, Conflicts)
{
    const std::vector<uint8_t> lower = {198, 18, 0, 1}, higher = {198, 18, 0, 9},
                               same = {198, 18, 0, 2};
    struct Case {
        const char* what;
        int state;
        int section;
        std::string owner;
        uint16_t type;
        std::vector<uint8_t> rdata;
        bool conflict;
        int renames;
        int stateAfter;
    } cases[] = {
        {"our own A", 4, 1, kHost, kDnsA, same, false, 0, 4},
        {"our own SRV, other case", 4, 1, kHttps, kDnsSrv, Query::srv(8443, "nq123456.LOCAL"),
         false, 0, 4},
        {"higher A: lost", 4, 1, kHost, kDnsA, higher, true, 1, 4},
        {"lower A while running: probe again", 4, 1, kHost, kDnsA, lower, false, 0, -1},
        {"lower A in an answer while probing: lost", 1, 1, kHost, kDnsA, lower, true, 1, 1},
        {"lower A in a probe while probing: probe again", 1, 2, kHost, kDnsA, lower, false, 0, -1},
        {"SRV of another port, higher", 4, 2, kHttps, kDnsSrv, Query::srv(9000, kHost), true, 1, 4},
        {"SRV of another port, lower", 4, 2, kHttps, kDnsSrv, Query::srv(80, kHost), false, 0, -1},
        {"AAAA is never a conflict", 4, 1, kHost, kDnsAaaa, std::vector<uint8_t>(16, 1), false, 0,
         4},
    };
    int64_t now = 10000;
    for (const Case& c : cases) {
        renames = 0;
        e.probeState = c.state;
        now += 1000;  // no earlier conflict counts
        Query q(0x8400);
        q.record(c.section, c.owner, c.type, 120, c.rdata);
        const auto r = feed(q, now);
        EXPECT_EQ(r.conflict, c.conflict) << c.what;
        EXPECT_EQ(renames, c.renames) << c.what;
        EXPECT_EQ(e.probeState, c.stateAfter) << c.what;
    }
    // A second won conflict within 50 ticks is reported.
    e.probeState = 4;
    Query q(0x8400);
    q.record(1, kHost, kDnsA, 120, lower);
    EXPECT_FALSE(feed(q, 50000).conflict);
    e.probeState = 4;
    EXPECT_TRUE(feed(q, 50049).conflict);
}

TEST_F(MdnsMessage, ReaderStopsAtEveryBound)
{
    auto bytes = [](std::vector<uint8_t> b) { return b; };
    std::vector<uint8_t> header = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    auto with = [&](std::vector<uint8_t> body, std::vector<uint8_t> h) {
        h.insert(h.end(), body.begin(), body.end());
        return h;
    };
    std::vector<uint8_t> longName;
    for (int i = 0; i < 5; ++i) {
        longName.push_back(60);
        longName.insert(longName.end(), 60, 'a');
    }
    longName.push_back(0);
    longName.insert(longName.end(), {0, 1, 0, 1});
    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
        bool dropped;
        bool truncated;
    } cases[] = {
        {"empty", {}, true, false},
        {"11 bytes", std::vector<uint8_t>(11, 0), true, false},
        {"counts above 100", bytes({0, 0, 0, 0, 0, 50, 0, 50, 0, 1, 0, 0}), true, false},
        {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1}, header), false, true},
        {"pointer forward", with({0xC0, 14, 0, 1, 0, 1}, header), false, true},
        {"pointer loop", with({1, 'a', 0xC0, 12, 0, 1, 0, 1}, header), false, true},
        {"name over 255 bytes", with(longName, header), false, true},
        {"label past the end", with({9, 'a'}, header), false, true},
        {"question cut short", with({0, 0, 1}, header), false, true},
        {"record cut short",
         with({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1}, bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})),
         false, true},
        {"extended label type", with({0x40, 0, 0, 1, 0, 1}, header), false, true},
    };
    for (const Case& c : cases) {
        const auto r = e.parse(c.msg.data(), c.msg.size(), 1);
        EXPECT_EQ(r.dropped, c.dropped) << c.what;
        EXPECT_EQ(r.truncated, c.truncated) << c.what;
    }
}

TEST_F(MdnsMessage, WhatWasReadBeforeABoundStillCounts)
{
    Query q;
    q.question(kHost, kDnsA);
    std::vector<uint8_t> m = q.bytes();
    m[5] = 2;  // a second question that is not there
    const auto r = e.parse(m.data(), m.size(), 1);
    EXPECT_TRUE(r.truncated);
    EXPECT_TRUE(e.rows[0].pending & kMdnsHost);
}
}  // namespace

namespace {
TEST_F(MdnsMessage, MutatedMessagesStayInsideTheirBounds)
{
    Query q(0, 7);
    q.question("_http._tcp.local", kDnsPtr).question(kHost, kDnsAny);
    q.record(1, "_https._tcp.local", kDnsPtr, 7000, Query::name(kHttps));
    q.record(2, kHttps, kDnsSrv, 120, Query::srv(8443, kHost));
    const std::vector<uint8_t> base = q.bytes();
    uint32_t seed = 777;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int i = 0; i < 100000; ++i) {
        std::vector<uint8_t> m = base;
        for (int k = int(next() % 4); k >= 0; --k)
            m[next() % m.size()] = uint8_t(next());
        m.resize(next() % (m.size() + 1));
        std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size() ? m.size() : 1]);
        std::copy(m.begin(), m.end(), exact.get());
        e.probeState = i & 1 ? 4 : 1;
        e.parse(exact.get(), m.size(), i);
        if (e.anyPending() && m.size() >= 12) {
            for (const auto& part : e.build(kMdnsLegacy, exact.get(), m.size()))
                EXPECT_LE(part.size(), 12 + MdnsEngine::kSplitAt + 400 + m.size());
        }
        e.clearBits();
    }
}
}  // namespace
