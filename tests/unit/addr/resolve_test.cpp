#include "ip_addr.h"
#include "netns_fixture.h"
#include "param_access.h"
#include <string>

namespace {

const char* kHosts =
    "127.0.0.1 localhost\n"
    "198.18.7.1 dual.test\n"
    "2001:db8::7:1 dual.test\n"
    "198.18.7.2 four.test\n"
    "2001:db8::7:3 six.test\n"
    "198.18.7.4 mail-server-of-the-office12.test\n";

struct ResolveCase {
    const char* host;
    const char* dns;
    const char* ipv6;
    const char* dns1st4;
    bool ok;
    const char* result;  // "-error-": cleared
};

class Resolve : public ResolverFilesTest, public ::testing::WithParamInterface<ResolveCase> {
protected:
    void SetUp() override { useFiles(kHosts, "nameserver 127.0.0.1\n"); }
};

TEST_P(Resolve, PicksByTheSettings)
{
    const ResolveCase& c = GetParam();
    paramSet(pk::dns, c.dns);
    paramSet(pk::ipv6, c.ipv6);
    paramSet(pk::dns_1st4, c.dns1st4);
    IpAddr a(198, 18, 9, 9);
    EXPECT_EQ(a.resolve(c.host), c.ok);
    EXPECT_STREQ(a.text(), c.result);
    if (!c.ok) {
        EXPECT_EQ(a.family, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, Resolve,
    ::testing::Values(
        // Literal addresses need no lookup, even with DNS off.
        ResolveCase{"198.18.7.9", "off", "on", "on", true, "198.18.7.9"},
        ResolveCase{"2001:db8::9", "off", "off", "on", true, "2001:db8::9"},
        ResolveCase{"dual.test", "off", "on", "on", false, "-error-"},
        ResolveCase{"dual.test", "on", "on", "on", true, "198.18.7.1"},
        ResolveCase{"dual.test", "on", "on", "off", true, "2001:db8::7:1"},
        ResolveCase{"dual.test", "on", "off", "off", true, "198.18.7.1"},
        ResolveCase{"six.test", "on", "off", "on", false, "-error-"},
        ResolveCase{"six.test", "on", "on", "on", true, "2001:db8::7:3"},
        ResolveCase{"four.test", "on", "on", "off", true, "198.18.7.2"},
        // A 32-character host name is looked up, not read as hex digits.
        ResolveCase{"mail-server-of-the-office12.test", "on", "on", "on", true, "198.18.7.4"},
        ResolveCase{"unknown.test", "on", "on", "on", false, "-error-"},
        ResolveCase{"", "on", "on", "on", false, "-error-"}),
    [](const ::testing::TestParamInfo<ResolveCase>& i) { return "case" + std::to_string(i.index); });

class ResolveNull : public ResolverFilesTest {};

TEST_F(ResolveNull, NullHostIsRefused)
{
    useFiles(kHosts, "nameserver 127.0.0.1\n");
    paramSet(pk::dns, "on");
    IpAddr a(198, 18, 9, 9);
    EXPECT_FALSE(a.resolve(nullptr));
    EXPECT_EQ(a.family, 0);
}

}  // namespace
