// The time task against a scripted SNTP server in a network namespace:
// which replies set the clock, when the task asks, the time zone it
// applies, and the management VLAN. The waits between questions run 20
// times faster than on the box (msPerSecond); the reply timeout is set per
// test.
#include "catalogue.h"
#include "iface.h"
#include "mgmt_vlan.h"
#include "ntp.h"
#include "param_access.h"
#include "sntp_fixture.h"
#include "sock_harness.h"
#include "system_clock.h"
#include "ticks.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {
using namespace sntptest;

constexpr int kMsPerSecond = 50;
constexpr int64_t kUpdateMs = 60 * kMsPerSecond;  // ntp_update 60
constexpr int64_t kRetryMs = 15 * kMsPerSecond;
constexpr const char* kGood = "main/48/0x1c/2/0xE6A3C5C0";  // 2022-08-14 19:04:32
constexpr int64_t kGoodUnix = 1660503872;

class RecordingClock : public SystemClock {
public:
    int setTime(int64_t seconds, long microseconds) override
    {
        std::lock_guard<std::mutex> l(m);
        calls.push_back({seconds, microseconds});
        return 0;
    }
    std::vector<std::pair<int64_t, long>> taken()
    {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }
    std::mutex m;
    std::vector<std::pair<int64_t, long>> calls;
};

struct Query {
    int64_t ms;
    int length;
    std::string head, device;
};

std::string currentTz()
{
    pthread_mutex_lock(&muTextMutex);
    const char* tz = getenv("TZ");
    std::string v = tz ? tz : "(unset)";
    pthread_mutex_unlock(&muTextMutex);
    return v;
}

class SntpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        eth0.name = ethFace;
        ASSERT_TRUE(eth0.fd >= 0 || eth0.openSocket());
        pif = &eth0;
        ASSERT_TRUE(net.up());
        setSystemClock(&clock);
        paramSet(pk::ntp, "on");
        paramSet(pk::ntp_server, "198.18.0.1");
        paramSet(pk::ntp_update, "60");
        paramSet(pk::ntp_tzone, "CET/CEST (EU)");
        paramSet(pk::dns, "off");
        paramSet(pk::ipvlan_mgmt, "off");
        setenv("TZ", "UTC", 1);
    }
    void TearDown() override
    {
        endAllTasks();
        setSystemClock(nullptr);
    }
    // The scripted server on 198.18.0.1 (and 198.18.0.3 with second).
    bool serve(const std::vector<std::string>& plan, bool second = false)
    {
        if (second && net.ip("addr add 198.18.0.3/24 dev peer0") != 0)
            return false;
        std::vector<std::string> argv = {"/usr/bin/python3", APPLIANCE_SOURCE_DIR "/tests/unit/sntp/sntp_server.py",
                                         "198.18.0.1", second ? "198.18.0.3" : "-"};
        argv.insert(argv.end(), plan.begin(), plan.end());
        // The script says so once its sockets are bound.
        return server.start(argv, net.name(), "sntp") && server.waitOutput("sntp ready", 15000);
    }
    bool startTask(int replyTicks)
    {
        ntp = new NTP(&eth0);
        ntp->msPerSecond = kMsPerSecond;
        ntp->replyTicks = replyTicks;
        started = monotonicMs();
        id = ntp->start(0x8000);
        return id > 0;
    }
    std::vector<Query> queries()
    {
        std::vector<Query> out;
        std::istringstream in(server.output());
        std::string word;
        while (in >> word) {
            if (word != "query")
                continue;
            Query q;
            in >> q.ms >> q.length >> q.head >> q.device;
            out.push_back(q);
        }
        return out;
    }
    bool waitQueries(size_t n, int ms)
    {
        return waitUntil([&] { return queries().size() >= n; }, ms);
    }

    SimRoot root;
    th::PeerNet net;
    th::Peer server;
    RecordingClock clock;
    NTP* ntp = nullptr;
    int id = -1;
    int64_t started = 0;
};

struct ReplyCase {
    const char* what;
    std::string step;
    bool second;  // the server also answers from 198.18.0.3
    bool sets;
};

class SntpClientReply : public SntpClient, public ::testing::WithParamInterface<ReplyCase> {};

// A reply sets the clock only when it is sane and comes from the server's
// address and port; anything else is ignored until the timeout, and the
// failed question is asked again after 15 s.
TEST_P(SntpClientReply, OnlyTheServersSaneReplyCounts)
{
    const ReplyCase& c = GetParam();
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(serve({c.step}, c.second));
    ASSERT_TRUE(startTask(100));  // 1 s
    if (c.sets) {
        ASSERT_TRUE(waitUntil([&] { return !clock.taken().empty(); }, 3000));
        const auto calls = clock.taken();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, kGoodUnix);
        EXPECT_EQ(calls[0].second, 0);
        EXPECT_TRUE(paramOn(pk::ntp_done));
        EXPECT_EQ(queries().size(), 1u);
        return;
    }
    ASSERT_TRUE(waitQueries(2, 6000));
    EXPECT_TRUE(clock.taken().empty());
    EXPECT_FALSE(paramOn(pk::ntp_done));
    const auto q = queries();
    // The server stamps arrivals late under load: a wait cut short by the
    // ignored reply would still show as about kRetryMs.
    EXPECT_GE(q[1].ms - q[0].ms, 1000 + kRetryMs - 250);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SntpClientReply,
    ::testing::Values(ReplyCase{"sane reply", kGood, false, true},
                      ReplyCase{"version 1 reply", "main/48/0x0c/1/0xE6A3C5C0", false, true},
                      ReplyCase{"47 bytes", "main/47/0x1c/2/0xE6A3C5C0", false, false},
                      ReplyCase{"49 bytes", "main/49/0x1c/2/0xE6A3C5C0", false, false},
                      ReplyCase{"another source port", "port/48/0x1c/2/0xE6A3C5C0", false, false},
                      ReplyCase{"another sender", "second/48/0x1c/2/0xE6A3C5C0", true, false},
                      ReplyCase{"mode 3", "main/48/0x1b/2/0xE6A3C5C0", false, false},
                      ReplyCase{"leap indicator 3", "main/48/0xdc/2/0xE6A3C5C0", false, false},
                      ReplyCase{"stratum 0 (kiss-o'-death)", "main/48/0x1c/0/0xE6A3C5C0", false, false},
                      ReplyCase{"stratum 16", "main/48/0x1c/16/0xE6A3C5C0", false, false},
                      ReplyCase{"transmit 0", "main/48/0x1c/2/0", false, false},
                      ReplyCase{"sane after ignored ones",
                                "main/49/0x1c/2/0xE6A3C5C0,second/48/0x1c/2/0xE6A3C5C0,main/48/0x1c/0/1," +
                                    std::string(kGood),
                                true, true}));

TEST_F(SntpClient, FirstQuestionAtOnceThenEveryUpdateInterval)
{
    ASSERT_TRUE(serve({kGood}));
    ASSERT_TRUE(startTask(1000));
    ASSERT_TRUE(waitQueries(2, int(kUpdateMs) + 3000));
    const auto q = queries();
    EXPECT_LT(q[0].ms - started, 1000);
    EXPECT_EQ(q[0].length, 48);
    EXPECT_EQ(q[0].head, "0b000400");
    EXPECT_GE(q[1].ms - q[0].ms, kUpdateMs - 250);
    EXPECT_LT(q[1].ms - q[0].ms, kUpdateMs + 1500);
    EXPECT_TRUE(waitUntil([&] { return clock.taken().size() == 2; }, 2000));
    // The zone was applied before the first question.
    EXPECT_EQ(currentTz(), "CET-1CEST,M3.5.0,M10.5.0");
}

TEST_F(SntpClient, SilenceRetriesAfterFifteenSeconds)
{
    ASSERT_TRUE(serve({"-"}));
    ASSERT_TRUE(startTask(50));  // 0.5 s
    ASSERT_TRUE(waitQueries(3, 6000));
    const auto q = queries();
    for (size_t i = 1; i < q.size(); ++i) {
        EXPECT_GE(q[i].ms - q[i - 1].ms, 500 + kRetryMs - 250);
        EXPECT_LT(q[i].ms - q[i - 1].ms, 500 + kRetryMs + 1000);
    }
    EXPECT_TRUE(clock.taken().empty());
}

TEST_F(SntpClient, ReloadRebuildsTheZoneAndAsksAtOnce)
{
    ASSERT_TRUE(serve({kGood}));
    ASSERT_TRUE(startTask(1000));
    ASSERT_TRUE(waitUntil([&] { return clock.taken().size() == 1; }, 3000));
    EXPECT_EQ(currentTz(), "CET-1CEST,M3.5.0,M10.5.0");
    paramSet(pk::ntp_tzone, "NST/NDT (StJohns)");
    const int64_t hup = monotonicMs();
    ASSERT_EQ(Task::postById(id, &pmReload), 0);
    ASSERT_TRUE(waitQueries(2, 3000));
    EXPECT_LT(queries()[1].ms - hup, kUpdateMs / 2);
    EXPECT_EQ(currentTz(), "NST3:30NDT,M3.2.0,M11.1.0");
}

struct IdleCase {
    const char* what;
    const char* ntp;
    const char* server;
};

class SntpClientIdle : public SntpClient, public ::testing::WithParamInterface<IdleCase> {};

// Nothing to ask (or nobody to ask): no datagram for 45 s, also after a
// reload; the chosen zone applies all the same.
TEST_P(SntpClientIdle, NoDatagram)
{
    const IdleCase& c = GetParam();
    SCOPED_TRACE(c.what);
    paramSet(pk::ntp, c.ntp);
    paramSet(pk::ntp_server, c.server);
    ASSERT_TRUE(serve({kGood}));
    ASSERT_TRUE(startTask(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(45 * kMsPerSecond / 2));
    ASSERT_EQ(Task::postById(id, &pmReload), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(45 * kMsPerSecond / 2));
    EXPECT_TRUE(queries().empty());
    EXPECT_TRUE(clock.taken().empty());
    EXPECT_EQ(currentTz(), "CET-1CEST,M3.5.0,M10.5.0");
}

INSTANTIATE_TEST_SUITE_P(Cases, SntpClientIdle,
                         ::testing::Values(IdleCase{"ntp off", "off", "198.18.0.1"},
                                           IdleCase{"no server", "on", ""},
                                           IdleCase{"unresolvable name", "on", "time.test"}));

// With a management VLAN the question leaves by its device.
TEST_F(SntpClient, ManagementVlanCarriesTheQuestion)
{
    ASSERT_EQ(th::sh("ip link add eth0.7 type veth peer name peer7 netns " + net.name()), 0);
    ASSERT_EQ(th::sh("ip link set eth0.7 up"), 0);
    ASSERT_EQ(net.ip("link set peer7 up"), 0);
    paramSet(pk::ipvlan_on_, 1, "on");
    paramSet(pk::ipvlan_id_, 1, "7");
    paramSet(pk::ipvlan_mgmt_idx, "1");
    paramSet(pk::ipvlan_mgmt, "on");
    ASSERT_EQ(mgmtVlanId(), 7);
    ASSERT_TRUE(serve({"-"}));
    ASSERT_TRUE(startTask(300));  // 3 s: the socket stays open meanwhile
    ASSERT_TRUE(waitQueries(1, 3000));
    char dev[IFNAMSIZ] = {};
    socklen_t len = sizeof dev;
    ASSERT_EQ(getsockopt(ntp->conn.fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
    EXPECT_STREQ(dev, "eth0.7");
    EXPECT_EQ(queries()[0].device, "peer7");
    th::sh("ip link del eth0.7 2>/dev/null");
}
}  // namespace
