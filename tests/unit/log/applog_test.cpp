/*
 * Tests the logging call. The fixture swaps the console sink, the monitoring sink and the clock
 * for capturers, and each captured write is appended to g_written as a tagged string. Tests then
 * call logLine or the LOGF_ macros and compare g_written exactly. The cases cover: routing by
 * destination bits and console level; rate limiting of repeated lines per source, text and
 * destination inside a time window, with a summary line; eviction from a full slot table; keeping
 * errno; and the default sinks. Rate-limit counts are module state, so each test and case calls
 * resetLogCounts before it logs.
 */
#include "applog.h"
#include "moni.h"
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// What the sinks received, in order: "out:", "err:" or "moni:<categories>:<line>:" and the text.
std::vector<std::string> g_written;
// Time that testClock returns. Steps advance it by kLogRepeatWindowMs, so it is in the same unit
// as the window.
int64_t g_now = 0;

// Console sink. The text already ends in its newline, which is why console expectations end in
// "\n" and monitoring ones don't.
void captureConsole(bool toStderr, const char* text)
{
    g_written.push_back(std::string(toStderr ? "err:" : "out:") + text);
}

// Monitoring sink. It formats into 512 bytes, so longer text would be cut; this is why the
// long-line test uses only the console. The file is dropped, but the line is kept so tests can
// check which call site got through.
void captureMoni(unsigned categories, const char* file, int line, const char* format, va_list ap)
{
    (void)file;
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    g_written.push_back("moni:" + std::to_string(categories) + ":" + std::to_string(line) + ":" + text);
}

int64_t testClock()
{
    return g_now;
}

class LogCall : public ::testing::Test {
protected:
    // Every test starts with an empty capture, its own sinks and clock, and no rate-limit counts
    // left over from an earlier test. The clock starts at 1000000 rather than 0.
    void SetUp() override
    {
        g_written.clear();
        g_now = 1000000;
        setLogSinks(captureConsole, captureMoni);
        setLogClock(testClock);
        resetLogCounts();
    }
    // Null sinks and a null clock bring back the defaults that LogCallDefaults relies on. The
    // console level is reset because the routing test changes it.
    void TearDown() override
    {
        setLogSinks(nullptr, nullptr);
        setLogClock(nullptr);
        setLogConsoleLevel(LogLevel::Debug);
        resetLogCounts();
    }
};

TEST_F(LogCall, RoutesByDestinationAndConsoleLevel)
{
    struct Case {
        const char* what;
        LogLevel consoleLevel;
        LogLevel level;
        unsigned to;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"console only", LogLevel::Debug, LogLevel::Info, kLogConsole, {"out:line 7\n"}},
        {"standard error", LogLevel::Debug, LogLevel::Error, kLogStderr, {"err:line 7\n"}},
        {"monitoring log only", LogLevel::Debug, LogLevel::Info, kLogMoni | MONI_STA, {"moni:2:42:line 7"}},
        {"monitoring log without a category", LogLevel::Debug, LogLevel::Info, kLogMoni, {"moni:0:42:line 7"}},
        {"both", LogLevel::Debug, LogLevel::Error, kLogConsole | kLogMoni | MONI_ERR | MONI_ACC,
         {"moni:17:42:line 7", "out:line 7\n"}},
        {"categories without kLogMoni go nowhere", LogLevel::Debug, LogLevel::Error, MONI_ERR, {}},
        {"nowhere", LogLevel::Debug, LogLevel::Error, 0, {}},
        {"debug above the console level", LogLevel::Info, LogLevel::Debug, kLogConsole, {}},
        {"warning at the console level", LogLevel::Warning, LogLevel::Warning, kLogConsole, {"out:line 7\n"}},
        {"error below the console level", LogLevel::Warning, LogLevel::Error, kLogStderr, {"err:line 7\n"}},
        {"the monitoring log takes every level", LogLevel::Error, LogLevel::Debug,
         kLogConsole | kLogMoni | MONI_UPO, {"moni:8:42:line 7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case uses the same source and text, so both the capture and the counts are cleared
        // per case; otherwise later cases would hit the repeat limit.
        g_written.clear();
        resetLogCounts();
        setLogConsoleLevel(c.consoleLevel);
        logLine(c.level, LogSource{"test", "x.cpp", 42}, c.to, "line %d", 7);
        EXPECT_EQ(g_written, c.expect);
    }
}

// The trailing "|" after 3000 characters proves the end of the line arrived, not a prefix cut to a
// buffer size.
TEST_F(LogCall, LongLinesReachTheConsoleWhole)
{
    std::string text(3000, 'x');
    LOGF_INFO("test", kLogConsole, "%s|", text.c_str());
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0], "out:" + text + "|\n");
}

// One step of a rate limit scenario: at time `at` (ms from the start) log
// `count` lines of `source` with `text`; `expect` is what comes out.
struct Step {
    int64_t at;
    const char* source;
    const char* text;
    int count;
    std::vector<std::string> expect;
};

// The expected output of n console writes of one line.
std::vector<std::string> repeat(const std::string& line, int n)
{
    return std::vector<std::string>(size_t(n), "out:" + line + "\n");
}

// a is taken by value, so it can be extended and returned without touching the caller's vector.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A window opens at the first line of a source and text. Its first n lines are written and the
// rest are dropped. The first line logged at or after the window's end, by any source, is preceded
// by "source: last message repeated k times". Example: n+5 lines at 0 are followed, at w, by a
// summary of 5; at w-1 no summary appears yet.
TEST_F(LogCall, RateLimitsRepeatedLinesOfOneSource)
{
    const int64_t w = kLogRepeatWindowMs;
    const int n = kLogRepeatLimit;
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"up to the limit all are written", {{0, "a", "same", n, repeat("same", n)}}},
        {"past the limit the rest are dropped", {{0, "a", "same", n + 5, repeat("same", n)}}},
        {"the summary comes with the next line after the window",
         {{0, "a", "same", n + 5, repeat("same", n)},
          {w, "b", "other", 1, {"out:a: last message repeated 5 times\n", "out:other\n"}}}},
        {"no summary while the window lasts",
         {{0, "a", "same", n + 2, repeat("same", n)}, {w - 1, "b", "other", 1, {"out:other\n"}}}},
        {"the same line opens a new window after its summary",
         {{0, "a", "same", n + 1, repeat("same", n)},
          {w, "a", "same", n + 1, concat({"out:a: last message repeated 1 times\n"}, repeat("same", n))}}},
        {"nothing dropped, no summary",
         {{0, "a", "same", n, repeat("same", n)}, {w, "a", "same", 1, {"out:same\n"}}}},
        {"other sources are counted apart",
         {{0, "a", "same", n, repeat("same", n)}, {1, "b", "same", n, repeat("same", n)}}},
        {"other texts of one source are counted apart",
         {{0, "a", "one", n, repeat("one", n)}, {1, "a", "two", n, repeat("two", n)}}},
        {"the window runs from its first line, not its last",
         {{0, "a", "same", n - 1, repeat("same", n - 1)},
          {w - 1, "a", "same", 2, repeat("same", 1)},
          {w, "a", "same", 1, {"out:a: last message repeated 1 times\n", "out:same\n"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counts are reset per case but not per step, so a case's steps share one window.
        resetLogCounts();
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.at);
            g_now = 1000000 + s.at;
            // Cleared per step, so each step's expect holds only that step's output.
            g_written.clear();
            for (int i = 0; i < s.count; ++i)
                logLine(LogLevel::Info, LogSource{s.source, "x.cpp", 1}, kLogConsole, "%s", s.text);
            EXPECT_EQ(g_written, s.expect);
        }
    }
}

// The same source and text go once to the console and once to the monitoring log. Every write
// arrives, 2n in all, which shows the destination is part of what is counted.
TEST_F(LogCall, OneTextToTheConsoleAndToTheMonitoringLogIsCountedApart)
{
    // A failure reported by two calls, one per destination, with one text.
    for (int i = 0; i < kLogRepeatLimit; ++i) {
        LOGF_ERROR("web", kLogConsole, "accept failed: %s", "Too many open files");
        LOGF_ERROR("web", kLogMoni | MONI_ERR, "accept failed: %s", "Too many open files");
    }
    EXPECT_EQ(g_written.size(), size_t(2 * kLogRepeatLimit));
}

// kLogUnlimited bypasses the count, so 3n identical lines all appear.
TEST_F(LogCall, UnlimitedLinesAreNeverDropped)
{
    for (int i = 0; i < kLogRepeatLimit * 3; ++i)
        LOGF_INFO("init", kLogConsole | kLogUnlimited, "start-up complete");
    EXPECT_EQ(g_written, repeat("start-up complete", kLogRepeatLimit * 3));
}

TEST_F(LogCall, SummaryGoesWhereTheDroppedLinesWent)
{
    for (int i = 0; i < kLogRepeatLimit + 3; ++i)
        logLine(LogLevel::Error, LogSource{"httpd", "h.cpp", 9}, kLogStderr | kLogMoni | MONI_ERR,
                "accept failed: %s", "Too many open files");
    g_written.clear();
    g_now += kLogRepeatWindowMs;
    LOGF_INFO("other", kLogConsole, "next");
    EXPECT_EQ(g_written, (std::vector<std::string>{"err:httpd: last message repeated 3 times\n",
                                                   "moni:1:9:httpd: last message repeated 3 times",
                                                   "out:next\n"}));
}

// "old" takes one slot and kLogSlots-1 "fill" lines take the rest. Each line advances g_now, so
// "old" stays the oldest. "new" then evicts it, and its summary of 2 dropped lines comes first.
TEST_F(LogCall, FullTableGivesWayOldestFirstWithItsSummary)
{
    // The oldest window has dropped lines; filling the table ends it early.
    for (int i = 0; i < kLogRepeatLimit + 2; ++i)
        LOGF_INFO("old", kLogConsole, "flood");
    for (int i = 1; i < kLogSlots; ++i) {
        ++g_now;
        LOGF_INFO("fill", kLogConsole, "line %d", i);
    }
    g_written.clear();
    ++g_now;
    LOGF_INFO("new", kLogConsole, "one more");
    EXPECT_EQ(g_written,
              (std::vector<std::string>{"out:old: last message repeated 2 times\n", "out:one more\n"}));
    // The evicted line starts counting afresh.
    g_written.clear();
    LOGF_INFO("old", kLogConsole, "flood");
    EXPECT_EQ(g_written, repeat("flood", 1));
}

TEST_F(LogCall, KeepsTheCallersErrno)
{
    // Formats with %m (and perror's replacement) read errno; so may the caller after the call.
    errno = ENOENT;
    // The expected monitoring string carries the line of the LOGF_ERROR call on the next line.
    const int line = __LINE__ + 1;
    LOGF_ERROR("test", kLogStderr | kLogMoni | MONI_ERR, "open: %m");
    // errno must still be ENOENT even though the sinks formatted and wrote in between.
    EXPECT_EQ(errno, ENOENT);
    const std::string text = "open: No such file or directory";
    EXPECT_EQ(g_written,
              (std::vector<std::string>{"moni:1:" + std::to_string(line) + ":" + text,
                                        "err:" + text + "\n"}));
}

// There is no fixture here, so the sinks and clock are the defaults. gtest captures the real
// stdout and stderr. Counts are reset by hand before and after the test.
TEST(LogCallDefaults, ConsoleLinesGoToTheirStandardStream)
{
    resetLogCounts();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    LOGF_INFO("test", kLogConsole, "to stdout %d", 1);
    LOGF_ERROR("test", kLogStderr, "to stderr %d", 2);
    // stdout is flushed first because it may be buffered. Without the flush its text could miss
    // the capture.
    fflush(stdout);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "to stdout 1\n");
    EXPECT_EQ(err, "to stderr 2\n");
    resetLogCounts();
}

}  // namespace
