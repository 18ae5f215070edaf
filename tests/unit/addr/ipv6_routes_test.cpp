// The IPv6 route list of a device as page variables.
#include "net_setup.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {
// Records every set call by name, so a test can compare the whole set of page variables at once; a
// repeated name keeps its last value.
class PageMap : public PageVars {
public:
    void set(const char* name, const char* value) override { vars[name] = value; }
    std::map<std::string, std::string> vars;
};

std::string fixture(const char* name)
{
    // APPLIANCE_SOURCE_DIR comes from the build, so the fixtures are found whatever the working
    // directory is.
    return std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/ipv6_route/" + name;
}

TEST(Ipv6Routes, RoutesOfTheDeviceOnly)
{
    PageMap page;
    EXPECT_EQ(ipv6RoutesToPage("eth0", page, fixture("eth0").c_str()), 2);
    // Each listed route fills three numbered variables, and each of the three "#" variables holds
    // the count of routes listed.
    const std::map<std::string, std::string> want = {
        {"Net6_0", "2001:db8::"},      {"Router6_0", "::"},           {"PLen6_0", "64"},
        {"Net6_1", "::"},              {"Router6_1", "2001:db8::1"},  {"PLen6_1", "0"},
        {"Net6_#", "2"},               {"Router6_#", "2"},            {"PLen6_#", "2"},
    };
    EXPECT_EQ(page.vars, want);
}

struct BadCase {
    const char* name;
    const char* text;
    int count;
    std::map<std::string, std::string> vars;  // besides the three counts
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class Ipv6RoutesBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(Ipv6RoutesBad, NoReadPastALine)
{
    const BadCase& c = GetParam();
    // mkstemp replaces the XXXXXX in place, so the template must be a writable array; the file is
    // then closed and rewritten by its path.
    char path[] = "/tmp/ipv6route-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << c.text;
    PageMap page;
    EXPECT_EQ(ipv6RoutesToPage("eth0", page, path), c.count);
    unlink(path);
    std::map<std::string, std::string> want = c.vars;
    // The three counts are always expected, each equal to the returned count, even when no route
    // is listed.
    for (const char* k : {"Net6_#", "Router6_#", "PLen6_#"})
        want[k] = std::to_string(c.count);
    EXPECT_EQ(page.vars, want);
}

// One line in the /proc/net/ipv6_route layout: destination, prefix length, source and its length,
// next hop, four more hex fields, then the device. Prefix lengths are hex, so "40" is 64 and "80"
// is 128.
#define ROUTE(dst, len, hop, dev)                                                                   \
    dst " " len " 00000000000000000000000000000000 00 " hop " 00000100 00000001 00000000 00000001 " \
        "    " dev "\n"
#define NET "20010db8000000000000000000000000"
#define HOP "20010db8000000000000000000000001"

// A host route is not listed. A bad next hop still writes Net6_0 but does not count the route. A
// short first line ends the parse before a valid second line is read. An overlong field, or a
// longer device name, lists nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, Ipv6RoutesBad,
    ::testing::Values(
        BadCase{"Empty", "", 0, {}},
        BadCase{"HostRoutesSkipped", ROUTE(NET, "80", HOP, "eth0"), 0, {}},
        BadCase{"UnparsableHopOnlyNet", ROUTE(NET, "40", "zz", "eth0"), 0, {{"Net6_0", "2001:db8::"}}},
        BadCase{"UnparsableDestinationSkipped", ROUTE("xyz", "40", HOP, "eth0"), 0, {}},
        BadCase{"ShortLineEndsTheList", "2001 40\n" ROUTE(NET, "40", HOP, "eth0"), 0, {}},
        BadCase{"OverlongFieldStaysInItsBuffer",
                "20010db800000000000000000000000000000000000000000000000000 40 0 0 0 0 0 0 0 eth0\n", 0, {}},
        BadCase{"LongDeviceNameIsAnotherDevice", ROUTE(NET, "40", HOP, "eth0eth0eth0eth0eth0"), 0, {}}),
    [](const auto& i) { return std::string(i.param.name); });
}  // namespace
