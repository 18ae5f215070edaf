// The IPv6 variables of the address pages, from fixture address lists and
// the interface's IP-VLAN rows.
#include "iface.h"
#include "net_ns.h"
#include "net_pages.h"
#include "net_setup.h"
#include "pages_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

class PageMap : public PageVars {
public:
    void set(const char* name, const char* value) override { vars[name] = value; }
    std::map<std::string, std::string> vars;
};

// Kernel address lines: address, index, prefix, scope, flags, device.
#define ETH0_LINK "fe800000000000000000000000000002 02 40 20 80     eth0\n"
#define ETH0_GLOBAL "20010db8000000000000000000000002 02 40 00 00     eth0\n"
#define VLAN3 "20010db8000300000000000000000002 05 40 00 00   eth0.3\n"
#define VLAN3_LINK "fe800000000000000000000000000003 05 40 20 80   eth0.3\n"
#define VLAN5 "20010db8000500000000000000000002 06 40 00 00   eth0.5\n"
#define VLAN7 "20010db8000700000000000000000002 07 40 00 00   eth0.7\n"
#define OTHER "20010db8000900000000000000000002 09 40 00 00     eth1\n"
#define LOOP "00000000000000000000000000000001 01 80 10 80       lo\n"

struct Row {
    const char* address;
    int prefix;  // -1: free
    int vlanId;  // -1: a label on the interface
};

struct Ipv6Case {
    const char* what;
    const char* lines;
    std::vector<Row> rows;
    // "A6lst*" variables by name (every one the routine sets).
    std::map<std::string, std::string> addresses;
    bool routes;
};

class WebNetPagesIpv6 : public pages::PagesTest {
protected:
    std::string file(const char* name, const std::string& text)
    {
        const std::string path = pages::rootPath(std::string("/tmp/") + name);
        pages::writeFile(path, text);
        return path;
    }
};

TEST_F(WebNetPagesIpv6, AddressesOfTheInterfaceAndItsVlans)
{
    ASSERT_GE(IFace::aliasCount(), 6);
    const std::string routes = std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/ipv6_route/eth0";
    const Ipv6Case cases[] = {
        {"no address", LOOP OTHER, {}, {{"A6lsta_#", "0"}, {"A6lstA_#", "0"}}, false},
        {"every scope of the interface in the kernel's order",
         ETH0_LINK OTHER ETH0_GLOBAL LOOP,
         {},
         {{"A6lstA_0", "fe80::2"}, {"A6lstP_0", "64"}, {"A6lstS_0", "Link"}, {"A6lstV_0", ""},
          {"A6lstA_1", "2001:db8::2"}, {"A6lstP_1", "64"}, {"A6lstS_1", "Global"}, {"A6lstV_1", ""},
          {"A6lsta_#", "2"}, {"A6lstA_#", "2"}},
         true},
        {"IPv6 rows in use, each VLAN once",
         VLAN7 ETH0_GLOBAL VLAN3 VLAN5 VLAN3_LINK,
         {{"2001:db8:3::2", 64, 3},      // listed
          {"198.18.5.2", 24, 5},         // IPv4 row: eth0.5 not listed
          {"2001:db8:3::9", 64, 3},      // the same VLAN again
          {"2001:db8:7::2", -1, 7},      // free row
          {"2001:db8:8::2", 64, -1},     // a label, no VLAN device
          {"::", 64, 9}},                // autoconfigured VLAN without an address yet
         {{"A6lstA_0", "2001:db8::2"}, {"A6lstP_0", "64"}, {"A6lstS_0", "Global"}, {"A6lstV_0", ""},
          {"A6lstA_1", "2001:db8:3::2"}, {"A6lstP_1", "64"}, {"A6lstS_1", "Global"}, {"A6lstV_1", "3"},
          {"A6lstA_2", "fe80::3"}, {"A6lstP_2", "64"}, {"A6lstS_2", "Link"}, {"A6lstV_2", "3"},
          {"A6lsta_#", "1"}, {"A6lstA_#", "3"}},
         true},
        {"only a VLAN device has addresses",
         VLAN3 LOOP,
         {{"2001:db8:3::2", 64, 3}},
         {{"A6lstA_0", "2001:db8:3::2"}, {"A6lstP_0", "64"}, {"A6lstS_0", "Global"}, {"A6lstV_0", "3"},
          {"A6lsta_#", "0"}, {"A6lstA_#", "1"}},
         true},
    };
    for (const auto& c : cases) {
        IFace iface;
        iface.name = "eth0";
        for (size_t i = 0; i < c.rows.size(); ++i) {
            iface.aliases[i].address = IpAddr(c.rows[i].address);
            iface.aliases[i].prefix = c.rows[i].prefix;
            iface.aliases[i].vlanId = c.rows[i].vlanId;
        }
        PageMap page;
        const int total = ipv6Variables(page, iface, file("if_inet6", c.lines).c_str(), routes.c_str());
        std::map<std::string, std::string> shown;
        for (const auto& kv : page.vars)
            if (kv.first.compare(0, 5, "A6lst") == 0)
                shown.insert(kv);
        EXPECT_EQ(shown, c.addresses) << c.what;
        EXPECT_EQ(std::to_string(total), c.addresses.at("A6lstA_#")) << c.what;
        // The interface's routes come with the addresses.
        if (c.routes) {
            EXPECT_EQ(page.vars["Net6_#"], "2") << c.what;
            EXPECT_EQ(page.vars["Router6_1"], "2001:db8::1") << c.what;
        } else {
            EXPECT_EQ(page.vars.count("Net6_#"), 0u) << c.what;
        }
    }
}

TEST_F(WebNetPagesIpv6, AMissingListGivesNoAddresses)
{
    IFace iface;
    iface.name = "eth0";
    PageMap page;
    EXPECT_EQ(ipv6Variables(page, iface, pages::rootPath("/tmp/none").c_str(), nullptr), 0);
    EXPECT_EQ(page.vars, (std::map<std::string, std::string>{{"A6lsta_#", "0"}, {"A6lstA_#", "0"}}));
}

// The request form: the active interface's addresses as the page shows
// them (the test's own namespace: whatever it holds, counted consistently).
TEST_F(WebNetPagesIpv6, RequestGetsTheActiveInterfacesCounts)
{
    std::unique_ptr<HttpRequest> r = pages::request("/network/ipv6.html");
    ipv6Variables(r.get());
    const std::string own = pages::var(*r, "A6lsta_#");
    const std::string total = pages::var(*r, "A6lstA_#");
    ASSERT_FALSE(own.empty());
    EXPECT_LE(std::atoi(own.c_str()), std::atoi(total.c_str()));
    for (int n = 0; n < std::atoi(total.c_str()); ++n)
        EXPECT_NE(pages::var(*r, ("A6lstS_" + std::to_string(n)).c_str()), "(unset)") << n;
}

// Each view reads the kernel's list anew: an address added after a view
// shows in the next one (in a namespace of the test's own, from a forked
// process whose parent has read its own namespace's list already).
TEST_F(WebNetPagesIpv6, AnAddressAddedBetweenViewsShowsInTheNext)
{
    IFace lo;
    lo.name = "lo";
    PageMap before;
    ipv6Variables(before, lo);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!th::ownNetworkNamespace())
            _exit(77);
        auto listed = [&lo](const char* address) {
            PageMap page;
            const int n = ipv6Variables(page, lo);
            for (int i = 0; i < n; ++i)
                if (page.vars["A6lstA_" + std::to_string(i)] == address)
                    return true;
            return false;
        };
        if (!listed("::1"))
            _exit(1);
        if (listed("2001:db8::77"))
            _exit(2);
        if (std::system("ip -6 addr add 2001:db8::77/128 dev lo nodad") != 0)
            _exit(78);
        _exit(listed("2001:db8::77") ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
        GTEST_SKIP() << "no namespace of the test's own";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: ::1 missing, 2: listed before it was added, 3: not listed after";
}

// A list longer than one read of the kernel's file is read to its end: the
// last of a hundred addresses added shows, and every one is counted.
TEST_F(WebNetPagesIpv6, AListLongerThanOneReadIsReadWhole)
{
    IFace lo;
    lo.name = "lo";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!th::ownNetworkNamespace())
            _exit(77);
        std::string batch;
        for (int i = 1; i <= 100; ++i)
            batch += "addr add 2001:db8::" + std::to_string(i) + "/128 dev lo nodad\n";
        FILE* ip = popen("ip -6 -batch -", "w");
        if (!ip)
            _exit(78);
        std::fputs(batch.c_str(), ip);
        if (pclose(ip) != 0)
            _exit(78);
        PageMap page;
        const int n = ipv6Variables(page, lo);
        if (n != 101)
            _exit(1);
        for (int i = 0; i < n; ++i)
            if (page.vars["A6lstA_" + std::to_string(i)] == "2001:db8::100")
                _exit(0);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
        GTEST_SKIP() << "no namespace of the test's own";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not every address counted, 2: the last one missing";
}

}  // namespace
