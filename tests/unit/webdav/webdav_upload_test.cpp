// The upload tasks against the scripted server: numbering from the index
// file, the folders, the passes, refusals, the daily check and one upload
// at a time.
#include "webdav_fixture.h"
#include "webdav_backup.h"
#include "webdav_upload.h"

#include "applog.h"
#include "iface.h"
#include "param_access.h"
#include "shell.h"
#include "wallclock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class WebDavUpload : public WebDavFixture {
protected:
    // Runs a monitoring upload of index to its end.
    void upload(int index)
    {
        WebDavMoni* t = new WebDavMoni(index);
        t->conflictWaitTicks = 2;
        ASSERT_GT(t->start(WebDav::kStack), 0);
        ASSERT_TRUE(waitIdle());
    }
    // The PUT request lines seen.
    std::vector<std::string> puts()
    {
        std::vector<std::string> out;
        for (const std::string& l : server.requestLines())
            if (l.compare(0, 4, "PUT ") == 0)
                out.push_back(l);
        return out;
    }
};

std::string indexReply(const std::string& last)
{
    return "\r\n  Device: TestBox\r\n" + std::string(200, '=') +
        "\r\n\r\n>> finally written:" + last + "\r\n";
}

struct NumberCase {
    const char* name;
    DavStep get;  // the reply to the index file's GET
    int index;
    const char* file;
};

const NumberCase kNumbers[] = {
    {"EmptyServer", DavScriptServer::status(404, "", "<html>no</html>"), 3, "TestBox_003.txt"},
    {"Continues", DavScriptServer::status(200, "", indexReply("/TestBox_041.txt")), 3,
     "TestBox_042.txt"},
    {"NinetyNineKeepsIndex", DavScriptServer::status(200, "", indexReply("/TestBox_099.txt")), 5,
     "TestBox_005.txt"},
    {"NoNumberKeepsIndex", DavScriptServer::status(200, "", std::string(300, 'x')), 7,
     "TestBox_007.txt"},
};

class WebDavUploadNumber : public WebDavUpload, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(WebDavUploadNumber, FileNumberFromTheIndexFile)
{
    const NumberCase& c = GetParam();
    // PROPFIND finds the folder; then the GET of the index file.
    ASSERT_TRUE(server.start(net, kPort, {DavScriptServer::status(207), c.get}));
    writeLogFile(c.index, "a line\r\n");
    upload(c.index);
    EXPECT_EQ(WebDav::state(), 16);
    EXPECT_EQ(WebDav::incas.load(), 0);
    EXPECT_EQ(
        puts(),
        (std::vector<std::string>{std::string("PUT /dav//month_03/day_03/") + c.file + " HTTP/1.1",
                                  "PUT /dav//month_03/day_03/TestBox_moni.log HTTP/1.1"}));
    // The local index file names the last upload.
    EXPECT_NE(
        readFile(root + "/var/TestBox_moni.log").find(std::string(">> finally written:/") + c.file),
        std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Numbers, WebDavUploadNumber, ::testing::ValuesIn(kNumbers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebDavUpload, ClockNotSetGivesXXFolders)
{
    wallClockFix(1483228800);  // 2017-01-01
    ASSERT_TRUE(server.start(net, kPort, {}));
    writeLogFile(3, "a line\r\n");
    paramSet(pk::wdav_monidir, "moni");
    upload(3);
    ASSERT_FALSE(puts().empty());
    EXPECT_EQ(puts()[0], "PUT /dav/moni/month_XX/day_XX/TestBox_003.txt HTTP/1.1");
}

TEST_F(WebDavUpload, LaterPassesStoreIntoTheBaseFolder)
{
    // Pass 1: the folder is missing and cannot be made.
    ASSERT_TRUE(server.start(net, kPort,
                             {DavScriptServer::status(404), DavScriptServer::status(404),
                              DavScriptServer::status(403)}));
    writeLogFile(4, "a line\r\n");
    paramSet(pk::wdav_monidir, "moni");
    upload(4);
    EXPECT_EQ(WebDav::state(), 16);
    EXPECT_EQ(puts()[0], "PUT /dav/moni/TestBox_004.txt HTTP/1.1");
    // The success clears the first pass's failure.
    time_t when = 0;
    WebDav::errorText(&when);
    EXPECT_EQ(when, 0);
    EXPECT_EQ(WebDav::errorReason(), 0);
}

// The failure on record names what the server refused, in words.
TEST_F(WebDavUpload, FailureSaysWhatTheServerRefused)
{
    auto passes = [](std::vector<DavStep> pass) {
        std::vector<DavStep> all;
        for (int i = 0; i < 10; ++i)
            all.insert(all.end(), pass.begin(), pass.end());
        return all;
    };
    const struct {
        const char* name;
        std::vector<DavStep> script;
        int state;
        const char* text;
    } cases[] = {
        {"LoginRefused", std::vector<DavStep>(60, DavScriptServer::status(401)), 13,
         "Error find path: the server refused the user name or password (HTTP 401)"},
        {"Forbidden", std::vector<DavStep>(60, DavScriptServer::status(403)), 13,
         "Error find path: the server refused access (HTTP 403)"},
        {"StoreRefused",
         passes({DavScriptServer::status(207), DavScriptServer::status(404),
                 DavScriptServer::status(507)}),
         15, "Error write files: the server refused the request (HTTP 507)"},
        {"NoServer", {}, 7, "Error connect to host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebDav::resetForTest();
        if (std::string(c.name) == "NoServer")
            paramSet(pk::wdav_url, "198.18.0.1:1/dav");
        else
            ASSERT_TRUE(server.start(net, kPort, c.script));
        writeLogFile(2, "a line\r\n");
        upload(2);
        time_t when = 0;
        EXPECT_EQ(WebDav::errorState(), c.state);
        EXPECT_EQ(WebDav::errorText(&when), c.text);
        EXPECT_EQ(when, kNow);
        server.stop();
    }
}

TEST_F(WebDavUpload, GivesUpAfterTenPasses)
{
    std::vector<DavStep> refusals(60, DavScriptServer::status(500));
    ASSERT_TRUE(server.start(net, kPort, refusals));
    writeLogFile(2, "a line\r\n");
    upload(2);
    EXPECT_EQ(WebDav::retry.load(), 10);
    EXPECT_NE(WebDav::state(), 16);
    EXPECT_EQ(WebDav::incas.load(), 0);
}

TEST_F(WebDavUpload, OddLocalFile)
{
    ASSERT_TRUE(server.start(net, kPort, {}));
    writeLogFile(5, "");
    for (int index : {5, 6}) {  // empty, missing
        SCOPED_TRACE(index);
        WebDav::setState(0);
        upload(index);
        time_t when = 0;
        EXPECT_EQ(WebDav::state(), 1);
        EXPECT_STREQ(WebDav::errorStateText(&when), "Error odd local file");
        EXPECT_EQ(when, kNow);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebDavUpload, SecondUploadIsStopped)
{
    ASSERT_TRUE(server.start(net, kPort, {}));
    writeLogFile(3, "a line\r\n");
    WebDav::incas = 1;  // another upload at work
    testing::internal::CaptureStdout();
    (new WebDavMoni(3))->start(WebDav::kStack);
    (new WebDavBUp(0))->start(WebDav::kStack);
    const bool ended = eventually([] { return Task::tasksAlive.load() == 0; });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_NE(out.find("WDavMoni::run immediatly stopped, incas:1 already alive?!"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("WebDavBUpBUp::run immediatly stopped, incas:1 already alive?!"),
              std::string::npos)
        << out;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(WebDav::incas.load(), 1);
    WebDav::incas = 0;
}

// A backup sends the parameter file and private keys: never in clear.
TEST_F(WebDavUpload, BackupNeedsHttps)
{
    ASSERT_TRUE(server.start(net, kPort, {}));
    writeFile(root + "/etc/params.dat", "abc\n");
    testing::internal::CaptureStdout();
    (new WebDavBUp(0))->start(WebDav::kStack);
    ASSERT_TRUE(waitIdle());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("a backup needs HTTPS"), std::string::npos) << out;
    time_t when = 0;
    EXPECT_STREQ(WebDav::errorStateText(&when), "Error write files");
    EXPECT_EQ(when, kNow);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(WebDav::incas.load(), 0);
}

// The automatic backup over plain HTTP (after every parameter save): no
// task, the reason on record for the pages, reported once; a later success
// clears it.
TEST_F(WebDavUpload, AutomaticBackupInClearFailsOnceInWords)
{
    ASSERT_TRUE(server.start(net, kPort, {}));
    paramSet(pk::wdav_bupdir, "backup");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(startWebDavBackup());
    EXPECT_FALSE(startWebDavBackup());
    EXPECT_EQ(Task::tasksAlive.load(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("a backup needs HTTPS"), out.rfind("a backup needs HTTPS")) << out;
    EXPECT_NE(out.find("WebDavBUpBUp: a backup needs HTTPS"), std::string::npos) << out;
    time_t when = 0;
    EXPECT_EQ(WebDav::errorText(&when),
              "Error write files: a backup needs HTTPS: switch SSL on for the WebDAV server");
    EXPECT_EQ(when, kNow);
    EXPECT_TRUE(server.requests().empty());
    writeLogFile(3, "a line\r\n");
    upload(3);
    EXPECT_EQ(WebDav::state(), 16);
    when = 0;
    WebDav::errorText(&when);
    EXPECT_EQ(when, 0);
}

TEST_F(WebDavUpload, BackupStartIsRefused)
{
    struct Case {
        const char* name;
        const char* dir;
        int incas;
        bool linkUp;
        bool started;
    } const cases[] = {
        {"NoFolder", "", 0, true, false},
        {"UploadAtWork", "backup", 1, true, false},
        {"NotStartedUp", "backup", -1, true, false},
        {"InterfaceDown", "backup", 0, false, false},
        {"Started", "backup", 0, true, true},
    };
    paramSet(pk::wdav_ssl, "on");  // a started backup waits 10 s before its first pass
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        paramSet(pk::wdav_bupdir, c.dir);
        WebDav::incas = c.incas;
        ASSERT_EQ(th::sh(std::string("ip link set eth0 ") + (c.linkUp ? "up" : "down")), 0);
        EXPECT_EQ(startWebDavBackup(), c.started);
        if (c.started) {
            // Taken by the task, at work until its end.
            EXPECT_TRUE(eventually([] { return WebDav::incas.load() == 1; }));
            Task::postAll(&pmFIN);
        }
        ASSERT_TRUE(eventually([] { return Task::tasksAlive.load() == 0; }));
        EXPECT_EQ(WebDav::incas.load(), c.started ? 0 : c.incas)
            << "an ended task gives its place back";
    }
    WebDav::incas = 0;
    ASSERT_EQ(th::sh("ip link set eth0 up"), 0);
}

// The daily check starts a backup once a day at the set hour, with the
// daily switch on and a set clock.
TEST_F(WebDavUpload, DailyBackupOncePerDayAtItsHour)
{
    paramSet(pk::wdav_bupdir, "backup");
    paramSet(pk::wdav_buph, "14");
    paramSet(pk::wdav_ssl, "on");  // a started backup waits 10 s before its first pass
    // 2026-03-03 14:05:09 UTC, the fixture's clock; TZ is UTC in tests.
    struct Step {
        const char* name;
        time_t now;
        const char* daily;
        bool started;
    } const steps[] = {
        {"SwitchOff", kNow, "off", false},
        {"AtTheHour", kNow, "on", true},
        {"SameDayAgain", kNow + 600, "on", false},
        {"NextDayOtherHour", kNow + 86400 - 3600, "on", false},
        {"NextDayAtTheHour", kNow + 86400, "on", true},
        {"ClockNotSet", 1483276800 + 14 * 3600, "on", false},  // 2017-01-01 14:00
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        wallClockFix(s.now);
        paramSet(pk::wdav_bupday, s.daily);
        dailyWebDavBackup();
        EXPECT_EQ(Task::tasksAlive.load() > 0, s.started);
        Task::postAll(&pmFIN);
        ASSERT_TRUE(waitIdle());
    }
}

// A backup and a monitoring upload started together: exactly one works.
TEST_F(WebDavUpload, OneUploadAtATime)
{
    ASSERT_TRUE(server.start(net, kPort, {}));
    writeLogFile(3, "a line\r\n");
    writeFile(root + "/etc/params.dat", "abc\n");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        WebDav::setState(0);
        // Every round prints the same lines: the log's repeat limit (per
        // text and window) would drop them after a few rounds.
        resetLogCounts();
        testing::internal::CaptureStdout();
        WebDavMoni* m = new WebDavMoni(3);
        WebDavBUp* b = new WebDavBUp(0);
        std::thread t1([m] { m->start(WebDav::kStack); });
        std::thread t2([b] { b->start(WebDav::kStack); });
        t1.join();
        t2.join();
        ASSERT_TRUE(waitIdle());
        const std::string out = testing::internal::GetCapturedStdout();
        const bool moniStopped = out.find("WDavMoni::run immediatly stopped") != std::string::npos;
        const bool backupStopped =
            out.find("WebDavBUpBUp::run immediatly stopped") != std::string::npos;
        const bool backupRan = out.find("a backup needs HTTPS") != std::string::npos;
        // Over HTTP a backup that runs ends at once; then the upload may
        // follow it. Never may both work at once, nor may neither.
        EXPECT_FALSE(moniStopped && backupStopped) << out;
        EXPECT_TRUE(moniStopped || backupStopped || backupRan) << out;
        EXPECT_EQ(backupStopped, !backupRan) << out;
        EXPECT_EQ(WebDav::incas.load(), 0);
    }
}

}  // namespace
