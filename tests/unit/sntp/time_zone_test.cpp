// The TZ texts of the time-zone list: every row of the built table through
// the C library, the literal texts users rely on, and the odd rows.
#include "ntp.h"
#include "ntp_zone.h"
#include "param.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {
P3List& zoneList()
{
    return *static_cast<P3List*>(paramTable().find(pk::ntp_tzone));
}

// The value text of the first row with the key.
std::string valueOf(const char* key)
{
    P3List& l = zoneList();
    int row = l.indexOf(key);
    return row == P3List::kNoRow ? std::string("?") : std::string(l.rows()[row].value);
}

// "UTC+5:45" -> seconds east of Greenwich.
long groupOffset(const std::string& text)
{
    int h = 0, m = 0;
    std::sscanf(text.c_str(), "UTC%d:%d", &h, &m);
    long s = long(std::abs(h)) * 3600 + long(m) * 60;
    return text.compare(0, 4, "UTC-") == 0 ? -s : s;
}

// tm_gmtoff of the UTC moment under TZ tz.
long gmtOffAt(const std::string& tz, int year, int month, int day)
{
    setenv("TZ", tz.c_str(), 1);
    tzset();
    struct tm utc = {};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = 12;
    time_t t = timegm(&utc);
    struct tm local = {};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

class TimeZone : public ::testing::Test {
protected:
    void TearDown() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Every zone row: the C library takes its TZ text and lands on the group's
// offset in winter and summer, one hour more on the summer side of a
// region with daylight-saving time (only "Russia" has none).
TEST_F(TimeZone, EveryRowOfTheTableGivesItsGroupOffset)
{
    P3List& l = zoneList();
    const int n = l.count();
    ASSERT_EQ(n, 225);
    long base = 0;
    int zones = 0, groups = 0;
    std::set<std::string> numericNames;
    for (int i = 0; i < n; ++i) {
        const P3Row& r = l.rows()[i];
        if (!r.key) {
            base = groupOffset(r.text);
            ++groups;
            continue;
        }
        ++zones;
        const std::string value = r.value;
        const std::string tz = zoneTz(r.key, r.value);
        SCOPED_TRACE(std::string(r.key) + " -> " + tz);
        ASSERT_LE(tz.size(), kMaxTzText);
        if (tz.find('<') != std::string::npos)
            numericNames.insert(r.key);
        const size_t space = value.find(' ');
        const bool summer = space != std::string::npos && value.substr(space + 1) != "Russia";
        const long jan = gmtOffAt(tz, 2025, 1, 15), jul = gmtOffAt(tz, 2025, 7, 15);
        if (!summer) {
            EXPECT_EQ(jan, base);
            EXPECT_EQ(jul, base);
        } else {
            // Exactly one of the two dates lies in summer time.
            EXPECT_EQ(jan + jul, 2 * base + 3600);
            EXPECT_TRUE(jan == base || jan == base + 3600) << jan;
        }
    }
    EXPECT_EQ(groups, 37);
    EXPECT_EQ(zones, 188);
    // Only the two-letter name needed the numeric form.
    EXPECT_EQ(numericNames, std::set<std::string>{"CT"});
}

struct Literal {
    const char* key;
    const char* tz;
};

class TimeZoneText : public ::testing::TestWithParam<Literal> {};

// The texts of the table's rows as users and scripts know them.
TEST_P(TimeZoneText, RowGivesItsText)
{
    const Literal& c = GetParam();
    EXPECT_EQ(zoneTz(c.key, valueOf(c.key).c_str()), c.tz);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TimeZoneText,
    ::testing::Values(Literal{"CET/CEST (EU)", "CET-1CEST,M3.5.0,M10.5.0"},
                      Literal{"NST/NDT (StJohns)", "NST3:30NDT,M3.2.0,M11.1.0"}, Literal{"IST", "IST-5:30"},
                      Literal{"LHST (Lord Howe Island)", "LHST-10:30LHST,M10.5.0,M3.5.0"},
                      Literal{"EET/EEST (Russia)", "EET-2"}, Literal{"GMT", "GMT0"},
                      Literal{"GMT/BST (EU)", "GMT0BST,M3.5.0,M10.5.0"}, Literal{"NUT", "NUT11"},
                      Literal{"MART", "MART9:30"}, Literal{"NPT", "NPT-5:45"},
                      Literal{"CHAST/CHADT (Chatham)", "CHAST-12:45CHADT,M10.1.0,M3.3.0"},
                      Literal{"LINT", "LINT-14"}, Literal{"CST", "CST6"},
                      // Two letters: the C library would take "CT-8" as UTC.
                      Literal{"CT", "<+08>-8"}));

TEST_F(TimeZone, RegionIsMatchedWithoutRegardToCase)
{
    ASSERT_NE(dstRule("EU"), nullptr);
    EXPECT_STREQ(dstRule("eu"), dstRule("EU"));
    EXPECT_STREQ(dstRule("new zealand"), "M10.1.0,M3.3.0");
    EXPECT_EQ(zoneTz("CET/CEST (EU)", "UTC+1:00 eu"), "CET-1CEST,M3.5.0,M10.5.0");
    EXPECT_EQ(dstRule("Russia"), nullptr);
    EXPECT_EQ(dstRule(""), nullptr);
}

struct Odd {
    const char* what;
    std::string key, zone, tz;
};

class TimeZoneOdd : public ::testing::TestWithParam<Odd> {};

// Rows the builder cannot read fully: name and offset only, within bounds.
TEST_P(TimeZoneOdd, GivesNameAndOffset)
{
    const Odd& c = GetParam();
    SCOPED_TRACE(c.what);
    const std::string tz = zoneTz(c.key.c_str(), c.zone.c_str());
    EXPECT_EQ(tz, c.tz);
    EXPECT_LE(tz.size(), kMaxTzText);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TimeZoneOdd,
    ::testing::Values(Odd{"region without a rule", "XYZ", "UTC+2:00 Russia", "XYZ-2"},
                      Odd{"no offset text", "ABC", "nonsense", "ABC0"},
                      Odd{"empty zone text", "ABC", "", "ABC0"},
                      Odd{"short daylight name", "ABC/D (EU)", "UTC+1:00 EU", "ABC-1<+02>,M3.5.0,M10.5.0"},
                      Odd{"west with minutes", "X", "UTC-9:30", "<-0930>9:30"},
                      Odd{"absurd hours", "ABC", "UTC+123456789:00", "ABC0"},
                      // Digits beyond any integer, either sign: no offset.
                      Odd{"hours past every integer", "ABC", "UTC000000000003875452115493060608", "ABC0"},
                      Odd{"negative hours past every integer", "ABC", "UTC-99999999999999999999:30", "ABC0:30"},
                      Odd{"minutes past every integer", "ABC", "UTC+2:99999999999999999999", "ABC-2"},
                      Odd{"long name", std::string(200, 'A'), "UTC+1:00", std::string(63, 'A') + "-1"},
                      Odd{"names cut at 63", std::string(30, 'A') + "/" + std::string(40, 'B') + " (EU)",
                          "UTC+1:00 EU", std::string(30, 'A') + "-1" + std::string(32, 'B') + ",M3.5.0,M10.5.0"},
                      Odd{"text cut at 127", std::string(63, 'A') + " (EU)", "UTC+1:00 EU",
                          (std::string(63, 'A') + "-1" + std::string(63, 'A') + ",M3.5.0,M10.5.0").substr(0, 127)}));

// The current selection of the list, as the task applies it.
TEST_F(TimeZone, CurrentSelectionIsTheStoredKeysRow)
{
    ASSERT_TRUE(paramSet(pk::ntp_tzone, "CST"));
    EXPECT_EQ(currentZoneTz(), "CST6");
    ASSERT_TRUE(paramSet(pk::ntp_tzone, "CET/CEST (EU)"));
    EXPECT_EQ(currentZoneTz(), "CET-1CEST,M3.5.0,M10.5.0");
}

// ---- Zones that share a name ----

// The box's own parameter file with one line; the rows the reader refused.
std::vector<std::string> loadParamLine(const std::string& line)
{
    char path[] = "/tmp/tzfileXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {"(no file)"};
    const std::string text = line + "\n";
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    lseek(fd, 0, SEEK_SET);
    unlink(path);
    ParamReadReport report;
    paramTable().loadFd(&fd, &report);
    std::vector<std::string> refused;
    for (const ParamReadReport::Refused& r : report.refused)
        refused.push_back(r.key);
    if (!written)
        refused.push_back("(not written)");
    return refused;
}

class TimeZoneSharedNames : public TimeZone {
protected:
    void SetUp() override { kept_ = paramText(pk::ntp_tzone); }
    void TearDown() override
    {
        paramSet(pk::ntp_tzone, kept_.c_str());
        TimeZone::TearDown();
    }
    std::string kept_;
};

// Every zone row can be chosen: its key selects it and no other.
TEST_F(TimeZoneSharedNames, EveryZoneRowHasAKeyOfItsOwn)
{
    P3List& l = zoneList();
    std::set<std::string> keys;
    for (int i = 0; i < l.count(); ++i) {
        const P3Row& r = l.rows()[i];
        if (!r.key)
            continue;
        EXPECT_TRUE(keys.insert(r.key).second) << r.key;
        EXPECT_EQ(l.indexOf(r.key), i) << r.key;
    }
    EXPECT_EQ(keys.size(), 188u);
}

struct SharedName {
    const char* key;    // as the page posts it and the file stores it
    const char* value;  // the row's offset
    const char* tz;
};

class TimeZoneSharedNamesRow : public TimeZoneSharedNames, public ::testing::WithParamInterface<SharedName> {};

// Each row of a shared name through the parameter file, SNMP and the zone
// builder; the bare name (what stored files hold) keeps its first row.
TEST_P(TimeZoneSharedNamesRow, KeySelectsItsOwnZone)
{
    const SharedName& c = GetParam();
    P3List& l = zoneList();
    ASSERT_TRUE(paramSet(pk::ntp_tzone, "GMT"));
    EXPECT_TRUE(loadParamLine(std::string("ntp_tzone = ") + c.key).empty());
    EXPECT_EQ(l.key(), c.key);
    EXPECT_EQ(l.currentValue(), c.value);
    EXPECT_EQ(currentZoneTz(), c.tz);
    // The list shows the name under its group's heading.
    const std::string name = c.key;
    EXPECT_EQ(l.currentText(), name.substr(0, name.find(' ')));
    // What the box writes it reads back as the same row.
    EXPECT_EQ(l.stored(), c.key);
    // SNMP exchanges the key text.
    const int row = l.current();
    ASSERT_TRUE(paramSet(pk::ntp_tzone, "GMT"));
    ASSERT_EQ(l.setBySnmp(psnmp::kReserve1, c.key, psnmp::kOctetStr, std::strlen(c.key)), 0);
    ASSERT_EQ(l.setBySnmp(psnmp::kAction, c.key, psnmp::kOctetStr, std::strlen(c.key)), 0);
    EXPECT_EQ(l.current(), row);
    char buf[64];
    size_t n = 0;
    ASSERT_TRUE(l.getBySnmp(buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeZoneSharedNamesRow,
    ::testing::Values(SharedName{"CST", "UTC-6:00", "CST6"}, SharedName{"CST (UTC+8:00)", "UTC+8:00", "CST-8"},
                      SharedName{"CST (UTC+9:30)", "UTC+9:30", "CST-9:30"}, SharedName{"AST", "UTC-4:00", "AST4"},
                      SharedName{"AST (UTC+3:00)", "UTC+3:00", "AST-3"}, SharedName{"GST", "UTC-2:00", "GST2"},
                      SharedName{"GST (UTC+4:00)", "UTC+4:00", "GST-4"}, SharedName{"WST", "UTC-11:00", "WST11"},
                      SharedName{"WST (UTC+8:00)", "UTC+8:00", "WST-8"}, SharedName{"LKT", "UTC+5:30", "LKT-5:30"},
                      SharedName{"LKT (UTC+6:00)", "UTC+6:00", "LKT-6"}),
    [](const ::testing::TestParamInfo<SharedName>& i) { return "row" + std::to_string(i.index); });

class TimeZoneSharedNamesRefused : public TimeZoneSharedNames,
                                   public ::testing::WithParamInterface<const char*> {};

// A text that names no zone (a group heading's old value, its label, a
// key in other case or of another group) changes nothing on any path.
TEST_P(TimeZoneSharedNamesRefused, NoPathTakesIt)
{
    const std::string text = GetParam();
    P3List& l = zoneList();
    ASSERT_TRUE(paramSet(pk::ntp_tzone, "NZST/NZDT (New Zealand)"));
    const int row = l.current();
    EXPECT_EQ(l.setFromString(text.c_str()), 0);
    EXPECT_EQ(loadParamLine("ntp_tzone = " + text), std::vector<std::string>{"ntp_tzone"});
    EXPECT_EQ(l.setBySnmp(psnmp::kReserve1, text.data(), psnmp::kOctetStr, text.size()), psnmp::kWrongValue);
    EXPECT_EQ(l.current(), row);
    EXPECT_EQ(currentZoneTz(), "NZST-12NZDT,M10.1.0,M3.3.0");
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeZoneSharedNamesRefused,
                         ::testing::Values("UTC+8:00", "cst", "CST (UTC+1:00)", "CST (UTC-6:00)"));

// A heading's old value: a page or SNMP that sends it is refused, while a
// parameter file that holds it (written when a heading could be chosen,
// which left the clock on UTC) keeps meaning UTC.
TEST_F(TimeZoneSharedNames, StoredHeadingKeepsUtc)
{
    P3List& l = zoneList();
    ASSERT_TRUE(paramSet(pk::ntp_tzone, "NZST/NZDT (New Zealand)"));
    const int row = l.current();
    EXPECT_EQ(l.setFromString("optgroup"), 0);
    EXPECT_EQ(l.setBySnmp(psnmp::kReserve1, "optgroup", psnmp::kOctetStr, 8), psnmp::kWrongValue);
    EXPECT_EQ(l.current(), row);
    EXPECT_TRUE(loadParamLine("ntp_tzone = optgroup").empty());
    EXPECT_EQ(l.key(), std::string("GMT"));
    EXPECT_EQ(currentZoneTz(), "GMT0");
}

// The start-up's zone, before the first monitoring line, with or without
// NTP: the log's lines are in one local time from the first on.
struct StartZoneCase {
    const char* name;
    const char* ntp;
    const char* server;
    bool applied;
};

class MoniTimeBaseStartZone : public TimeZone,
                              public ::testing::WithParamInterface<StartZoneCase> {};

TEST_P(MoniTimeBaseStartZone, AppliedBeforeTheTimeTaskRuns)
{
    const StartZoneCase& c = GetParam();
    const std::string ntp = paramText(pk::ntp), server = paramText(pk::ntp_server),
                      zone = paramText(pk::ntp_tzone);
    setenv("TZ", "UTC", 1);
    ASSERT_TRUE(paramSet(pk::ntp, c.ntp));
    ASSERT_TRUE(paramSet(pk::ntp_server, c.server));
    ASSERT_TRUE(paramSet(pk::ntp_tzone, "NST/NDT (StJohns)"));
    EXPECT_EQ(applyStartTimeZone(), c.applied);
    const char* tz = std::getenv("TZ");
    EXPECT_STREQ(tz, c.applied ? "NST3:30NDT,M3.2.0,M11.1.0" : "UTC");
    paramSet(pk::ntp, ntp.c_str());
    paramSet(pk::ntp_server, server.c_str());
    paramSet(pk::ntp_tzone, zone.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, MoniTimeBaseStartZone,
                         ::testing::Values(StartZoneCase{"ServerNamed", "on", "198.18.0.1", true},
                                           StartZoneCase{"NtpOff", "off", "198.18.0.1", true},
                                           StartZoneCase{"NoServer", "on", "", true}),
                         [](const ::testing::TestParamInfo<StartZoneCase>& i) {
                             return std::string(i.param.name);
                         });
}  // namespace
