#include "iface.h"
#include "ip_addr.h"

#include <gtest/gtest.h>

#include <cstdio>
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

#define LINK "fe800000000000000000000000000002 03 40 20 80     eth0\n"
#define GLOBAL "20010db8000000000000000000000002 03 40 00 80     eth0\n"
#define SITE "fec00000000000000000000000000005 03 30 40 80     eth0\n"
#define OTHER "20010db8000500000000000000000002 05 40 00 80   eth0.5\n"
}  // namespace

TEST_P(Inet6Address, Scan)
{
    const Inet6Case& c = GetParam();
    std::string text = c.lines;
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    IpAddr out;
    int prefix = -1;
    EXPECT_EQ(findInet6Address(f, out, prefix, c.device), c.found);
    std::fclose(f);
    if (c.found) {
        EXPECT_EQ(out, IpAddr(c.address));
        EXPECT_EQ(out.scopeId, c.scope);
        EXPECT_EQ(prefix, c.prefix);
    }
}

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
    std::string text = LINK OTHER "fe80000000000000000000000000000a 05 40 20 80   eth0.5\n" GLOBAL
        "00000000000000000000000000000001 01 80 10 80       lo\n" SITE;
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> seen;
    IpAddr out;
    int prefix = -1;
    while (findInet6Address(f, out, prefix, "eth0", true))
        seen.push_back(std::string(out.text()) + "/" + std::to_string(prefix) + " " + ipv6ScopeName(int(out.scopeId)));
    std::fclose(f);
    EXPECT_EQ(seen, (std::vector<std::string>{"fe80::2/64 Link", "2001:db8::2/64 Global", "fec0::5/48 Site"}));
}
