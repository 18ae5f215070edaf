// Splitting, decoding and normalising request URLs.
#include "web_url.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

struct SplitCase {
    const char* in;
    bool ok;
    const char* path;
    const char* query;  // null: none
};

const SplitCase kSplit[] = {
    {"/%41b%2fc", true, "/Ab/c", nullptr},
    {"/%4g.html", true, "/%4g.html", nullptr},  // not hex: kept
    {"/a%4", false, "", nullptr},               // too close to the end
    {"/a%", false, "", nullptr},
    {"/a+b.html?x=1+2", true, "/a b.html", "x=1+2"},
    {"/page.html#frag?q=1", true, "/page.html", "q=1"},
    {"/page.html#frag", true, "/page.html", nullptr},
    {"/p?%zz", true, "/p", "%zz"},  // the query is not decoded
};

TEST(WebUrlSplit, DecodesThePathAndCutsTheQuery)
{
    for (const SplitCase& c : kSplit) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        char* query = nullptr;
        EXPECT_EQ(splitUrl(buf, &query), c.ok) << c.in;
        if (!c.ok)
            continue;
        EXPECT_STREQ(buf, c.path) << c.in;
        if (c.query)
            EXPECT_STREQ(query ? query : "(none)", c.query) << c.in;
        else
            EXPECT_EQ(query, nullptr) << c.in;
    }
}

TEST(WebUrlSplit, ReportsADecodedNul)
{
    char buf[] = "/start.html%00.txt";
    bool cut = false;
    ASSERT_TRUE(splitUrl(buf, nullptr, &cut));
    EXPECT_TRUE(cut);
}

struct DecodeCase {
    const char* in;
    const char* out;
};

const DecodeCase kDecode[] = {
    {"a+b", "a b"}, {"%41%62", "Ab"}, {"%zz", "%zz"}, {"100%", "100%"}, {"%4", "%4"}, {"x%2", "x%2"}, {"", ""},
};

TEST(WebUrlFormDecode, KeepsWhatIsNotAnEscape)
{
    for (const DecodeCase& c : kDecode) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(formDecode(buf), int(std::strlen(c.out))) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

struct NormCase {
    const char* in;
    const char* out;
    const char* lang;  // "" none
};

const NormCase kNorm[] = {
    {"/a//b/./c/../d.html", "/a/b/c/d.html", ""},
    {"/start_de.html", "/start.html", "de"},
    {"/index_fr.html", "/index.html", "fr"},
    {"/help/helpde.html", "/help/helpde.html", "de"},
    {"/help/help.html", "/help/help.html", ""},  // 15 characters: no code
    {"/security/port_access.html", "/security/port_access.html", ""},
    {"/usbport_12.html", "/usbport_12.html", ""},  // a digit is no language
    {"/my page.html", "/my_page.html", ""},
    {"/x_de", "/x", "de"},
};

TEST(WebUrlNormalize, DropsDotSegmentsAndTakesTheLanguage)
{
    for (const NormCase& c : kNorm) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        char lang[3] = {};
        normalizePath(buf, lang);
        EXPECT_STREQ(buf, c.out) << c.in;
        EXPECT_STREQ(lang, c.lang) << c.in;
    }
}

// What the routing sees after splitting and normalising: a path that still
// holds a ".." segment is never served.
struct TraversalCase {
    const char* in;
    const char* path;
    bool escapes;
};

const TraversalCase kTraversal[] = {
    {"/..", "/..", true},
    {"/%2e%2e/etc/params.dat", "/etc/params.dat", false},  // stays under the root
    {"/._de./x", "/../x", true},
    {"/a/..%2f..", "/a/..", true},
    {"/a/%2e%2e", "/a/..", true},
    {"/a/../b.html", "/a/b.html", false},
    {"/x..y/z", "/x..y/z", false},
    {"/..a", "/..a", false},
};

TEST(WebUrlNormalize, TraversalStaysVisible)
{
    for (const TraversalCase& c : kTraversal) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        ASSERT_TRUE(splitUrl(buf, nullptr)) << c.in;
        char lang[3] = {};
        normalizePath(buf, lang);
        EXPECT_STREQ(buf, c.path) << c.in;
        EXPECT_EQ(pathEscapes(buf), c.escapes) << c.in;
    }
}

}  // namespace
