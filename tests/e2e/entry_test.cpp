// The appliance process as the start scripts see it: state files, stop
// signals, crashes and the exit code.
#include "appliance_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

namespace {
const char kStarted[] = "alive on eth0";

void writeFile(const std::string& path, const char* text)
{
    std::ofstream(path) << text;
}

// What one start finds in "/var" and what it leaves there.
struct CrashCase {
    const char* name;
    const char* crashesBefore;  // null = no file
    bool aliveBefore;
    const char* crashesAfter;   // null = still no file
    const char* banner;         // "crash(es):<crashed>(<count>)"
};

void PrintTo(const CrashCase& c, std::ostream* os)
{
    *os << c.name;
}

class EntryCrashAccounting : public ::testing::TestWithParam<CrashCase> {};

TEST_P(EntryCrashAccounting, StateFiles)
{
    const CrashCase& c = GetParam();
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    if (c.crashesBefore)
        writeFile(run.path("/var/crashes"), c.crashesBefore);
    if (c.aliveBefore)
        writeFile(run.path("/var/alive"), "1");
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();
    EXPECT_NE(run.output().find(c.banner), std::string::npos) << run.output();
    EXPECT_EQ(ApplianceRun::readFile(run.path("/var/alive")), c.aliveBefore ? "1" : "1");
    if (c.crashesAfter)
        EXPECT_EQ(ApplianceRun::readFile(run.path("/var/crashes")), c.crashesAfter);
    else
        EXPECT_FALSE(ApplianceRun::exists(run.path("/var/crashes")));
    int status = run.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(ApplianceRun::exists(run.path("/var/alive")));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, EntryCrashAccounting,
    ::testing::Values(CrashCase{"FirstStart", nullptr, false, nullptr, "crash(es):0(0)"},
                      CrashCase{"CleanRestart", "4", false, "4", "crash(es):0(4)"},
                      CrashCase{"AfterCrash", "4", true, "5", "crash(es):1(5)"},
                      CrashCase{"AfterCrashNoCount", nullptr, true, "1", "crash(es):1(1)"},
                      CrashCase{"AfterCrashGarbledCount", "x", true, "1", "crash(es):1(1)"}),
    [](const ::testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.name); });

struct StopCase {
    const char* name;
    int sig;
    const char* head;  // the line up to the task name
    const char* tail;  // and after it
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class EntryStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(EntryStop, EndsInOrderWithZero)
{
    const StopCase& c = GetParam();
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();
    auto t0 = std::chrono::steady_clock::now();
    int status = run.stop(c.sig, 8000);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << run.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(took, std::chrono::seconds(6));
    // A process-directed signal lands in any thread that does not block it,
    // so the task name between the brackets varies.
    const std::string out = run.output();
    size_t at = out.find(c.head);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find(c.tail, at), std::string::npos) << out;
    EXPECT_FALSE(ApplianceRun::exists(run.path("/var/alive")));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EntryStop,
    ::testing::Values(StopCase{"Sigterm", SIGTERM, "sigXXX(15) <", "> shutdowns:1 sigInts:0"},
                      StopCase{"Sigint", SIGINT, "sigXXX(2) <", "> shutdowns:1 sigInts:1"}),
    [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

TEST(EntryCrash, FatalSignalLeavesAliveAndNextStartCounts)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();
    int status = run.stop(SIGSEGV, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(run.output().find("Signal 11, errno 0, code 0, addr "), std::string::npos)
        << run.output();
    EXPECT_TRUE(ApplianceRun::exists(run.path("/var/alive")));

    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();
    EXPECT_NE(run.output().find("crash(es):1(1)"), std::string::npos) << run.output();
    EXPECT_EQ(ApplianceRun::readFile(run.path("/var/crashes")), "1");
    status = run.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EntryCrash, KilledFloatingPointSignalIsOnlyLogged)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();
    run.signal(SIGFPE);
    ASSERT_TRUE(run.waitForOutput("sigXXX(8) <NoTask> shutdowns:0 sigInts:0")) << run.output();
    usleep(200000);
    EXPECT_EQ(waitpid(run.pid(), nullptr, WNOHANG), 0);
    int status = run.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct KickOffCase {
    const char* name;
    const char* env;  // null = unset
    const char* banner;
};

void PrintTo(const KickOffCase& c, std::ostream* os)
{
    *os << c.name;
}

class EntryKickOff : public ::testing::TestWithParam<KickOffCase> {};

TEST_P(EntryKickOff, ShownInTheBanner)
{
    const KickOffCase& c = GetParam();
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    std::vector<std::string> env;
    if (c.env)
        env.push_back(std::string("KickOff=") + c.env);
    ASSERT_TRUE(run.start(env));
    ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();
    EXPECT_NE(run.output().find(c.banner), std::string::npos) << run.output();
    run.stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Values, EntryKickOff,
                         ::testing::Values(KickOffCase{"Unset", nullptr, " alive:1:-1 "},
                                           KickOffCase{"ColdStart", "0", " alive:1:0 "},
                                           KickOffCase{"WarmStart", "3", " alive:1:3 "}),
                         [](const ::testing::TestParamInfo<KickOffCase>& i) { return std::string(i.param.name); });

TEST(EntryFiles, StateFilesArePrivate)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForOutput(kStarted)) << run.output();
    struct stat st;
    ASSERT_EQ(stat(run.path("/var/alive").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ApplianceRun::readFile(run.path("/sim/gpio.state")).find("lines on:"), std::string::npos);
    run.stop(SIGTERM);
}
}  // namespace
