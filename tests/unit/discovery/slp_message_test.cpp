// SLPv1 request reading, the URL text and the reply layout.
#include "slp_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {
// A service request: version 1, function 1, the given previous-responder
// list and predicate; xid 0x1234, language "en".
std::vector<uint8_t> request(const std::string& predicate, const std::string& prList = "",
                             int version = 1, int function = 1)
{
    std::vector<uint8_t> m = {
        uint8_t(version), uint8_t(function), 0, 0, 0, 0, 'e', 'n', 0, 3, 0x12, 0x34};
    m.push_back(uint8_t(prList.size() >> 8));
    m.push_back(uint8_t(prList.size()));
    m.insert(m.end(), prList.begin(), prList.end());
    m.push_back(uint8_t(predicate.size() >> 8));
    m.push_back(uint8_t(predicate.size()));
    m.insert(m.end(), predicate.begin(), predicate.end());
    m[3] = uint8_t(m.size());
    return m;
}

bool accepted(const std::vector<uint8_t>& m, SlpSettings* out = nullptr)
{
    SlpSettings s;
    const bool ok = parseSlpRequest(m.data(), m.size(), s);
    if (out)
        *out = s;
    return ok;
}

TEST(SlpMessage, WhichRequestsAreAnswered)
{
    const std::string type = "service:x-vyrps://";
    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
        bool answered;
    } cases[] = {
        {"the service type", request(type), true},
        {"the service type after other text", request("(x)" + type + "/"), true},
        {"a previous-responder list is skipped", request(type, "198.18.0.9,198.18.0.10"), true},
        {"another service type", request("service:printer://x/"), false},
        {"version 2", request(type, "", 2), false},
        {"function 3", request(type, "", 1, 3), false},
        {"no '/' at all", request("service:x-vyrps:"), false},
        {"16 characters after the cut", request("service:x-vyrps/"), false},
        {"1024 characters", request(type + std::string(1024 - type.size() - 1, 'a') + "/"), true},
        {"1025 characters", request(type + std::string(1025 - type.size() - 1, 'a') + "/"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accepted(c.msg), c.answered) << c.what;
}

TEST(SlpMessage, LengthFieldsBeyondTheDatagramAreRefused)
{
    const std::vector<uint8_t> good = request("service:x-vyrps://X-VYR-NAME == a/");
    std::vector<uint8_t> longList = good;
    longList[12] = 0x7f;  // L far past the end
    std::vector<uint8_t> longPredicate = good;
    longPredicate[14] = 0x03;  // n = 0x3xx, past the end but below 1025
    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
    } cases[] = {
        {"empty", {}},
        {"13 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 13)},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 14)},
        {"L past the end", longList},
        {"n past the end", longPredicate},
        {"predicate cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(accepted(c.msg)) << c.what;
    EXPECT_TRUE(accepted(good));
}

TEST(SlpMessage, SetAttributes)
{
    SlpSettings s;
    ASSERT_TRUE(accepted(request("service:x-vyrps://x-vyr-name == DEV1,X-VYR-IP == 198.18.0.7,"
                                 "X-VYR-IPMASK == 255.255.0.0,X-VYR-IPGATE == 198.18.0.1,"
                                 "X-VYR-IPv6 == [2001:db8::7]/64,X-VYR-GATEv6 == [2001:db8::1]/"),
                         &s));
    EXPECT_TRUE(s.hasName);
    EXPECT_EQ(s.name, "DEV1");
    EXPECT_STREQ(s.ip.text(), "198.18.0.7");
    EXPECT_EQ(slpPrefixOfMask(s.mask), 16);
    EXPECT_STREQ(s.gate.text(), "198.18.0.1");
    EXPECT_STREQ(s.ipv6.text(), "2001:db8::7");
    EXPECT_EQ(s.ipv6Prefix, 64);
    EXPECT_STREQ(s.gate6.text(), "2001:db8::1");
}

TEST(SlpMessage, UnparsableOrMalformedItemsAreIgnored)
{
    struct Case {
        const char* what;
        std::string attrs;
    } cases[] = {
        {"no blank before ==", "X-VYR-IP==198.18.0.7"},
        {"no ==", "X-VYR-IP 198.18.0.7"},
        {"octet above 255", "X-VYR-IP == 198.18.0.256"},
        {"three octets", "X-VYR-IP == 198.18.0"},
        {"trailing text", "X-VYR-IP == 198.18.0.7x"},
        {"IPv6 without brackets", "X-VYR-IPv6 == 2001:db8::7"},
        {"IPv6 prefix above 128", "X-VYR-IPv6 == [2001:db8::7]/129"},
        {"keyword of 51 characters", std::string(51, 'X') + " == 1"},
    };
    for (const Case& c : cases) {
        SlpSettings s;
        ASSERT_TRUE(accepted(request("service:x-vyrps://" + c.attrs + "/"), &s)) << c.what;
        EXPECT_FALSE(s.ip.isSet()) << c.what;
        EXPECT_FALSE(s.ipv6.isSet()) << c.what;
    }
    // A name longer than 120 characters is no name.
    SlpSettings s;
    ASSERT_TRUE(
        accepted(request("service:x-vyrps://X-VYR-NAME == " + std::string(121, 'n') + "/"), &s));
    EXPECT_FALSE(s.hasName);
}

TEST(SlpMessage, TheCutAtTheLastSlash)
{
    // Text after the last '/' is not part of the predicate: an IPv6 prefix
    // needs a '/' behind it.
    SlpSettings s;
    ASSERT_TRUE(accepted(request("service:x-vyrps://X-VYR-IPv6 == [2001:db8::7]/64"), &s));
    EXPECT_STREQ(s.ipv6.text(), "2001:db8::7");
    EXPECT_EQ(s.ipv6Prefix, -1);
    ASSERT_TRUE(accepted(request("service:x-vyrps://X-VYR-IPv6 == [2001:db8::7]/64/"), &s));
    EXPECT_EQ(s.ipv6Prefix, 64);
    ASSERT_TRUE(accepted(request("service:x-vyrps://X-VYR-IP == 198.18.0.7/trailing"), &s));
    EXPECT_STREQ(s.ip.text(), "198.18.0.7");
}

SlpIdentity identity()
{
    SlpIdentity id;
    id.defaultName = "NQ123456";
    id.version = 0x02051234;
    id.product = "myUTN-80";
    id.upPort = 9200;
    id.sslPort = 9443;
    id.project = 0x123;
    id.hwMajor = 1;
    id.hwMinor = 2;
    return id;
}

TEST(SlpMessage, UrlText)
{
    SlpIdentity wlan = identity();
    wlan.wlan = true;
    wlan.upPort = 0;
    struct Case {
        const char* what;
        IpAddr local;
        SlpIdentity id;
        bool limited;
        std::string url;
    } cases[] = {
        {"IPv4", IpAddr(198, 18, 0, 2), identity(), false,
         "service:x-vyrps://198.18.0.2;x-vyr-name=NQ123456;x-vyr-mode=prot;x-vyr-ver=2.5.4660;"
         "x-vyr-nettype=ETHER;x-vyr-swid=6;x-vyr-product=myUTN-80;x-vyr-up=9200,9443;"
         "x-vyr-ids=0000NQDF00000000l0;x-vyr-project=0123:1.2"},
        {"IPv6 in brackets, Wi-Fi, TLS only, limited", IpAddr("2001:db8::2"), wlan, true,
         "service:x-vyrps://[2001:db8::2];x-vyr-name=NQ123456;x-vyr-mode=prot;x-vyr-ver=2.5.4660;"
         "x-vyr-nettype=WLAN;x-vyr-swid=6;x-vyr-product=myUTN-80;x-vyr-up=0,9443;"
         "x-vyr-ids=0000NQDF00000000l0;x-vyr-project=0123:1.2;x-limited-access"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(slpUrl(c.local, c.id, c.limited), c.url) << c.what;
}

TEST(SlpMessage, ReplyLayout)
{
    const std::vector<uint8_t> req = request("service:x-vyrps://");
    const std::string url = "service:x-vyrps://198.18.0.2;x";
    const std::vector<uint8_t> r = slpReply(req.data(), url);
    ASSERT_EQ(r.size(), 20 + url.size());
    const std::vector<uint8_t> head(r.begin(), r.begin() + 20);
    const std::vector<uint8_t> want = {
        1,    2,    0, uint8_t(20 + url.size()), 0, 0, 'e', 'n', 0, 3, 0x12, 0x34, 0, 0, 0, 1,
        0x2a, 0x30, 0, uint8_t(url.size())};
    EXPECT_EQ(head, want);
    EXPECT_EQ(std::string(r.begin() + 20, r.end()), url);
}
}  // namespace

namespace {
// Mutated requests, each in a heap block of its exact size, so that the
// sanitizer build sees any read past the datagram.
TEST(SlpMessage, MutatedRequestsStayInsideTheDatagram)
{
    const std::vector<uint8_t> base = request("service:x-vyrps://X-VYR-NAME == DS20,X-VYR-IP == "
                                              "198.18.0.7,X-VYR-IPv6 == [2001:db8::7]/64/",
                                              "a,b");
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    int accepted = 0;
    for (int i = 0; i < 100000; ++i) {
        std::vector<uint8_t> m = base;
        for (int k = int(next() % 4); k >= 0; --k)
            m[next() % m.size()] = uint8_t(next());
        m.resize(next() % (m.size() + 1));
        std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size() ? m.size() : 1]);
        std::copy(m.begin(), m.end(), exact.get());
        SlpSettings s;
        if (parseSlpRequest(exact.get(), m.size(), s)) {
            ++accepted;
            EXPECT_GE(m.size(), 16u);
            slpReply(exact.get(), slpUrl(IpAddr(198, 18, 0, 2), identity(), false));
        }
    }
    EXPECT_GT(accepted, 0);
}
}  // namespace
