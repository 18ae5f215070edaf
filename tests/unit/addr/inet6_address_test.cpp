/*
 * Tests findInet6Address and parseInet6Line on text laid out like /proc/net/if_inet6: 32 hex
 * digits, interface index, prefix length, scope and flags in hex, then the device name. The text
 * is read through fmemopen, so no kernel file is needed. The Scan cases check which line
 * findInet6Address picks for a device and the scope and prefix it reports. Another test drives the
 * listing mode over several calls, and the last one checks parseInet6Line line by line against the
 * sscanf form.
 */
#include "iface.h"
#include "ip_addr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
struct Inet6Case {
    const char* name;
    const char* lines;
    const char* device;
    bool found;
    const char* address;
    uint32_t scope;
    int prefix;
};

void PrintTo(const Inet6Case& c, std::ostream* os)
{
    *os << c.name;
}

class Inet6Address : public ::testing::TestWithParam<Inet6Case> {};

// Fields, in order: address fe80::2, index 03, prefix 0x40 (64), scope 0x20 (link), flags 0x80,
// device eth0. SITE has prefix 0x30 (48) and scope 0x40; OTHER belongs to eth0.5.
#define LINK "fe800000000000000000000000000002 03 40 20 80     eth0\n"
#define GLOBAL "20010db8000000000000000000000002 03 40 00 80     eth0\n"
#define SITE "fec00000000000000000000000000005 03 30 40 80     eth0\n"
#define OTHER "20010db8000500000000000000000002 05 40 00 80   eth0.5\n"
}  // namespace

TEST_P(Inet6Address, Scan)
{
    const Inet6Case& c = GetParam();
    std::string text = c.lines;
    // The stream reads the string's own buffer, so text must outlive f; the cast only satisfies
    // fmemopen's signature for a read-only stream.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    IpAddr out;
    // -1 shows a prefix that was never written.
    int prefix = -1;
    EXPECT_EQ(findInet6Address(f, out, prefix, c.device), c.found);
    std::fclose(f);
    if (c.found) {
        EXPECT_EQ(out, IpAddr(c.address));
        EXPECT_EQ(out.scopeId, c.scope);
        EXPECT_EQ(prefix, c.prefix);
    }
}

// A global line beats site and link ones, and site beats link; a link-local line is still returned
// when nothing else is there. Lines of other devices, malformed lines and a 20-character device
// name that starts with eth0 do not count for eth0.
INSTANTIATE_TEST_SUITE_P(
    Lines, Inet6Address,
    ::testing::Values(
        Inet6Case{"globalWins", LINK GLOBAL SITE, "eth0", true, "2001:db8::2", 0, 64},
        Inet6Case{"siteCounts", LINK SITE, "eth0", true, "fec0::5", 0x40, 48},
        Inet6Case{"linkOnlyGivesTheLast", LINK, "eth0", true, "fe80::2", 0x20, 64},
        Inet6Case{"otherDevicesIgnored", OTHER, "eth0", false, "", 0, 0},
        Inet6Case{"vlanDevice", GLOBAL OTHER, "eth0.5", true, "2001:db8:5::2", 0, 64},
        Inet6Case{"empty", "", "eth0", false, "", 0, 0},
        Inet6Case{"malformedLinesSkipped", "fe80 03 40 20 80 eth0\n\n" LINK, "eth0", true, "fe80::2", 0x20, 64},
        Inet6Case{"overlongDeviceIsAnother",
                  "20010db8000000000000000000000002 03 40 00 80 eth0eth0eth0eth0eth0\n", "eth0", false, "", 0, 0}),
    [](const ::testing::TestParamInfo<Inet6Case>& i) { return std::string(i.param.name); });

// Listing every address: repeated calls with each give the device's lines
// in order, whatever their scope, and then false.
TEST(Inet6AddressEach, ListsEveryAddressOfTheDevice)
{
    // eth0 lines are mixed with eth0.5 and lo lines, and their scopes are link, global and site in
    // that order.
    std::string text = LINK OTHER "fe80000000000000000000000000000a 05 40 20 80   eth0.5\n" GLOBAL
        "00000000000000000000000000000001 01 80 10 80       lo\n" SITE;
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> seen;
    IpAddr out;
    int prefix = -1;
    // With the last argument true each call goes on from where the stream stopped, so the loop
    // gets eth0's lines in file order until it returns false.
    while (findInet6Address(f, out, prefix, "eth0", true))
        seen.push_back(std::string(out.text()) + "/" + std::to_string(prefix) + " " + ipv6ScopeName(int(out.scopeId)));
    std::fclose(f);
    EXPECT_EQ(seen, (std::vector<std::string>{"fe80::2/64 Link", "2001:db8::2/64 Global", "fec0::5/48 Site"}));
}

// A line reads as the scanf form that read it before ("%2hhx" sixteen
// times, four "%8x", "%15s").
TEST(Inet6Line, ReadsAsTheScanfFormDid)
{
    // The lines cover upper-case hex, tabs, a long name, no device, 31 digits, colon and spaced
    // forms, an empty line and non-hex fields.
    const char* const lines[] = {
        "fe800000000000000000000000000002 03 40 20 80     eth0\n",
        "20010DB8000000000000000000000002 03 40 00 80 eth0.5",
        "20010db8000000000000000000000002\t3\t40\t0\t80\twlan0\n",
        "20010db8000000000000000000000002 03 40 00 80 averyveryverylongname\n",
        "20010db8000000000000000000000002 03 40 00 80\n",
        "20010db800000000000000000000002 03 40 00 80 eth0\n",
        "2001:db8::2 03 40 00 80 eth0\n",
        "fe80 0000 0000 0000 0000 0000 0000 0002 03 40 20 80 eth0\n",
        "",
        "fe800000000000000000000000000002 ffffffff 80 fe zz eth0\n",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        uint8_t a[16];
        unsigned index, plen, scope;
        char dev[16] = {};
        // sscanf must make 20 conversions: 16 bytes, index, prefix length, scope and the name.
        // %*8x skips the flags without counting them, and %15s stops after 15 characters so the
        // name fits dev[16].
        const bool want =
            std::sscanf(line,
                        " %2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx"
                        " %8x %8x %8x %*8x %15s",
                        &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11],
                        &a[12], &a[13], &a[14], &a[15], &index, &plen, &scope, dev) == 20;
        IpAddr out;
        int prefix = -1;
        char got[16] = {};
        // The parser has to accept exactly the lines sscanf accepts; got is 16 bytes as well, so a
        // long name has to be cut the same way.
        ASSERT_EQ(parseInet6Line(line, out, prefix, got), want);
        if (!want)
            continue;
        // The raw 16 address bytes are compared, not the text.
        EXPECT_EQ(std::memcmp(out.v6, a, sizeof a), 0);
        EXPECT_EQ(out.scopeId, scope);
        EXPECT_EQ(prefix, int(plen));
        EXPECT_STREQ(got, dev);
    }
}
