// The forwarder's message bytes: both header forms, the body, the cut.
#include "syslog_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// 2026-03-03 14:05:09 UTC; the tests run with TZ=UTC.
constexpr time_t kWall = 1772546709;

// Builds one line into a stack buffer of exactly kSyslogLineMax bytes and makes a string of the
// returned length. The sender address and host name are the same for every case, so only the
// header form, the counter and the fields vary.
std::string build(bool ietf, unsigned counter, const SyslogLineFields& f)
{
    char out[kSyslogLineMax];
    int n = buildSyslogLine(out, ietf, "198.18.0.2", "TestBox", counter, f);
    return std::string(out, size_t(n));
}

// Every record built here has the application name "TestBox", the fixed wall time and 123456 in
// its fifth field. The length is taken with strlen, so the text must end in a NUL, and the length
// does not count it.
SyslogLineFields fields(int pri, int taskId, int number, const char* text)
{
    return SyslogLineFields{pri, "TestBox", number, taskId, 123456, kWall, text, int(std::strlen(text))};
}

struct LineCase {
    const char* name;
    bool ietf;
    unsigned counter;
    SyslogLineFields f;
    const char* expected;
};

TEST(SyslogLine, HeaderAndBodyBytes)
{
    // The zone is set before any line is built so the 3164 header's broken-down time matches the
    // expected strings; under another zone the hour would shift.
    setenv("TZ", "UTC", 1);
    tzset();
    // In the 5424 form a task id of 0 becomes "-", while the 3164 form prints it as " 0:". The
    // counter shows up as the message id "ID<counter>", and the number is right-aligned in four
    // places.
    const LineCase cases[] = {
        {"5424, log line of a task", true, 2, fields(13, 5, 42, "x\r\n"),
         "<13>1 2026-03-03T14:05:09Z 198.18.0.2 TestBox 5 ID2 - 56   42: x\r\n"},
        {"5424, outside tasks", true, 7, fields(13, 0, 1234, "y\r\n"),
         "<13>1 2026-03-03T14:05:09Z 198.18.0.2 TestBox - ID7 - 56  1234: y\r\n"},
        {"5424, banner", true, 0, fields(45, 3, 0, "### b\r\n"),
         "<45>1 2026-03-03T14:05:09Z 198.18.0.2 TestBox 3 ID0 - 56    0: ### b\r\n"},
        {"3164, log line of a task", false, 2, fields(13, 5, 42, "x\r\n"),
         "<13>Mar  3 14:05:09 TestBox TestBox:  5:   1234.56| 56   42: x\r\n"},
        {"3164, outside tasks", false, 2, fields(13, 0, 42, "x\r\n"),
         "<13>Mar  3 14:05:09 TestBox TestBox:  0:   1234.56| 56   42: x\r\n"},
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(build(c.ietf, c.counter, c.f), c.expected) << c.name;
}

TEST(SyslogLine, TimeThatCannotBeBrokenDownIsADash)
{
    // The largest 64-bit time_t has a year that does not fit the broken-down struct, so the
    // builder cannot format it.
    SyslogLineFields f = fields(13, 1, 1, "z\r\n");
    f.wall = time_t(0x7fffffffffffffffLL);
    // Only PRI, version and the following field are compared; that field must be a single dash.
    EXPECT_EQ(build(true, 0, f).substr(0, 8), "<13>1 - ");
}

TEST(SyslogLine, LongMessageIsCutAndStaysFramed)
{
    for (bool ietf : {true, false}) {
        // 1100 bytes of text plus CRLF overflow the buffer whatever the header, so both forms must
        // cut.
        std::string text(1100, 'a');
        text += "\r\n";
        SyslogLineFields f = fields(13, 1, 1, text.c_str());
        std::string line = build(ietf, 0, f);
        // ASSERT, not EXPECT, so the substr calls below never run on a line shorter than three
        // bytes.
        ASSERT_EQ(line.size(), size_t(kSyslogLineMax)) << ietf;
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one record only";
        // The byte before the CRLF is still text, so the cut overwrites the tail with the
        // terminator instead of dropping it.
        EXPECT_EQ(line.substr(line.size() - 3, 1), "a");
    }
    // Exactly at the limit: nothing is replaced.
    std::string head = build(true, 0, fields(13, 1, 1, ""));
    // The text is sized to fill the buffer exactly: with a 60-byte header, kSyslogLineMax - 62
    // 'b's plus the 2-byte CRLF end on the last byte.
    std::string text(size_t(kSyslogLineMax) - head.size() - 2, 'b');
    text += "\r\n";
    std::string line = build(true, 0, fields(13, 1, 1, text.c_str()));
    EXPECT_EQ(line, head + text);
}

}  // namespace
