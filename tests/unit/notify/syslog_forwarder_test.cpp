// The forwarder task against the scripted server: banners, log lines with
// the writer's ids, the start conditions, failures and their retries,
// reloads, the end, and a server that stops reading.
#include "syslog_fixture.h"
#include "etc_files.h"

#include "moni.h"
#include "moni_forward.h"
#include "param_access.h"
#include "param_effects.h"
#include "recording_task.h"
#include "product.h"
#include "syslog_ng.h"
#include "task.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Polls pred every 10 ms, then checks it one last time after ms.
bool eventually(const std::function<bool()>& pred, int ms = 5000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (pred())
            return true;
        usleep(10000);
    }
    return pred();
}

class SyslogForwarder : public SyslogFixture {};

TEST_F(SyslogForwarder, BannersThenLogLinesInFileOrderWithTheWritersIds)
{
    LineServer srv;
    ASSERT_TRUE(srv.start(net, kPort));
    configure();
    ASSERT_TRUE(startAndWaitState(8));
    std::vector<std::string> got = srv.waitRecords(2);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(syslogForwarderAlive());

    // Holds the source line of the mprintf on the next line, which is later checked inside the
    // record body.
    const int first = __LINE__ + 1;
    mprintf(MONI_STA, __FILE__, __LINE__, "one");
    SeenMessages seen;
    std::atomic<int> written{0};
    // The line is written from inside a task, so its record should carry that task's id (checked
    // below as got[3]).
    int id = (new RecordingTask("USBSRV", &seen, [&](RecordingTask*) {
                 written = mprintf(MONI_UPO, __FILE__, __LINE__, "from a task");
             }))->start(0);
    ASSERT_GT(id, 0);
    got = srv.waitRecords(4);
    ASSERT_EQ(got.size(), 4u);
    // The file holds only the two log lines, not the banners.
    const std::vector<std::string> file = readLines(logPath(0));
    ASSERT_EQ(file.size(), 2u);

    // A null procId means field 5 is not checked for that row. body is compared as a prefix of the
    // body that follows its 9-character head.
    struct Expect {
        const char* pri;
        const char* procId;
        const char* msgId;
        std::string body;  // its start
    } const expect[] = {
        {"45", nullptr, "ID0", "### SysLogNg TestBox 198.18.0.2 alive:"},
        {"45", nullptr, "ID1", "### "},
        {"13", "-", "ID2", ""},
        {"13", nullptr, "ID3", ""},
    };
    // Banners use PRI 45 and log lines use 13. The message ids run ID0 to ID3 across banners and
    // lines together.
    for (size_t i = 0; i < 4; ++i) {
        std::vector<std::string> f = fields5424(got[i]);
        ASSERT_EQ(f.size(), 9u) << got[i];
        EXPECT_EQ(f[0], expect[i].pri) << got[i];
        EXPECT_EQ(f[1], "1");
        EXPECT_EQ(f[2], "2026-03-03T14:05:09Z") << "the writer's time";
        EXPECT_EQ(f[3], "198.18.0.2");
        EXPECT_EQ(f[4], "TestBox");
        EXPECT_EQ(f[6], expect[i].msgId);
        EXPECT_EQ(f[7], "-");
        // The 9 skipped characters are 2 for the hundredths, a space, the source line
        // right-aligned to width 4, and ": ".
        EXPECT_EQ(f[8].substr(9).compare(0, expect[i].body.size(), expect[i].body), 0) << f[8];
        if (expect[i].procId) {
            EXPECT_EQ(f[5], expect[i].procId);
        }
    }
    // The banners carry the forwarder's id, the log lines their writers'.
    EXPECT_EQ(fields5424(got[3])[5], std::to_string(id));
    EXPECT_NE(fields5424(got[0])[5], std::to_string(id));
    // Body: hundredths, the source line, then the line as in the file.
    const std::string body2 = fields5424(got[2])[8];
    // For example, if first is 313 the expected text is "  313: ": a space, then 313 padded on the
    // left to width 4, then ": ".
    EXPECT_EQ(body2.substr(2, 7), " " + std::to_string(first).insert(0, 4 - std::to_string(first).size(), ' ') + ": ");
    // Lines in the file end in CR LF, which the record drops as its terminator.
    EXPECT_EQ(body2.substr(9) + "\r\n", file[0]);
    EXPECT_EQ(fields5424(got[3])[8].substr(9) + "\r\n", file[1]);
}

TEST_F(SyslogForwarder, RecordFormIsChosenPerLine)
{
    LineServer srv;
    ASSERT_TRUE(srv.start(net, kPort));
    configure();
    paramSet(pk::syslogng_ietf, "off");
    ASSERT_TRUE(startAndWaitState(8));
    mprintf(MONI_STA, __FILE__, __LINE__, "old form");
    std::vector<std::string> got = srv.waitRecords(3);
    ASSERT_EQ(got.size(), 3u);
    // With the IETF form off, each record starts with the PRI and then a timestamp instead of "1".
    // got[0] is a banner and got[2] is the log line.
    EXPECT_EQ(got[0].substr(0, 20), "<45>Mar  3 14:05:09 ");
    EXPECT_EQ(got[2].substr(0, 36), "<13>Mar  3 14:05:09 TestBox TestBox:");
    EXPECT_EQ(got[2].substr(36, 4), "  0:") << "outside tasks: task id 0";
}

TEST_F(SyslogForwarder, ControlCharactersCannotForgeRecords)
{
    LineServer srv;
    ASSERT_TRUE(srv.start(net, kPort));
    configure();
    ASSERT_TRUE(startAndWaitState(8));
    // The body holds CR LF and a lone LF in the middle. If these were passed through unchanged,
    // the server would split the body into extra records.
    mprintf(MONI_STA, __FILE__, __LINE__, "a\r\n<13>1 forged\nb");
    mprintf(MONI_STA, __FILE__, __LINE__, "next");
    std::vector<std::string> got = srv.waitRecords(4);
    ASSERT_EQ(got.size(), 4u);
    // CR and LF each become a space, so the CR LF pair shows as two spaces. The whole text arrives
    // as one record, and "next" follows as the fourth record.
    EXPECT_NE(got[2].find("a  <13>1 forged b"), std::string::npos) << got[2];
    EXPECT_NE(got[3].find("next"), std::string::npos);
    EXPECT_EQ(got[2].find('\n'), std::string::npos);
}

// One row sets the main switch, the debug switch and the server, then gives the force flag for the
// start and the expected start result.
struct StartCase {
    const char* name;
    const char* syslogng;
    const char* dbg;
    const char* server;
    bool force;
    bool started;
};

TEST_F(SyslogForwarder, StartsOnlyWhenConfiguredAndAllowed)
{
    const StartCase cases[] = {
        {"no server", "on", "on", "", true, false},
        {"both off", "off", "off", "198.18.0.1", true, false},
    };
    for (const StartCase& c : cases) {
        paramSet(pk::syslogng, c.syslogng);
        paramSet(pk::syslogngdbg, c.dbg);
        paramSet(pk::syslogng_srv, c.server);
        EXPECT_EQ(startSysLogNg(c.force), c.started) << c.name;
        EXPECT_EQ(SysLogNg::state(), 0) << c.name;
    }
    // when is preset to 1 so that the check shows stateText wrote 0.
    time_t when = 1;
    EXPECT_STREQ(SysLogNg::stateText(&when), "PreInit");
    EXPECT_EQ(when, 0);
}

TEST_F(SyslogForwarder, ParameterCommitStartsThroughTheInstalledStarter)
{
    LineServer srv;
    ASSERT_TRUE(srv.start(net, kPort));
    configure();
    // Installing the starter lets the parameter-effects call reach startSysLogNg. It is cleared
    // afterwards so that later tests do not start through it.
    setSysLogNgStarter(startSysLogNg);
    defaultParamEffects().startSysLogNg(true);
    EXPECT_TRUE(waitState(8));
    setSysLogNgStarter(nullptr);
    EXPECT_EQ(srv.waitRecords(2).size(), 2u);
}

TEST_F(SyslogForwarder, DebugSwitchAloneAnnouncesButForwardsNoLog)
{
    LineServer srv;
    ASSERT_TRUE(srv.start(net, kPort));
    configure();
    paramSet(pk::syslogng, "off");
    paramSet(pk::syslogngdbg, "on");
    ASSERT_TRUE(startAndWaitState(8));
    ASSERT_EQ(srv.waitRecords(2).size(), 2u);
    mprintf(MONI_STA, __FILE__, __LINE__, "stays in the file");
    // The 300 ms wait shows that no third record arrives. The line goes only to the file.
    EXPECT_EQ(srv.waitRecords(3, 300).size(), 2u);
    EXPECT_EQ(readLines(logPath(0)).size(), 1u);
}

// state is the forwarder state expected after the failure.
struct FailCase {
    const char* name;
    const char* server;
    const char* tlsPair;  // an openssl s_server with that pair, or none
    int state;
};

TEST_F(SyslogForwarder, FailuresSetTheirStateAndAreRetried)
{
    installCa();
    const FailCase cases[] = {
        {"unresolvable name", "nosuch.invalid", nullptr, 3},
        {"refused port", "198.18.0.1", nullptr, 5},
        {"unknown CA", "peer.test", "rogue", 7},
        {"wrong server name", "198.18.0.1", "other", 7},
    };
    // The names, once for every case: the forwarder's thread inherits the
    // mount namespace of the thread that starts it.
    th::HostsFixture hosts;
    ASSERT_TRUE(hosts.make());
    ASSERT_TRUE(hosts.bindHere());
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so each case gets its own TLS peer, which ends with the
        // iteration.
        th::Peer tls;
        if (c.tlsPair) {
            ASSERT_TRUE(tls.start({"openssl", "s_server", "-accept", std::to_string(kPort), "-cert",
                                   th::CertRoot::file(std::string(c.tlsPair) + ".pem"), "-key",
                                   th::CertRoot::file(std::string(c.tlsPair) + ".key")},
                                  net.name(), c.tlsPair));
            ASSERT_TRUE(tls.waitTcp(kPort));
        }
        configure(kPort, c.tlsPair != nullptr, c.server);
        ASSERT_TRUE(startAndWaitState(c.state));
        EXPECT_FALSE(syslogForwarderAlive());
        if (c.tlsPair) {
            // Retried after the wait: the server sees a second handshake.
            EXPECT_TRUE(eventually([&] {
                const std::string o = tls.output();
                size_t n = 0;
                for (const char* mark : {"BEGIN SSL SESSION PARAMETERS", "ERROR"})
                    for (size_t at = o.find(mark); at != std::string::npos; at = o.find(mark, at + 1))
                        ++n;
                return n >= 2;
            }));
            EXPECT_TRUE(waitState(c.state));
        } else if (c.state == 3) {
            // Retried after the wait: once the name resolves, it connects.
            LineServer srv;
            ASSERT_TRUE(srv.start(net, kPort));
            // The appended hosts entry lets the retry resolve the name to the peer, where a
            // LineServer now listens.
            std::ofstream(hosts.dir() + "/hosts", std::ios::app) << "198.18.0.1 nosuch.invalid\n";
            EXPECT_TRUE(waitState(8));
        }
        // Each case ends its forwarder, so the next case starts a fresh one.
        EXPECT_TRUE(endForwarder());
    }
    // A refused server that comes up later is reached by a retry.
    configure();
    ASSERT_TRUE(startAndWaitState(5));
    LineServer srv;
    ASSERT_TRUE(srv.start(net, kPort));
    EXPECT_TRUE(waitState(8));
    EXPECT_EQ(srv.waitRecords(2).size(), 2u);
}

TEST_F(SyslogForwarder, ReloadReconnectsToTheNewPort)
{
    LineServer a, b;
    ASSERT_TRUE(a.start(net, kPort));
    ASSERT_TRUE(b.start(net, kPort + 1));
    configure();
    SysLogNg::reconnectTicks = 2000;  // only the reload may cause the move
    ASSERT_TRUE(startAndWaitState(8));
    ASSERT_EQ(a.waitRecords(2).size(), 2u);
    paramSet(pk::syslogng_port, std::to_string(kPort + 1).c_str());
    // A result above 0 means the reload was posted to a running task.
    EXPECT_GT(Task::postByName("SysLogNg", &pmReload), 0);
    std::vector<std::string> got = b.waitRecords(2);
    ASSERT_EQ(got.size(), 2u);
    // The counter goes on over the reconnection.
    EXPECT_EQ(fields5424(got[0])[6], "ID2");
    EXPECT_EQ(fields5424(got[1])[6], "ID3");
}

TEST_F(SyslogForwarder, EndsWhenSwitchedOffOrStopped)
{
    LineServer srv;
    ASSERT_TRUE(srv.start(net, kPort));
    configure();
    ASSERT_TRUE(startAndWaitState(8));
    ASSERT_EQ(srv.waitRecords(2).size(), 2u);
    // Switched off: the next reconnection ends the task, no farewell.
    paramSet(pk::syslogng, "off");
    EXPECT_GT(Task::postByName("SysLogNg", &pmReload), 0);
    EXPECT_TRUE(waitState(10));
    time_t when = 0;
    EXPECT_STREQ(SysLogNg::stateText(&when), "Done");
    // The time recorded for the state equals kNow.
    EXPECT_EQ(when, kNow);
    // Waits up to about 1 s for the task to exit. After that, a post by name finds no task and
    // returns 0.
    for (int i = 0; i < 100 && Task::tasksAlive.load() > 0; ++i)
        usleep(10000);
    EXPECT_EQ(Task::postByName("SysLogNg", &pmReload), 0);
    // The 200 ms wait shows that no farewell record arrived after switching off.
    EXPECT_EQ(srv.waitRecords(3, 200).size(), 2u);

    // Stopped: the farewell banner, then "Done"; a later start is allowed
    // without force, since one has run.
    paramSet(pk::syslogng, "on");
    ASSERT_TRUE(startSysLogNg(false));
    ASSERT_TRUE(waitState(8));
    // Counted across both connections: the two earlier banners plus the two new ones.
    ASSERT_EQ(srv.waitRecords(4).size(), 4u);
    EXPECT_TRUE(endForwarder());
    std::vector<std::string> got = srv.waitRecords(5);
    ASSERT_EQ(got.size(), 5u);
    // The fifth record is the farewell banner. Its text follows the 9-character head.
    EXPECT_EQ(fields5424(got[4])[8].substr(9), "### " + std::string(product_params.product_name) + " 198.18.0.2 time to go");
    EXPECT_EQ(SysLogNg::state(), 10);
    EXPECT_FALSE(syslogForwarderAlive());
}

TEST_F(SyslogForwarder, StalledServerCostsOnlyForwardedLines)
{
    LineServer srv;
    ASSERT_TRUE(srv.start(net, kPort, true));
    configure();
    // The next attempt waits well past the write limit, so state 9 stays.
    SysLogNg::reconnectTicks = 500;
    ASSERT_TRUE(startAndWaitState(8));
    // Baseline for the drop counter, to compare against at the end.
    const unsigned long dropped = moniForwardDropped();
    const std::string big(400, 'x');
    // Lines until the socket buffers are full and a write runs out of its
    // limit: the connection is given up (state 9).
    auto slowest = std::chrono::steady_clock::duration::zero();
    int lines = 0;
    // Writes up to 60000 lines of about 400 bytes each, stopping at state 9. The 20 ms pause every
    // 1000 lines gives the forwarder time to run into its write limit.
    for (; lines < 60000 && SysLogNg::state() != 9; ++lines) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_GT(mprintf(MONI_UPO, __FILE__, __LINE__, "%d %s", lines, big.c_str()), 0) << "the file has it";
        // Tracks the slowest single mprintf, which must stay under 200 ms.
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
        if (lines % 1000 == 999)
            usleep(20000);
    }
    EXPECT_TRUE(waitState(9, 2000)) << SysLogNg::state() << " after " << lines << " lines";
    EXPECT_LT(slowest, std::chrono::milliseconds(200)) << "a logging thread waited for the network";
    // A rising counter shows that lines were dropped from forwarding while mprintf still returned
    // a positive result for each.
    EXPECT_GT(moniForwardDropped(), dropped);
}

TEST_F(SyslogForwarder, ReconnectsInALoopWhileEightThreadsLog)
{
    LineServer srv;
    ASSERT_TRUE(srv.start(net, kPort));
    configure();
    ASSERT_TRUE(startAndWaitState(8));
    constexpr int kThreads = 8, kLines = 1500;
    std::atomic<bool> done{false};
    // Posting a reload every 20 ms while the writers run makes the forwarder reconnect repeatedly.
    std::thread reloader([&] {
        while (!done) {
            Task::postByName("SysLogNg", &pmReload);
            usleep(20000);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                mprintf(MONI_UPO, __FILE__, __LINE__, "writer %d line %d", t, i);
        });
    for (std::thread& w : writers)
        w.join();
    done = true;
    reloader.join();
    // Log files 0 to 10 together must hold every written line, 8 × 1500 = 12000, however many the
    // server received.
    size_t inFiles = 0;
    for (int i = 0; i < 11; ++i)
        inFiles += readLines(logPath(i)).size();
    EXPECT_EQ(inFiles, size_t(kThreads * kLines));
    EXPECT_GT(srv.connections(), 1) << "it reconnected";
    // Every record that arrived is whole: a header, a body, no glued lines.
    for (const std::string& r : srv.records()) {
        std::vector<std::string> f = fields5424(r);
        ASSERT_EQ(f.size(), 9u) << r;
        ASSERT_TRUE(f[0] == "13" || f[0] == "45") << r;
    }
}

}  // namespace
