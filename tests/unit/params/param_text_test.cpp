/*
 * Exercises text parameters: which characters and lengths each one accepts, secrets with the
 * "****" keep marker, empty text restoring a default, change marking, cut output, whole values for
 * readers while a writer replaces the text, and UTF-8 validation on every set path. Every refused
 * input must leave the stored value and the change mark as they were.
 */
#include "fixture.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

struct TextCase {
    const char* key;
    std::string text;
    bool accepted;
};

// Only the first 16 bytes are shown, so the full length is appended to keep long rows apart.
void PrintTo(const TextCase& c, std::ostream* os)
{
    // Test names must stay printable: control characters as hex.
    *os << c.key << "_";
    for (unsigned char ch : c.text.substr(0, 16)) {
        if (ch < 0x20 || ch == 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "%%%02x", ch);
            *os << b;
        } else {
            *os << ch;
        }
    }
    *os << "_len" << c.text.size();
}

class ParamTextCheck : public ::testing::TestWithParam<TextCase> {};

// A refused text leaves value and mark as they were.
TEST_P(ParamTextCheck, RefusedTextChangesNothing)
{
    FixtureTable t;
    const TextCase& c = GetParam();
    Param* p = t[c.key];
    std::string before = p->stored();
    // The explicit length passes every byte, including an embedded NUL.
    int bits = p->setFromString(c.text.data(), int(c.text.size()));
    if (c.accepted) {
        EXPECT_NE(bits, 0);
    } else {
        EXPECT_EQ(bits, 0);
        EXPECT_EQ(p->stored(), before);
        EXPECT_FALSE(p->isChanged());
    }
}

// admin_pwd takes 8 to 64 characters, plus "" and "****", which pass outside that range. disp_def
// refuses E1, E5, lower case and three characters. ip_filter_1 accepts empty text and an IPv6
// prefix, but refuses prefix 33 and a bare slash. fx_text refuses control characters, DEL and
// blanks at either end, while inner blanks and UTF-8 are accepted. syslogng_srv refuses 65
// characters.
INSTANTIATE_TEST_SUITE_P(
    Param, ParamTextCheck,
    ::testing::Values(
        // secret with a length range: keep and empty pass without the range
        TextCase{"admin_pwd", "", true}, TextCase{"admin_pwd", "****", true},
        TextCase{"admin_pwd", "abc", false}, TextCase{"admin_pwd", std::string(7, 'a'), false},
        TextCase{"admin_pwd", std::string(8, 'a'), true},
        TextCase{"admin_pwd", std::string(64, 'a'), true},
        TextCase{"admin_pwd", std::string(65, 'a'), false},
        // the display code
        TextCase{"disp_def", "A1", true}, TextCase{"disp_def", "DS", true},
        TextCase{"disp_def", "E5", false}, TextCase{"disp_def", "E1", false},
        TextCase{"disp_def", "ds", false}, TextCase{"disp_def", "ABC", false},
        // address with prefix
        TextCase{"ip_filter_1", "10.1.0.0/16", true}, TextCase{"ip_filter_1", "10.1.0.0/33", false},
        TextCase{"ip_filter_1", "", true}, TextCase{"ip_filter_1", "fe80::1/64", true},
        TextCase{"ip_filter_1", "10.1.0.0/", false},
        // control characters and blanks at the ends
        TextCase{"fx_text", "a\nb = x", false}, TextCase{"fx_text", "a\rb", false},
        TextCase{"fx_text", std::string("a\0b", 3), false}, TextCase{"fx_text", "a\tb", false},
        TextCase{"fx_text", "a\x7f", false}, TextCase{"fx_text", " lead", false},
        TextCase{"fx_text", "trail ", false}, TextCase{"fx_text", "in side", true},
        TextCase{"fx_text", "Grüße", true}, TextCase{"syslogng_srv", std::string(65, 'x'), false}));

TEST(ParamText, LengthLimitOfSetFromString)
{
    FixtureTable t;
    Param* p = t["fx_text"];
    std::string s1024(1024, 'x'), s1025(1025, 'y');
    // setFromString allows up to 1024 characters: 1025 is refused and leaves fx_text empty, while
    // 1024 is stored and returns PA_LIVE.
    EXPECT_EQ(p->setFromString(s1025.c_str()), 0);
    EXPECT_EQ(p->stored(), "");
    EXPECT_EQ(p->setFromString(s1024.c_str()), PA_LIVE);
    EXPECT_EQ(p->stored(), s1024);
}

TEST(ParamText, SecretKeepKeepsValueAndReportsAction)
{
    FixtureTable t;
    Param* p = t["admin_pwd"];
    ASSERT_NE(p->setFromString("password1"), 0);
    t.table.commit();
    // "****" keeps the committed secret, returns the action bits and leaves no mark. toString
    // shows the four asterisks, not the secret.
    EXPECT_EQ(p->setFromString("****"), PA_NETRESTART);
    EXPECT_EQ(p->stored(), "password1");
    EXPECT_FALSE(p->isChanged());
    char buf[16];
    EXPECT_EQ(p->toString(buf, sizeof buf, true), 4);
    EXPECT_STREQ(buf, "****");
}

TEST(ParamText, EmptyRestoresDefault)
{
    FixtureTable t;
    auto* p = static_cast<PCharP*>(t["mailsub"]);
    // Empty text restores the default. At the start the value is already the default, so the set
    // succeeds without a mark. After "%p" is committed, empty text brings back "%p %N: %E" and
    // marks the change.
    EXPECT_NE(p->setFromString(""), 0);
    EXPECT_FALSE(p->isChanged()) << "already the default";
    p->setFromString("%p");
    t.table.commit();
    EXPECT_EQ(p->setFromString(""), PA_NETRESTART);
    EXPECT_EQ(p->get(), "%p %N: %E");
    EXPECT_TRUE(p->isChanged());
    EXPECT_TRUE(p->isDefault());
}

TEST(ParamText, SetMarksOnlyADifference)
{
    FixtureTable t;
    auto* p = static_cast<PCharP*>(t["trapcommu_1"]);
    p->setFromString("gorsel");
    EXPECT_FALSE(p->isChanged());
    p->setFromString("public");
    EXPECT_TRUE(p->isChanged());
    // With a length of 6, only "public" is taken from "public!".
    EXPECT_TRUE(p->set("public!", 6));
    EXPECT_EQ(p->get(), "public");
}

TEST(ParamText, ToStringCutsAndTerminates)
{
    FixtureTable t;
    Param* p = t["trapcommu_1"];
    char buf[4] = {'x', 'x', 'x', 'x'};
    // A 4-byte buffer holds 3 characters plus the terminator, so the call returns 3, and a size of
    // 0 returns 0.
    EXPECT_EQ(p->toString(buf, sizeof buf, true), 3);
    EXPECT_STREQ(buf, "gor");
    EXPECT_EQ(p->toString(buf, 0, true), 0);
    Param* empty = t["syslogng_srv"];
    // An empty value writes an empty string, returns 0 and reports no value.
    EXPECT_EQ(empty->toString(buf, sizeof buf, true), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(empty->hasValue());
}

// Readers copy the text out under the lock, so a writer replacing it can
// never hand them freed or half-written memory.
TEST(ParamTextConcurrency, ReadersSeeWholeValuesWhileAWriterSets)
{
    FixtureTable t;
    auto* p = static_cast<PCharP*>(t["fx_text"]);
    const std::string a(200, 'a');
    const std::string b = "b";
    std::atomic<bool> stop{false};
    // The writer alternates a 200-character text with "b" 20000 times, and the reader counts any
    // result from get, toString or getBySnmp that is neither whole value.
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            p->set(i % 2 ? a.c_str() : b.c_str(), -1);
        stop = true;
    });
    int bad = 0;
    char buf[512];
    while (!stop) {
        std::string g = p->get();
        // Empty results are skipped, because fx_text starts empty until the writer's first set.
        if (!g.empty() && g != a && g != b)
            ++bad;
        int n = p->toString(buf, sizeof buf, true);
        if (n && std::string(buf, size_t(n)) != a && std::string(buf, size_t(n)) != b)
            ++bad;
        size_t len = 0;
        if (p->getBySnmp(buf, sizeof buf, &len) && len && std::string(buf, len) != a &&
            std::string(buf, len) != b)
            ++bad;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace

namespace {

// Text parameters hold UTF-8 only: a byte sequence that is not UTF-8 is
// refused as a control character is, by every path that sets a text (the
// file and the forms through setFromString, SNMP in RESERVE1).
TEST(Utf8Refused, TextParametersTakeOnlyUtf8)
{
    // The accepted rows are well-formed sequences of two, three and four bytes; the refused rows
    // cover each malformed kind named in their labels.
    const struct {
        const char* what;
        std::string text;
        bool taken;
    } cases[] = {
        {"two-byte", "B\xC3\xBCro", true},
        {"three-byte", "\xE6\x97\xA5\xE6\x9C\xAC", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"stray bytes", "Box\xFF\xFE\xC3(x", false},
        {"lone continuation", "a\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut short", "x\xE6\x97", false},
        {"Latin-1",
         "Gr\xFC\xDF"
         "e",
         false},
    };
    for (const auto& c : cases) {
        FixtureTable t;
        Param* p = t["fx_text"];
        EXPECT_EQ(p->check(c.text.c_str()), c.taken) << c.what;
        EXPECT_EQ(p->setFromString(c.text.data(), int(c.text.size())) != 0, c.taken) << c.what;
        // A refused text leaves fx_text at its empty starting value.
        EXPECT_EQ(p->stored(), c.taken ? c.text : "") << c.what;
        // textCharsOk must give the same verdict on the same bytes.
        EXPECT_EQ(textCharsOk(c.text.data(), c.text.size()), c.taken) << c.what;
        // The SNMP path is checked on any_name in RESERVE1: an accepted text answers 0, and a
        // refused one answers kWrongValue.
        const int status = t["any_name"]->setBySnmp(psnmp::kReserve1, c.text.data(),
                                                    psnmp::kOctetStr, c.text.size());
        EXPECT_EQ(status, c.taken ? 0 : psnmp::kWrongValue) << c.what;
        // paramRefusal names the reason: Refusal::Characters for a refused text and Refusal::None
        // for an accepted one.
        ParamRefusal why = paramRefusal(p, c.text.c_str());
        EXPECT_EQ(why.why, c.taken ? Refusal::None : Refusal::Characters) << c.what;
    }
}

}  // namespace
