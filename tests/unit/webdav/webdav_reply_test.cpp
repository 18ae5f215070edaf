// The reply reader: status lines, header lines, body framing and the
// running number read back from the index file.
#include "webdav_reply.h"
#include "webdav_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HeadCase {
    const char* name;
    const char* head;
    int status;
    long length;
    bool chunked;
    bool close;
};

const HeadCase kHeads[] = {
    {"Created", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 201, 0, false, false},
    {"NoReasonPhrase", "HTTP/1.1 204\r\n\r\n", 204, -1, false, false},
    {"CloseAnyCase", "HTTP/1.1 200 OK\r\nconnection:   CLOSE  \r\nContent-Length: 5\r\n\r\n", 200,
     5, false, true},
    {"CloseAmongOthers", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\n\r\n", 200, -1, false,
     false},
    {"Chunked", "HTTP/1.1 207 Multi-Status\r\nTransfer-Encoding: Chunked\r\n\r\n", 207, -1, true,
     false},
    {"HeaderNamesAnyCase", "HTTP/1.0 404 Not Found\r\ncontent-length: 12\r\n\r\n", 404, 12, false,
     false},
    {"BadLength", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", 200, -1, false, false},
    {"HugeLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 200, -1,
     false, false},
    {"NotHttp", "ICY 200 OK\r\n\r\n", -1, -1, false, false},
    {"NoBlankAfterVersion", "HTTP/1.1200 OK\r\n\r\n", -1, -1, false, false},
    {"TwoDigitStatus", "HTTP/1.1 20 OK\r\n\r\n", -1, -1, false, false},
    {"FourDigitStatus", "HTTP/1.1 2000 OK\r\n\r\n", -1, -1, false, false},
    {"Empty", "\r\n\r\n", -1, -1, false, false},
};

class WebDavReplyHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(WebDavReplyHead, StatusAndFraming)
{
    const HeadCase& c = GetParam();
    const std::string head = c.head;
    ASSERT_EQ(davHeadEnd(head.data(), int(head.size())), int(head.size()));
    DavReplyHead h = davParseHead(head.data(), int(head.size()));
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.contentLength, c.length);
    EXPECT_EQ(h.chunked, c.chunked);
    EXPECT_EQ(h.close, c.close);
}

INSTANTIATE_TEST_SUITE_P(Heads, WebDavReplyHead, ::testing::ValuesIn(kHeads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebDavReplyHeadEnd, IncompleteHeadHasNoEnd)
{
    const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n";
    EXPECT_EQ(davHeadEnd(part.data(), int(part.size())), 0);
    const std::string whole = part + "\r\nabc";
    EXPECT_EQ(davHeadEnd(whole.data(), int(whole.size())), int(part.size()) + 2);
}

struct BodyCase {
    const char* name;
    const char* head;
    std::string bytes;
    bool complete;
    bool broken;
    std::string kept;
    int used;  // -1: all of bytes
};

const BodyCase kBodies[] = {
    {"Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", true, false, "hello", -1},
    {"LengthThenStray", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "hiHTTP", true, false, "hi",
     2},
    {"LengthShort", "HTTP/1.1 404 X\r\nContent-Length: 9\r\n\r\n", "four", false, false, "four",
     -1},
    {"Chunked", "HTTP/1.1 207 X\r\nTransfer-Encoding: chunked\r\n\r\n",
     "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", true, false, "hello world", -1},
    {"ChunkedTrailer", "HTTP/1.1 207 X\r\nTransfer-Encoding: chunked\r\n\r\n",
     "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", true, false, "abc", -1},
    {"ChunkedUpperHex", "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n",
     "A\r\n0123456789\r\n0\r\n\r\n", true, false, "0123456789", -1},
    {"ChunkedBadSize", "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\nabc\r\n",
     false, true, "", -1},
    {"ChunkedNoCrLfAfterData", "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n",
     "3\r\nabcdef\r\n", false, true, "abc", -1},
    {"ChunkedOverflowingSize", "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n",
     "fffffffffffffffffffffff\r\n", false, true, "", -1},
    {"ChunkedEndless", "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n",
     std::string(2000, '1'), false, true, "", -1},
    {"NoContent", "HTTP/1.1 204 X\r\n\r\n", "", true, false, "", -1},
    {"UntilClose", "HTTP/1.0 200 OK\r\n\r\n", "everything", false, false, "everything", -1},
};

class WebDavReplyBody : public ::testing::TestWithParam<BodyCase> {};

// Fed whole and byte by byte, the framing ends at the same place.
TEST_P(WebDavReplyBody, FramingEndsTheBody)
{
    const BodyCase& c = GetParam();
    const std::string head = c.head;
    const DavReplyHead h = davParseHead(head.data(), int(head.size()));
    const bool hasBody = h.status != 204;
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
        DavBody b(h, hasBody, 4096);
        int used = 0;
        if (bytewise) {
            for (size_t i = 0; i < c.bytes.size(); ++i) {
                int u = b.feed(c.bytes.data() + i, 1);
                used += u;
                if (u == 0 || b.broken())
                    break;
            }
        } else {
            used = b.feed(c.bytes.data(), int(c.bytes.size()));
        }
        EXPECT_EQ(b.complete(), c.complete);
        EXPECT_EQ(b.broken(), c.broken);
        EXPECT_EQ(b.kept(), c.kept);
        if (!c.broken) {
            EXPECT_EQ(used, c.used < 0 ? int(c.bytes.size()) : c.used);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, WebDavReplyBody, ::testing::ValuesIn(kBodies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebDavReplyBodyKeep, OversizedBodyIsReadWholeAndCut)
{
    const std::string head = "HTTP/1.1 404 X\r\nContent-Length: 10000\r\n\r\n";
    DavBody b(davParseHead(head.data(), int(head.size())), true, 4096);
    const std::string body(10000, 'x');
    EXPECT_EQ(b.feed(body.data(), int(body.size())), 10000);
    EXPECT_TRUE(b.complete());
    EXPECT_EQ(b.kept().size(), 4096u);
}

// The index file is the support information text with the last file name.
std::string indexFile(const std::string& last)
{
    return "\r\n  Device: Box\r\n" + std::string(200, '-') + "\r\n>> finally written:" + last +
        "\r\n";
}

struct NumberCase {
    const char* name;
    std::string body;
    int current;
    int next;
};

const NumberCase kNumbers[] = {
    {"Continues", indexFile("/TestBox_041.txt"), 3, 42},
    {"Zero", indexFile("/TestBox_000.txt"), 7, 1},
    {"LastUsable", indexFile("/TestBox_098.txt"), 3, 99},
    {"NinetyNineKeepsIndex", indexFile("/TestBox_099.txt"), 3, 3},
    {"LargeKeepsIndex", indexFile("/TestBox_123456789012.txt"), 3, 3},
    {"NoNumberKeepsIndex", indexFile("/TestBox_.txt"), 4, 4},
    {"NameWithUnderscore", indexFile("/My_Box_041.txt"), 5, 5},
    {"LastMarkCounts", indexFile("/TestBox_010.txt") + indexFile("/TestBox_020.txt"), 1, 21},
    {"ShortMarkSkipped", indexFile("/TestBox_030.txt") + ">>abc", 1, 31},
    {"ShortBody", "\r\n>> finally written:/TestBox_041.txt\r\n", 3, 3},
    {"NoMark", std::string(300, 'x'), 6, 6},
    {"NoColon", std::string(200, 'x') + ">> finally written /TestBox_041.txt", 6, 6},
};

class WebDavReplyIndex : public ::testing::TestWithParam<NumberCase> {};

TEST_P(WebDavReplyIndex, NextFileNumber)
{
    const NumberCase& c = GetParam();
    EXPECT_EQ(davNextFileNumber(c.body.data(), int(c.body.size()), c.current), c.next);
}

INSTANTIATE_TEST_SUITE_P(Index, WebDavReplyIndex, ::testing::ValuesIn(kNumbers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebDavReplyRequest, AuthorizationStaysOnOneLine)
{
    const std::string cred = std::string(60, 'u') + ":" + std::string(66, 'p');
    const std::string a = davAuthorization(cred.data(), int(cred.size()));
    EXPECT_EQ(a.size(), 4u * ((cred.size() + 2) / 3));
    EXPECT_EQ(a.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(davAuthorization("tester:Secret-42", 16), "dGVzdGVyOlNlY3JldC00Mg==");
}

TEST(WebDavReplyRequest, HostCarriesOnlyAnOtherPort)
{
    EXPECT_EQ(davHostHeader("dav.test", 80, false), "dav.test");
    EXPECT_EQ(davHostHeader("dav.test", 443, true), "dav.test");
    EXPECT_EQ(davHostHeader("dav.test", 8080, false), "dav.test:8080");
    EXPECT_EQ(davHostHeader("dav.test", 443, false), "dav.test:443");
    EXPECT_EQ(davHostHeader("dav.test", 80, true), "dav.test:80");
}

TEST(WebDavIpv6UrlHost, AddressInBrackets)
{
    EXPECT_EQ(davHostHeader("2001:db8::1", 80, false), "[2001:db8::1]");
    EXPECT_EQ(davHostHeader("2001:db8::1", 8443, true), "[2001:db8::1]:8443");
}

}  // namespace
