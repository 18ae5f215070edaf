#include "clientlog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A burst of lines of one kind: which calls are written and the count of
// suppressed ones each written line carries.
struct LimitCase {
    const char* name;
    std::vector<int64_t> callsMs;
    std::vector<std::pair<int64_t, int>> written;  // call time, suppressed before it
};

const LimitCase kLimitCases[] = {
    {"FirstLineAlwaysWritten", {5}, {{5, 0}}},
    {"BurstWithinASecondGivesOneLine", {0, 1, 2, 500, 999}, {{0, 0}}},
    {"NextSecondCarriesTheCount", {0, 10, 20, 30, 1000, 1001}, {{0, 0}, {1000, 3}}},
    {"SpacedLinesAllWritten", {0, 1000, 2000, 3500}, {{0, 0}, {1000, 0}, {2000, 0}, {3500, 0}}},
    {"IntervalCountsFromTheLastWritten", {0, 900, 1100, 1999, 2100}, {{0, 0}, {1100, 1}, {2100, 1}}},
};

class LogRateLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LogRateLimit, OneLinePerSecondWithTheSuppressedCount)
{
    LineLimiter limiter;
    std::vector<std::pair<int64_t, int>> written;
    for (int64_t t : GetParam().callsMs) {
        int suppressed = -1;
        if (limiter.allow(t, &suppressed))
            written.emplace_back(t, suppressed);
    }
    EXPECT_EQ(written, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(ClientLines, LogRateLimit, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

// Each kind has its own limit: a flood of one kind does not hide another.
TEST(LogRateLimitKinds, KindsAreLimitedApart)
{
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 100; ++i)
        clientLog(ClientLine::UrbMemFault, "fault %d", i);
    clientLog(ClientLine::CtrlMemFault, "control fault");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "fault 0\ncontrol fault\n");
}

}  // namespace
