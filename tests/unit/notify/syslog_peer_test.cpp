// The forwarder against rsyslog, plain and TLS, in the peer namespace; a
// server that stops reading while eight threads log.
#include "syslog_fixture.h"

#include "etc_files.h"
#include "moni.h"
#include "moni_forward.h"
#include "param_access.h"
#include "param_effects.h"
#include "paramdefs.h"
#include "ptable.h"
#include "peers/peers.h"
#include "syslog_ng.h"
#include "task.h"

#include "version.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool eventually(const std::function<bool()>& pred, int ms = 8000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (pred())
            return true;
        usleep(20000);
    }
    return pred();
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        out.push_back(part);
    return out;
}

// rsyslog's record fields: PRI, version, host, application, process id,
// message id, structured data, message, raw record.
struct Record {
    std::vector<std::string> f;
    const std::string& pri() const { return f[0]; }
    const std::string& msgId() const { return f[5]; }
    const std::string& msg() const { return f[7]; }
};

std::vector<Record> records(const peers::Server& s)
{
    std::vector<Record> out;
    for (const std::string& line : peers::syslogRecords(s))
        out.push_back(Record{split(line, '\t')});
    return out;
}

class SyslogPeer : public SyslogFixture {
protected:
    void SetUp() override
    {
        SyslogFixture::SetUp();
        ASSERT_TRUE(hosts_.make());
        ASSERT_TRUE(hosts_.bindHere());
        installCa();
    }
    void TearDown() override
    {
        SyslogFixture::TearDown();
        // After the tasks' threads are gone: they share this thread's
        // filesystem context until then.
        EXPECT_TRUE(hosts_.restore()) << "the test thread stays in the hosts file's mount namespace";
    }
    th::HostsFixture hosts_;
};

TEST_F(SyslogPeer, RsyslogReceivesBannersAndLogLinesPlainAndTls)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        peers::ServerPtr rs = peers::startSyslog(net.name(), tls);
        ASSERT_TRUE(rs);
        configure(tls ? 6514 : 514, tls, "log.test");
        ASSERT_TRUE(startAndWaitState(8)) << SysLogNg::state();
        const int line = __LINE__ + 1;
        mprintf(MONI_STA, __FILE__, __LINE__, "forwarded %s", tls ? "inside TLS" : "in the clear");
        ASSERT_TRUE(eventually([&] { return records(*rs).size() >= 3; }));
        std::vector<Record> got = records(*rs);
        ASSERT_EQ(got.size(), 3u);
        const char* const pri[] = {"45", "45", "13"};
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(got[i].f.size(), 9u) << peers::syslogRecords(*rs)[i];
            EXPECT_EQ(got[i].pri(), pri[i]);
            EXPECT_EQ(got[i].f[1], "1");
            EXPECT_EQ(got[i].f[2], "198.18.0.2");
            EXPECT_EQ(got[i].f[3], "TestBox");
            EXPECT_EQ(got[i].msgId(), "ID" + std::to_string(i));
            EXPECT_EQ(got[i].f[6], "-");
        }
        EXPECT_EQ(got[2].f[4], "-") << "logged outside any task";
        EXPECT_EQ(got[0].msg().substr(9, 24), "### SysLogNg TestBox 198");
        // The second banner names the build.
        EXPECT_NE(got[1].msg().find(std::string(" SW:") + NqzpSystemParams::nqzthreads_version_str),
                  std::string::npos)
            << got[1].msg();
        const std::vector<std::string> file = readLines(logPath(0));
        ASSERT_FALSE(file.empty());
        char number[8];
        std::snprintf(number, sizeof number, "% 4d", line);
        EXPECT_EQ(got[2].msg().substr(2), std::string(" ") + number + ": " + file.back().substr(0, file.back().size() - 1))
            << "the file's line, byte for byte";
        EXPECT_TRUE(endForwarder());
        ASSERT_TRUE(eventually([&] { return records(*rs).size() >= 4; }));
        EXPECT_NE(records(*rs)[3].msg().find("time to go"), std::string::npos);
    }
}

// Syslog off at the start, switched on later and saved (the settings
// page's save commits the table): the forwarder starts at once and rsyslog
// gets its banners, with monitoring off as in the factory settings.
using SyslogStartsOnSave = SyslogPeer;

TEST_F(SyslogStartsOnSave, CommitStartsTheForwarder)
{
    peers::ServerPtr rs = peers::startSyslog(net.name(), false);
    ASSERT_TRUE(rs);
    paramSet(pk::monitoring, "off");
    paramSet(pk::syslogng, "off");
    paramTable().commit();
    // The start-up's call: nothing is configured yet.
    setSysLogNgStarter(startSysLogNg);
    defaultParamEffects().startSysLogNg(true);
    EXPECT_EQ(SysLogNg::state(), 0);
    paramSet(pk::syslogng_srv, "198.18.0.1");
    paramSet(pk::syslogng_port, "514");
    paramSet(pk::syslogng, "on");
    paramTable().commit();
    EXPECT_TRUE(waitState(8)) << SysLogNg::state();
    ASSERT_TRUE(eventually([&] { return records(*rs).size() >= 2; }));
    EXPECT_NE(records(*rs)[0].msg().find("### SysLogNg"), std::string::npos);
    setSysLogNgStarter(nullptr);
}

TEST_F(SyslogPeer, RestartedRsyslogIsReachedAgainAndTheCounterGoesOn)
{
    SysLogNg::reconnectTicks = 100;
    peers::ServerPtr rs = peers::startSyslog(net.name(), false);
    ASSERT_TRUE(rs);
    configure(514, false, "log.test");
    ASSERT_TRUE(startAndWaitState(8));
    ASSERT_TRUE(eventually([&] { return records(*rs).size() >= 2; }));
    rs.reset();
    // Lines while the server is away are lost to the forwarding only.
    for (int i = 0; i < 5 && SysLogNg::state() != 9; ++i) {
        mprintf(MONI_STA, __FILE__, __LINE__, "while away %d", i);
        usleep(100000);
    }
    rs = peers::startSyslog(net.name(), false);
    ASSERT_TRUE(rs);
    // Within one wait (1 s here) the banners arrive again, numbered on.
    ASSERT_TRUE(eventually([&] { return records(*rs).size() >= 2; }, 3000));
    std::vector<Record> got = records(*rs);
    EXPECT_NE(got[0].msgId(), "ID0");
    EXPECT_GE(std::atoi(got[0].msgId().c_str() + 2), 2);
    mprintf(MONI_STA, __FILE__, __LINE__, "after the restart");
    ASSERT_TRUE(eventually([&] { return records(*rs).size() >= 3; }));
    EXPECT_NE(records(*rs)[2].msg().find("after the restart"), std::string::npos);
}

TEST_F(SyslogPeer, StalledServerNeverHoldsALoggingThread)
{
    // A logging thread held by the network would wait out a write's limit
    // (8 s here); one that waits only for the log lock and the file is
    // done in well under half of it, also in a sanitizer build on busy
    // cores, where one line has taken close to 3 s.
    constexpr int kWriteLimitTicks = 800;
    constexpr long kHalfLimitUs = kWriteLimitTicks * 10000L / 2;
    SysLogNg::reconnectTicks = 100;
    SysLogNg::writeLimitTicks = kWriteLimitTicks;
    peers::ServerPtr silent = peers::startSilent(net.name(), 514);
    ASSERT_TRUE(silent);
    configure(514, false, "log.test");
    ASSERT_TRUE(startAndWaitState(8));
    const unsigned long dropped = moniForwardDropped();

    constexpr int kThreads = 8, kLines = 10000;
    std::atomic<long> slowestUs{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                if (mprintf(MONI_UPO, __FILE__, __LINE__, "writer %d line %d", t, i) <= 0)
                    ++failed;
                long us = long(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - t0)
                                   .count());
                long seen = slowestUs.load();
                while (us > seen && !slowestUs.compare_exchange_weak(seen, us)) {
                }
            }
        });
    for (std::thread& w : writers)
        w.join();
    EXPECT_EQ(failed.load(), 0);
    // Bounded by the file write under the log lock, never by the write
    // limit.
    EXPECT_LT(slowestUs.load(), kHalfLimitUs) << "a logging thread waited for the network";
    size_t inFiles = 0;
    for (int i = 0; i < 11; ++i)
        inFiles += readLines(logPath(i)).size();
    EXPECT_EQ(inFiles, size_t(kThreads * kLines)) << "every line is in the files";
    EXPECT_GT(moniForwardDropped(), dropped);

    // Keep the pressure on until a write runs out of its limit: state 9,
    // and the next attempt (at once: the pass is long over by then) is a
    // second connection at the server.
    auto connections = [&] {
        const std::string o = silent->procs()[0]->output();
        size_t n = 0;
        for (size_t at = o.find("accepted"); at != std::string::npos; at = o.find("accepted", at + 1))
            ++n;
        return n;
    };
    const size_t before = connections();
    bool sawNine = false;
    const std::string filler(300, 'y');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; std::chrono::steady_clock::now() < until && !(sawNine && connections() > before); ++i) {
        mprintf(MONI_UPO, __FILE__, __LINE__, "more %d %s", i, filler.c_str());
        sawNine = sawNine || SysLogNg::state() == 9;
        if (i % 1000 == 999)
            usleep(10000);
    }
    EXPECT_GT(connections(), before) << "the stalled connection was given up";

    // A reading server back on the port: the forwarder notices the old
    // connection is gone at its next write and comes back.
    silent.reset();
    peers::ServerPtr rs = peers::startSyslog(net.name(), false);
    ASSERT_TRUE(rs);
    bool resumed = false;
    for (int i = 0; i < 100 && !resumed; ++i) {
        mprintf(MONI_STA, __FILE__, __LINE__, "resumed %d", i);
        usleep(100000);
        for (const Record& r : records(*rs))
            resumed = resumed || (r.f.size() > 7 && r.msg().find("resumed") != std::string::npos);
    }
    EXPECT_TRUE(resumed);
}

}  // namespace
