/*
 * Tests IpAddr as a value. The cases cover parsing dotted, colon and 32-hex-digit text; the set,
 * usable and link-local predicates; equality; the copy rule, which moves only the socket-address
 * length; text forms and the per-thread rotating text buffers; parseAddrPrefix; parseBracketed;
 * scope names; and the shared group constants. A failed parse always leaves family 0, and its text
 * is "-error-". Addresses are built as plain values, from sockaddr objects on the heap, and from
 * several threads at once to check the text buffers.
 */
#include "ip_addr.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- parsing ----------------------------------------------------------

struct ParseCase {
    const char* text;
    bool ok;
    int family;
    const char* printed;
};

class IpAddrParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IpAddrParse, FamilyResultAndText)
{
    const ParseCase& c = GetParam();
    IpAddr a;
    EXPECT_EQ(a.parse(c.text), c.ok);
    // A failed parse sets family 0 even on an object that had none before.
    EXPECT_EQ(a.family, c.family);
    EXPECT_STREQ(a.text(), c.printed);
    // The text constructor has to reach the same family as parse.
    IpAddr b(c.text);
    EXPECT_EQ(b.family, c.family);
}

// 32 hex digits read as IPv6, byte by byte. With 33 digits, a non-hex digit or a trailing space
// the text is refused, and host names are refused too.
INSTANTIATE_TEST_SUITE_P(
    Texts, IpAddrParse,
    ::testing::Values(
        ParseCase{"fe80::1", true, AF_INET6, "fe80::1"},
        ParseCase{"192.168.1.1", true, AF_INET, "192.168.1.1"},
        ParseCase{"198.18.0.1", true, AF_INET, "198.18.0.1"},
        ParseCase{"2001:db8", false, 0, "-error-"},
        ParseCase{"::ffff:198.18.0.1", true, AF_INET6, "::ffff:198.18.0.1"},
        // 32 hex digits: the address byte by byte.
        ParseCase{"20010db8000000000000000000000001", true, AF_INET6, "2001:db8::1"},
        ParseCase{"20010DB80000000000000000000000FF", true, AF_INET6, "2001:db8::ff"},
        // A host name of 32 characters is not an address.
        ParseCase{"mail-server-of-the-office12.test", false, 0, "-error-"},
        ParseCase{"20010db800000000000000000000000g", false, 0, "-error-"},
        ParseCase{"20010db80000000000000000000000001", false, 0, "-error-"},
        ParseCase{"20010db8000000000000000000000001 ", false, 0, "-error-"},
        ParseCase{"", false, 0, "-error-"},
        ParseCase{"198.18.0", false, 0, "-error-"},
        ParseCase{"198.18.0.1 ", false, 0, "-error-"},
        ParseCase{"198.18.0.256", false, 0, "-error-"},
        ParseCase{"www.example.test", false, 0, "-error-"}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return "case" + std::to_string(i.index); });

TEST(IpAddrValue, NullTextIsNotAnAddress)
{
    IpAddr a(198, 18, 0, 1);
    // An address that was set is cleared to family 0 by a null text.
    EXPECT_FALSE(a.parse(nullptr));
    EXPECT_EQ(a.family, 0);
    EXPECT_EQ(IpAddr(static_cast<const char*>(nullptr)).family, 0);
}

TEST(IpAddrValue, ConstructorsBuildTheSocketAddressLayout)
{
    EXPECT_EQ(IpAddr(true).family, AF_INET6);
    EXPECT_FALSE(IpAddr(true).isSet());
    EXPECT_EQ(IpAddr(false).family, AF_INET);
    EXPECT_STREQ(IpAddr(198, 18, 2, 3).text(), "198.18.2.3");
    EXPECT_STREQ(IpAddr(htonl(0xC6120203)).text(), "198.18.2.3");
    IpAddr a(198, 18, 2, 3);
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(a.sockAddr());
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xC6120203u);
    // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6.
    EXPECT_EQ(a.sockLen(), 16u);
    EXPECT_EQ(IpAddr("2001:db8::1").sockLen(), 28u);
}

// ---- predicates -------------------------------------------------------

struct PredicateCase {
    const char* text;
    bool isSet, isUsable, isLinkLocal4;
};

class IpAddrPredicates : public ::testing::TestWithParam<PredicateCase> {};

TEST_P(IpAddrPredicates, Hold)
{
    const PredicateCase& c = GetParam();
    IpAddr a(c.text);
    EXPECT_EQ(a.isSet(), c.isSet);
    EXPECT_EQ(a.isUsable(), c.isUsable);
    EXPECT_EQ(a.isLinkLocal4(), c.isLinkLocal4);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, IpAddrPredicates,
    ::testing::Values(PredicateCase{"10.0.0.0", true, false, false},
                      PredicateCase{"10.0.0.255", true, false, false},
                      PredicateCase{"1.0.0.124", true, false, false},
                      PredicateCase{"1.0.0.125", true, true, false},
                      PredicateCase{"10.0.0.1", true, true, false},
                      PredicateCase{"0.0.0.0", false, false, false},
                      PredicateCase{"169.254.3.4", true, true, true},
                      PredicateCase{"169.253.3.4", true, true, false},
                      PredicateCase{"::", false, false, false},
                      PredicateCase{"::1", true, true, false},
                      PredicateCase{"2001:db8::ff", true, true, false},
                      PredicateCase{"not an address", false, false, false}),
    [](const ::testing::TestParamInfo<PredicateCase>& i) { return "case" + std::to_string(i.index); });

// ---- comparison -------------------------------------------------------

TEST(IpAddrValue, MappedAndPlainDifferButShareTheIpv4Word)
{
    IpAddr mapped("::ffff:10.0.0.1"), plain("10.0.0.1");
    EXPECT_FALSE(mapped == plain);
    EXPECT_TRUE(mapped != plain);
    // ipv4() gives the IPv4 word of an IPv4-mapped address and 0 for other IPv6 and for an unset
    // address.
    EXPECT_EQ(mapped.ipv4(), plain.ipv4());
    EXPECT_EQ(plain.ipv4(), IpAddr(10, 0, 0, 1).v4);
    EXPECT_EQ(IpAddr("2001:db8::a00:1").ipv4(), 0u);
    EXPECT_EQ(IpAddr().ipv4(), 0u);
}

TEST(IpAddrValue, EqualityIgnoresPortAndScope)
{
    IpAddr a("fe80::1"), b("fe80::1");
    // The port and scopeId set on one side only do not affect ==.
    a.port = htons(80);
    a.scopeId = 3;
    EXPECT_TRUE(a == b);
    IpAddr c(198, 18, 0, 1), d(198, 18, 0, 1);
    c.port = htons(9200);
    EXPECT_TRUE(c == d);
    EXPECT_TRUE(IpAddr(198, 18, 0, 1) != IpAddr(198, 18, 0, 2));
}

TEST(IpAddrValue, UnsetFamilyIsNeverEqual)
{
    IpAddr none;
    // Family 0 is not equal even to itself, so two failed parses never compare equal.
    EXPECT_FALSE(none == none);
    EXPECT_FALSE(IpAddr("x") == IpAddr("y"));
}

// ---- copy rule --------------------------------------------------------

// Copies carry the family and 16 (IPv4) or 28 (IPv6) bytes; the target's
// other bytes stay as they were.
TEST(IpAddrCopy, OnlyTheSocketAddressLengthIsCopied)
{
    IpAddr target("2001:db8::5");
    target.scopeId = 7;
    // rest is filled with 0xab to show which bytes a copy writes.
    std::memset(target.rest, 0xab, sizeof target.rest);

    // An IPv4 source copies 16 bytes, so bytes 16 to 23 still hold the second half of the old IPv6
    // address: raw[16] is its byte 8 (0x00) and raw[23] its byte 15 (0x05).
    target = IpAddr(198, 18, 0, 9);
    EXPECT_EQ(target.family, AF_INET);
    EXPECT_STREQ(target.text(), "198.18.0.9");
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&target);
    EXPECT_EQ(raw[16], 0x00);  // left from 2001:0db8:...:0005, byte 8 of it
    EXPECT_EQ(raw[23], 0x05);
    // scopeId lies past the 16 copied bytes, so it keeps 7.
    EXPECT_EQ(target.scopeId, 7u);
    EXPECT_EQ(target.rest[0], 0xab);

    IpAddr v6("2001:db8::7");
    v6.scopeId = 2;
    // An IPv6 copy takes 28 bytes, which carry scopeId 2, but rest is still not written.
    target = v6;
    EXPECT_EQ(target.scopeId, 2u);
    EXPECT_EQ(target.rest[0], 0xab);
    EXPECT_EQ(target.rest[99], 0xab);
    EXPECT_TRUE(target == v6);
}

TEST(IpAddrCopy, FromShortSocketAddresses)
{
    // Heap objects of the exact size: a copy that read past them would be
    // seen by the address sanitizer.
    auto* sin = new sockaddr_in{};
    sin->sin_family = AF_INET;
    sin->sin_port = htons(631);
    sin->sin_addr.s_addr = htonl(0xC6120001);
    // The port stays in network order, and ntohs gives 631 back.
    IpAddr a(reinterpret_cast<sockaddr*>(sin));
    EXPECT_STREQ(a.text(), "198.18.0.1");
    EXPECT_EQ(ntohs(a.port), 631);
    delete sin;

    auto* sin6 = new sockaddr_in6{};
    sin6->sin6_family = AF_INET6;
    sin6->sin6_scope_id = 4;
    inet_pton(AF_INET6, "2001:db8::9", &sin6->sin6_addr);
    IpAddr b;
    // For AF_INET6, copyFrom reads the 28 bytes of a sockaddr_in6 and keeps its scope id 4.
    b.copyFrom(reinterpret_cast<sockaddr*>(sin6));
    EXPECT_STREQ(b.text(), "2001:db8::9");
    EXPECT_EQ(b.scopeId, 4u);
    delete sin6;
}

// ---- text forms -------------------------------------------------------

TEST(IpAddrText, Brackets)
{
    // Brackets are added for both families and even around the error text.
    EXPECT_STREQ(IpAddr("fe80::1").text(true), "[fe80::1]");
    EXPECT_STREQ(IpAddr("198.18.0.1").text(true), "[198.18.0.1]");
    EXPECT_STREQ(IpAddr().text(true), "[-error-]");
    char buf[1025];
    // toText returns the length written: 7 for "fe80::1" and 7 for "-error-".
    EXPECT_EQ(IpAddr("fe80::1").toText(buf), 7);
    EXPECT_EQ(IpAddr().toText(buf), 7);
    EXPECT_STREQ(buf, "-error-");
}

TEST(IpAddrText, SixteenResultsStayIntact)
{
    std::vector<const char*> got;
    // Sixteen texts from one thread in a row: each pointer must still read its own address
    // afterwards.
    for (int i = 0; i < 16; ++i)
        got.push_back(IpAddr(198, 18, 1, i + 1).text());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(got[i], "198.18.1." + std::to_string(i + 1));
}

// Callers in several threads at once each get a buffer of their own (the
// threads stay alive until every text was looked at: a thread's texts go
// with it).
TEST(IpAddrText, ConcurrentCallersGetTheirOwnBuffers)
{
    constexpr int kThreads = 8;
    std::vector<const char*> got(kThreads);
    std::vector<std::string> copies(kThreads);
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            IpAddr a(198, 18, 2, t + 1);
            ready.fetch_add(1);
            // Every thread waits here until all of them have built an address, so their text()
            // calls overlap.
            while (ready.load() < kThreads) {
            }
            got[t] = a.text();
            done.fetch_add(1);
            // Threads stay alive until the main thread has compared the pointers, because a
            // thread's texts go with it.
            while (!release.load()) {
            }
            copies[t] = got[t];
        });
    while (done.load() < kThreads) {
    }
    std::set<const char*> distinct(got.begin(), got.end());
    release.store(true);
    for (auto& th : threads)
        th.join();
    // Eight distinct pointers mean no two threads got the same buffer.
    EXPECT_EQ(distinct.size(), (size_t)kThreads);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(copies[t], "198.18.2." + std::to_string(t + 1));
}

// A text stays intact for the next 15 calls of its own thread however many
// other threads make texts meanwhile (log lines of the USB clients' tasks,
// the web pages and the SNMP agent at once).
TEST(AddrTextPerThread, TextsSurviveOtherThreadsCalls)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    std::atomic<int> ready{0};
    std::vector<int> garbled(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const bool v6 = t % 2 == 1;
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int round = 0; round < kRounds; ++round) {
                // host runs from 1 to 250, so every address is a valid one.
                const int host = round % 250 + 1;
                const std::string want = v6
                    ? "[2001:db8::" + std::to_string(t + 1) + ":" + std::to_string(host) + "]"
                    : "198.18." + std::to_string(t + 1) + "." + std::to_string(host);
                const std::string addr =
                    v6 ? "2001:db8::" + std::to_string(t + 1) + ":" + std::to_string(host) : want;
                // Odd threads make IPv6 texts with brackets and even threads plain IPv4, and each
                // thread's addresses differ from the others'.
                const char* first = IpAddr(addr.c_str()).text(v6);
                // Fifteen more texts in the same thread, half of them bracketed, before first is
                // checked.
                for (int i = 0; i < 15; ++i)
                    IpAddr(198, 18, 100 + t, i + 1).text(i % 2 == 0);
                if (want != first)
                    ++garbled[t];
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(garbled[t], 0) << "thread " << t;
}

TEST(IpAddrText, PrintWritesTheText)
{
    char out[64] = {};
    // The stream writes into out; print must write the bare address with no newline.
    FILE* f = fmemopen(out, sizeof out, "w");
    ASSERT_NE(f, nullptr);
    IpAddr("2001:db8::1").print(f);
    std::fclose(f);
    EXPECT_STREQ(out, "2001:db8::1");
}

// ---- address with prefix ----------------------------------------------

struct PrefixCase {
    const char* text;
    bool ok;
    int prefix;
};

class IpAddrPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(IpAddrPrefix, Parses)
{
    const PrefixCase& c = GetParam();
    IpAddr a;
    // -7 shows that a failed parse leaves the prefix untouched.
    int prefix = -7;
    EXPECT_EQ(parseAddrPrefix(c.text, &a, &prefix), c.ok);
    EXPECT_EQ(prefix, c.ok ? c.prefix : -7);
}

// Without a prefix the full length is taken (32 or 128). /0, /33, /129, an empty prefix, trailing
// characters, a sign, overflow and names are refused, while leading zeros such as /008 give 8.
INSTANTIATE_TEST_SUITE_P(
    Texts, IpAddrPrefix,
    ::testing::Values(PrefixCase{"10.1.2.3/8", true, 8}, PrefixCase{"10.1.2.3", true, 32},
                      PrefixCase{"10.1.2.3/32", true, 32}, PrefixCase{"10.1.2.3/0", false, 0},
                      PrefixCase{"10.1.2.3/33", false, 0}, PrefixCase{"::1", true, 128},
                      PrefixCase{"2001:db8::/128", true, 128}, PrefixCase{"2001:db8::/129", false, 0},
                      PrefixCase{"2001:db8::/48", true, 48},
                      PrefixCase{"20010db8000000000000000000000001/64", true, 64},
                      PrefixCase{"10.1.2.3/", false, 0}, PrefixCase{"10.1.2.3/8x", false, 0},
                      PrefixCase{"10.1.2.3/-8", false, 0}, PrefixCase{"10.1.2.3/008", true, 8},
                      PrefixCase{"10.1.2.3/99999999999999999999", false, 0},
                      PrefixCase{"/8", false, 0}, PrefixCase{"name.test/8", false, 0},
                      // 39 characters is the longest address part; 40 is refused even
                      // though the kernel's parser would take it.
                      PrefixCase{"2001:0db8:0000:0000:0000:0000:0000:0001/64", true, 64},
                      PrefixCase{"0000:0000:0000:0000:0000:ffff:198.18.0.1/64", false, 0},
                      PrefixCase{"", false, 0}),
    [](const ::testing::TestParamInfo<PrefixCase>& i) { return "case" + std::to_string(i.index); });

TEST(IpAddrPrefixArgs, NullArgumentsAreRefused)
{
    IpAddr a;
    int p;
    // Any null argument makes the call fail.
    EXPECT_FALSE(parseAddrPrefix(nullptr, &a, &p));
    EXPECT_FALSE(parseAddrPrefix("10.1.2.3", nullptr, &p));
    EXPECT_FALSE(parseAddrPrefix("10.1.2.3", &a, nullptr));
}

// ---- bracketed host ---------------------------------------------------

struct BracketCase {
    const char* text;
    bool ok;
    const char* printed;
};

class IpAddrBracketed : public ::testing::TestWithParam<BracketCase> {};

TEST_P(IpAddrBracketed, TakesTheUrlHost)
{
    const BracketCase& c = GetParam();
    std::string before = c.text;
    // The text is copied into a writable buffer, and the check below shows parseBracketed leaves
    // it unchanged.
    std::vector<char> text(before.begin(), before.end());
    text.push_back(0);
    IpAddr a(198, 18, 0, 1);
    EXPECT_EQ(a.parseBracketed(text.data()), c.ok);
    // Success always means IPv6; on failure the family is 0, even though the object held an IPv4
    // address before.
    EXPECT_EQ(a.family, c.ok ? AF_INET6 : 0);
    EXPECT_STREQ(a.text(), c.printed);
    EXPECT_EQ(before, text.data());
}

// The host is the text between '[' and ']', also inside a URL; an IPv4 address in brackets, empty
// brackets, a missing ']', no brackets or an overlong group list are refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, IpAddrBracketed,
    ::testing::Values(BracketCase{"https://[2001:db8::1]:443/x", true, "2001:db8::1"},
                      BracketCase{"[fe80::1]", true, "fe80::1"},
                      // A failed parse must not come back as "::", which reaches this host.
                      BracketCase{"[198.18.0.1]", false, "-error-"},
                      BracketCase{"[]", false, "-error-"}, BracketCase{"[2001:db8::1", false, "-error-"},
                      BracketCase{"2001:db8::1", false, "-error-"},
                      BracketCase{"[2001:0db8:0000:0000:0000:0000:0000:0001:0000:0000]", false, "-error-"}),
    [](const ::testing::TestParamInfo<BracketCase>& i) { return "case" + std::to_string(i.index); });

// ---- scope names and shared constants ----------------------------------

TEST(IpAddrScope, Names)
{
    const struct {
        int scope;
        const char* name;
    } cases[] = {{0, "Global"},   {0x10, "Host"},    {0x20, "Link"},   {0x40, "Site"},
                 {0x80, "Compatv4"}, {0x30, "Unknown"}, {-1, "Unknown"}, {0x100, "Unknown"}};
    // Only 0, 0x10, 0x20, 0x40 and 0x80 have names; combinations such as 0x30, negatives and
    // larger values give "Unknown".
    for (const auto& c : cases)
        EXPECT_STREQ(ipv6ScopeName(c.scope), c.name) << c.scope;
}

// A static initialiser of any unit may read the shared constants.
const IpAddr kEarlyCopy = mdnsGroupV4;

TEST(IpAddrGroups, SharedConstantsHoldTheirAddresses)
{
    const struct {
        const IpAddr* addr;
        const char* text;
    } cases[] = {{&mdnsGroupV6, "ff02::fb"},    {&mdnsGroupV4, "224.0.0.251"},
                 {&slpGroupV6, "ff05::116"},    {&slpGroupV4, "224.0.1.22"},
                 {&allHostsGroupV4, "224.0.0.1"}, {&slpDaGroupV4, "224.0.2.3"},
                 {&broadcastV4, "255.255.255.255"}};
    for (const auto& c : cases)
        EXPECT_STREQ(c.addr->text(), c.text);
    // unsetV4 has the IPv4 family but no address, which is how the route tests pass "no gateway".
    EXPECT_EQ(unsetV4.family, AF_INET);
    EXPECT_FALSE(unsetV4.isSet());
    // kEarlyCopy was made during static initialisation of this unit, so equality shows mdnsGroupV4
    // already held its address then.
    EXPECT_TRUE(kEarlyCopy == mdnsGroupV4);
}

}  // namespace
