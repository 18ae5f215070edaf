/*
 * Checks uptimeText, which writes a tick count as days/hours/minutes with optional seconds, and
 * dateTimeText, which writes a time_t as local date and time, together with msClock and setRtc.
 * Ticks are hundredths of a second here: 8640000 ticks is one day. Both text functions return the
 * number of characters they wrote.
 */
#include "timetext.h"
#include "temp_root.h"
#include <gtest/gtest.h>
#include <climits>
#include <string>

struct UptimeCase {
    int64_t ticks;
    bool seconds;
    const char* want;
};

void PrintTo(const UptimeCase& c, std::ostream* os)
{
    *os << c.ticks << (c.seconds ? " with seconds" : "");
}

class UtilsUptimeText : public ::testing::TestWithParam<UptimeCase> {};

TEST_P(UtilsUptimeText, Text)
{
    char buf[32];
    int n = uptimeText(GetParam().ticks, buf, GetParam().seconds);
    EXPECT_STREQ(buf, GetParam().want);
    EXPECT_EQ(n, (int)std::string(GetParam().want).size());
}

// Days are padded to 3 columns and grow past them, so 1000 days prints as "1000/00/00"; seconds
// follow a '.' when asked for.
INSTANTIATE_TEST_SUITE_P(, UtilsUptimeText,
                         ::testing::Values(UptimeCase{8640000, false, "  1/00/00"},
                                           UptimeCase{8640000, true, "  1/00/00.00"},
                                           UptimeCase{0, true, "  0/00/00.00"},
                                           UptimeCase{8640000 + 360000 * 23 + 6000 * 59 + 5999,
                                                      true, "  1/23/59.59"},
                                           UptimeCase{8640000LL * 1000, false, "1000/00/00"}));

struct DateCase {
    time_t t;
    const char* want;
};

void PrintTo(const DateCase& c, std::ostream* os)
{
    *os << c.t;
}

class UtilsDateTimeText : public ::testing::TestWithParam<DateCase> {};

TEST_P(UtilsDateTimeText, Text)
{
    char buf[32];
    int n = dateTimeText(GetParam().t, buf);
    EXPECT_STREQ(buf, GetParam().want);
    EXPECT_EQ(n, (int)std::string(GetParam().want).size());
}

// TZ=UTC: local time equals UTC.
INSTANTIATE_TEST_SUITE_P(, UtilsDateTimeText,
                         ::testing::Values(DateCase{2 * 3600 + 30 * 60, "0000-00-00 01:30:00"},
                                           DateCase{86400 + 59, "0000-00-01 23:00:59"},
                                           // 2015-12-31 00:10:00, still "not set"
                                           DateCase{1451520600, "0045-11-30 23:10:00"},
                                           // 2016-01-01 00:00:00, a set clock
                                           DateCase{1451606400, "2016-01-01 00:00:00"},
                                           DateCase{1700000000, "2023-11-14 22:13:20"}));

TEST(UtilsDateTimeTextLimits, UnbreakableTimeGivesZero)
{
    char buf[32] = "unchanged";
    // A time that cannot be broken down into calendar fields gives 0 characters.
    EXPECT_EQ(dateTimeText((time_t)LLONG_MAX, buf), 0);
}

TEST(UtilsMsClock, ResetStartsNearZeroAndCounts)
{
    // msClock(1) resets the clock, so the first reading is under a second, and a later msClock(0)
    // counts on from it without going back.
    int64_t a = msClock(1);
    EXPECT_GE(a, 0);
    EXPECT_LT(a, 1000);
    EXPECT_GE(msClock(0), a);
}

TEST(UtilsSetRtc, WithoutDeviceNothingHappens)
{
    // The appliance root has no /dev/rtc0; the call must simply return.
    TempRoot root;
    struct tm tm = {};
    // tm_year counts years since 1900, so 124 is 2024.
    tm.tm_year = 124;
    setRtc(&tm);
}
