// Reading replies: the acceptance test, the message type, every option's
// value and bound, the renewal timers, the parameters a reply writes, and
// mutated replies.
#include "dhcp_message.h"
#include "param_access.h"
#include "paramdefs.h"
#include "params_fixture.h"
#include "ptable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// acceptReply compares the first six chaddr bytes with this MAC.
const uint8_t kMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
constexpr uint32_t kXid = 0x78563412;  // as stored: bytes 12 34 56 78

// A reply: fixed part with the given addresses, then the option bytes as
// they stand (no end mark added).
Bytes reply(const Bytes& opts, const char* yiaddr = "198.18.0.120")
{
    // The fixed part as the acceptance test wants it: op 2, Ethernet type and length, kXid at
    // offset 4, yiaddr at 16, kMac at 28 and the cookie at 236.
    Bytes b(240, 0);
    b[0] = 2;
    b[1] = 1;
    b[2] = 6;
    std::memcpy(&b[4], &kXid, 4);
    const uint32_t y = IpAddr(yiaddr).v4;
    std::memcpy(&b[16], &y, 4);
    std::memcpy(&b[28], kMac, 6);
    const uint8_t cookie[] = {99, 130, 83, 99};
    std::memcpy(&b[236], cookie, 4);
    // No end mark is appended, so cases can cut an option short or leave 255 out.
    b.insert(b.end(), opts.begin(), opts.end());
    return b;
}

std::string text(uint32_t netWord)
{
    return IpAddr(netWord).text();
}

TEST(DhcpOptions, AcceptanceTest)
{
    // An OFFER (type 2) with its end mark.
    const Bytes good = reply({53, 1, 2, 255});
    struct {
        const char* name;
        int at;           // byte to change, -1 none
        uint8_t value;
        size_t length;    // 0: whole
        bool accepted;
    } cases[] = {
        {"good", -1, 0, 0, true},
        {"op 1", 0, 1, 0, false},
        {"wrong cookie", 239, 98, 0, false},
        {"foreign MAC", 33, 0x31, 0, false},
        {"wrong xid", 7, 0x79, 0, false},
        {"chaddr past the MAC does not count", 34, 0x99, 0, true},
        {"cut before the cookie", -1, 0, 239, false},
        {"fixed part only", -1, 0, 240, true},
    };
    // Byte 33 is the last MAC byte, byte 7 the last xid byte and byte 239 the last cookie byte.
    // Byte 34 lies past hlen 6 and is not checked. Exactly 240 bytes pass, with no options at all.
    for (const auto& c : cases) {
        Bytes b = good;
        if (c.at >= 0)
            b[size_t(c.at)] = c.value;
        // A length of 0 in the table means the whole reply.
        EXPECT_EQ(dhcp::acceptReply(b.data(), c.length ? c.length : b.size(), kMac, kXid), c.accepted) << c.name;
    }
}

TEST(DhcpOptions, MessageTypeIsTheFirstOption53)
{
    struct {
        const char* name;
        Bytes opts;
        int expected;
    } cases[] = {
        {"offer", {53, 1, 2, 255}, 2},
        {"after pads and others", {0, 0, 1, 4, 255, 255, 255, 0, 53, 1, 5, 255}, 5},
        {"first of two", {53, 1, 6, 53, 1, 5, 255}, 6},
        {"absent", {1, 4, 255, 255, 255, 0, 255}, 0},
        {"after the end mark", {255, 53, 1, 5}, 0},
        {"two bytes long", {53, 2, 5, 5, 255}, 0},
        {"cut in its length", {53}, 0},
        {"cut in its value", {53, 1}, 0},
        {"no options at all", {}, 0},
    };
    // messageType gives the first option 53 found before the end mark, skipping pad bytes and
    // other options by their length. It returns 0 when none is found, when that option is not one
    // byte long, or when its bytes run out.
    for (const auto& c : cases) {
        const Bytes b = reply(c.opts);
        EXPECT_EQ(dhcp::messageType(b.data(), b.size()), c.expected) << c.name;
    }
}

// One table of what each option yields, malformed sizes included.
TEST(DhcpOptions, EachOptionsValue)
{
    // Each case pairs option bytes with a check of the parsed fields; the yiaddr check below runs
    // for all of them.
    struct Case {
        const char* name;
        Bytes opts;
        std::function<void(const dhcp::ReplyOptions&)> check;
    };
    const Case cases[] = {
        {"mask /24", {1, 4, 255, 255, 255, 0}, [](auto& r) { EXPECT_EQ(r.prefix, 24); }},
        {"mask /20", {1, 4, 255, 255, 240, 0}, [](auto& r) { EXPECT_EQ(r.prefix, 20); }},
        {"mask of 3 bytes ignored", {1, 3, 255, 255, 255}, [](auto& r) { EXPECT_EQ(r.prefix, 0); }},
        {"router: the first", {3, 8, 198, 18, 0, 1, 198, 18, 0, 3},
         [](auto& r) { EXPECT_EQ(text(r.router), "198.18.0.1"); }},
        {"router of 2 bytes ignored", {3, 2, 198, 18}, [](auto& r) { EXPECT_EQ(r.router, 0u); }},
        {"two name servers", {6, 8, 198, 18, 0, 53, 198, 18, 0, 54},
         [](auto& r) {
             EXPECT_TRUE(r.hasDns);
             EXPECT_EQ(text(r.dns1), "198.18.0.53");
             EXPECT_EQ(text(r.dns2), "198.18.0.54");
         }},
        {"one name server", {6, 4, 198, 18, 0, 53},
         [](auto& r) {
             EXPECT_EQ(text(r.dns1), "198.18.0.53");
             EXPECT_EQ(r.dns2, 0u);
         }},
        {"name servers of 6 bytes: one", {6, 6, 198, 18, 0, 53, 198, 18},
         [](auto& r) {
             EXPECT_EQ(text(r.dns1), "198.18.0.53");
             EXPECT_EQ(r.dns2, 0u);
         }},
        {"name servers of 3 bytes ignored", {6, 3, 1, 2, 3}, [](auto& r) { EXPECT_FALSE(r.hasDns); }},
        {"host name", {12, 4, 'h', 'o', 's', 't'}, [](auto& r) { EXPECT_STREQ(r.hostName, "host"); }},
        {"host name cut to 63", [] {
             Bytes b{12, 100};
             b.insert(b.end(), 100, 'x');
             return b;
         }(),
         [](auto& r) { EXPECT_EQ(std::string(r.hostName), std::string(63, 'x')); }},
        {"domain of 255", [] {
             Bytes b{15, 255};
             b.insert(b.end(), 255, 'd');
             return b;
         }(),
         [](auto& r) { EXPECT_EQ(std::string(r.domainName).size(), 255u); }},
        {"ntp: the first", {42, 8, 198, 18, 0, 123, 198, 18, 0, 124},
         [](auto& r) { EXPECT_EQ(text(r.ntp), "198.18.0.123"); }},
        {"lease 3600 without 58/59", {51, 4, 0, 0, 0x0e, 0x10},
         [](auto& r) {
             // Without 58 and 59, T1 is half the lease and T2 seven eighths: 3600 gives 1800 and
             // 3150.
             EXPECT_EQ(r.leaseTime, 3600);
             EXPECT_EQ(r.t1, 1800);
             EXPECT_EQ(r.t2, 3150);
         }},
        {"infinite lease", {51, 4, 0xff, 0xff, 0xff, 0xff},
         [](auto& r) {
             EXPECT_TRUE(r.hasLease);
             // hasLease with a leaseTime of 0 stands for an infinite lease, with no renewal.
             EXPECT_EQ(r.leaseTime, 0);
             EXPECT_EQ(r.t1, 0);
             EXPECT_EQ(r.t2, 0);
         }},
        {"lease 0 is no lease, not an infinite one", {51, 4, 0, 0, 0, 0},
         [](auto& r) {
             EXPECT_FALSE(r.hasLease);
             // zeroLease marks a lease of 0 that was sent, as distinct from one left out.
             EXPECT_TRUE(r.zeroLease);
         }},
        {"lease 0x02000001 clamped", {51, 4, 0x02, 0, 0, 1},
         [](auto& r) { EXPECT_EQ(r.leaseTime, 0x2000000); }},
        {"lease of 5 bytes ignored", {51, 5, 0, 0, 0x0e, 0x10, 0}, [](auto& r) { EXPECT_FALSE(r.hasLease); }},
        {"58/59 with the first byte set", {51, 4, 0, 0, 0x0e, 0x10, 58, 4, 1, 0, 0, 0, 59, 4, 0x80, 0, 0, 0},
         [](auto& r) {
             // T2's 0x80000000 comes out as 0x1000000, the same as T1's 0x01000000; leaseTimers
             // later discards both against the 3600 lease.
             EXPECT_EQ(r.t1, 0x1000000);
             EXPECT_EQ(r.t2, 0x1000000);
         }},
        {"58/59 before 51 kept", {58, 4, 0, 0, 0, 100, 59, 4, 0, 0, 0, 200, 51, 4, 0, 0, 1, 0},
         [](auto& r) {
             // Explicit T1 and T2 met before option 51 are not overwritten by the defaults derived
             // from it.
             EXPECT_EQ(r.t1, 100);
             EXPECT_EQ(r.t2, 200);
         }},
        {"58 of 3 bytes ignored", {51, 4, 0, 0, 0, 100, 58, 3, 0, 0, 10},
         [](auto& r) { EXPECT_EQ(r.t1, 50); }},
        {"server identifier", {54, 4, 198, 18, 0, 1}, [](auto& r) { EXPECT_EQ(text(r.serverId), "198.18.0.1"); }},
        {"smtp and pop3", {69, 4, 198, 18, 0, 25, 70, 4, 198, 18, 0, 110},
         [](auto& r) {
             EXPECT_EQ(text(r.smtp), "198.18.0.25");
             EXPECT_EQ(text(r.pop3), "198.18.0.110");
         }},
        {"53 of 2 bytes ignored", {53, 2, 5, 5}, [](auto& r) { EXPECT_EQ(r.msgType, 0); }},
        {"truncated last option ends the walk", {53, 1, 5, 3, 4, 198, 18, 0, 1, 6, 8, 198, 18, 0, 53},
         [](auto& r) {
             // Option 6 claims 8 bytes with only 4 left, so the walk stops there: the options
             // before it stay parsed and truncated is set.
             EXPECT_TRUE(r.truncated);
             EXPECT_EQ(r.msgType, 5);
             EXPECT_EQ(text(r.router), "198.18.0.1");
             EXPECT_FALSE(r.hasDns);
         }},
        {"length byte missing", {53, 1, 5, 6}, [](auto& r) { EXPECT_TRUE(r.truncated); }},
        {"nothing after the end mark", {255, 3, 4, 198, 18, 0, 1},
         [](auto& r) {
             // Bytes after 255 are never read, so they do not count as truncation.
             EXPECT_FALSE(r.truncated);
             EXPECT_EQ(r.router, 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = reply(c.opts);
        dhcp::ReplyOptions r;
        ASSERT_TRUE(dhcp::parseReply(b.data(), b.size(), r));
        EXPECT_EQ(text(r.yiaddr), "198.18.0.120");
        c.check(r);
    }
    dhcp::ReplyOptions r;
    // 239 bytes is one short of the fixed part with its cookie.
    EXPECT_FALSE(dhcp::parseReply(reply({}).data(), 239, r)) << "shorter than the fixed part";
}

TEST(DhcpOptions, RenewalTimers)
{
    struct {
        const char* name;
        int64_t lease, t1, t2, wantT1, wantT2;
    } cases[] = {
        {"infinite: no renewal", 0, 0, 0, 0, 0},
        {"as given", 3600, 1800, 3150, 1800, 3150},
        {"server's own choice", 3600, 600, 3000, 600, 3000},
        {"one second: still renewed", 1, 0, 0, 1, 1},
        {"T1 above T2", 8, 6, 3, 4, 7},
        {"T2 above the lease", 100, 50, 200, 50, 87},
        {"T1 above the lease", 3600, 0x1000000, 0x1000000, 1800, 3150},
        {"T1 0 of a finite lease", 10, 0, 8, 1, 8},
        {"largest lease in 64 bits", 0x2000000, 0x1000000, 0x1c00000, 0x1000000, 0x1c00000},
    };
    for (const auto& c : cases) {
        // T1 above T2 (8, 6, 3) falls back to 4 and 7. A T2 over a lease of 100 becomes 87, seven
        // eighths rounded down. A one-second lease still gets 1 and 1. A T1 of 0 on a 10 s lease
        // becomes 1 while the valid T2 8 stays. A lease of 0 gets no timers.
        const dhcp::Timers t = dhcp::leaseTimers(c.lease, c.t1, c.t2);
        EXPECT_EQ(t.t1, c.wantT1) << c.name;
        EXPECT_EQ(t.t2, c.wantT2) << c.name;
    }
}

class DhcpOptionsWriter : public ::testing::Test {
protected:
    // Parameters are reset at both ends so writes do not leak between tests.
    void SetUp() override { resetDhcpParams(); }
    void TearDown() override { resetDhcpParams(); }
};

// Each option's effect on the parameters; a value a parameter refuses
// leaves that one unchanged and the others still apply.
TEST_F(DhcpOptionsWriter, OptionEffectsOnTheParameters)
{
    ASSERT_TRUE(paramSet(pk::sys_name, "admins-name"));
    ASSERT_TRUE(paramSet(pk::dns_domain, "admin.test"));
    ASSERT_TRUE(paramSet(pk::dns_secondary, "198.18.0.99"));
    paramTable().commit();
    struct {
        const char* key;
        std::string expected;
    } const table[] = {
        {"dns_primary", "198.18.0.53"}, {"dns_secondary", "0.0.0.0"}, {"sys_name", "admins-name"},
        {"dns_domain", "admin.test"},   {"ntp_server", "198.18.0.123"}, {"smtp_srv", "198.18.0.25"},
        {"pop3_srv", "198.18.0.110"},
    };
    // The host name holds a newline and "key=", which sys_name refuses, so it keeps "admins-name".
    Bytes opts{6, 4, 198, 18, 0, 53, 12, 8, 'b', 'a', 'd', '\n', 'k', 'e', 'y', '='};
    opts.insert(opts.end(), {15, 70});
    opts.insert(opts.end(), 70, 'd');  // longer than dns_domain takes
    opts.insert(opts.end(), {42, 4, 198, 18, 0, 123, 69, 4, 198, 18, 0, 25, 70, 4, 198, 18, 0, 110, 255});
    const Bytes b = reply(opts);
    dhcp::ReplyOptions r;
    ASSERT_TRUE(dhcp::parseReply(b.data(), b.size(), r));
    // applyLeaseParams returns the changed keys in a fixed order; dns_secondary is among them
    // because a reply with one name server clears it to 0.0.0.0.
    const std::vector<std::string> changed = dhcp::applyLeaseParams(r);
    for (const auto& row : table)
        EXPECT_EQ(paramText(row.key), row.expected) << row.key;
    EXPECT_EQ(changed, (std::vector<std::string>{"dns_primary", "dns_secondary", "ntp_server", "smtp_srv",
                                                 "pop3_srv"}));
    // commitAndSave writes the parameters out so savedParam can read the saved values back.
    paramTable().commitAndSave();
    EXPECT_EQ(savedParam("sys_name"), "admins-name");
    EXPECT_EQ(savedParam("key"), "") << "nothing injected into the file";
    EXPECT_EQ(savedParam("pop3_srv"), "198.18.0.110");
}

TEST_F(DhcpOptionsWriter, AbsentOptionsLeaveTheParameters)
{
    ASSERT_TRUE(paramSet(pk::smtp_srv, "mail.test"));
    paramTable().commit();
    // Zero SMTP/POP3 addresses count as absent; a reply without 6 keeps DNS.
    const Bytes b = reply({69, 4, 0, 0, 0, 0, 12, 4, 'n', 'a', 'm', 'e', 255});
    dhcp::ReplyOptions r;
    ASSERT_TRUE(dhcp::parseReply(b.data(), b.size(), r));
    EXPECT_EQ(dhcp::applyLeaseParams(r), std::vector<std::string>{"sys_name"});
    EXPECT_EQ(paramText(pk::smtp_srv), "mail.test");
    // A four-byte name with no NUL is still written whole.
    EXPECT_EQ(paramText(pk::sys_name), "name");
}

// Mutated replies (fixed seed) through the acceptance test, the type finder
// and the parser; only accepted ones are written, and whatever they carry
// never puts a control character into a parameter.
TEST_F(DhcpOptionsWriter, MutatedRepliesStayInBounds)
{
    const Bytes base = reply({53, 1, 5, 1, 4, 255, 255, 255, 0, 3, 4, 198, 18, 0, 1, 6, 8, 198, 18, 0, 53, 198,
                              18, 0, 54, 12, 4, 'h', 'o', 's', 't', 15, 4, 't', 'e', 's', 't', 51, 4, 0, 0, 0, 60,
                              54, 4, 198, 18, 0, 1, 69, 4, 198, 18, 0, 25, 255});
    // The fixed seed replays the same 100000 mutations on every run.
    std::mt19937 rng(34);
    int accepted = 0;
    for (int i = 0; i < 100000; ++i) {
        Bytes b = base;
        // One to eight edits per reply, each of four kinds.
        const int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
            case 0:  // a byte of the options area
                if (b.size() > 240)
                    b[240 + rng() % (b.size() - 240)] = uint8_t(rng());
                break;
            case 1:  // a byte anywhere
                b[rng() % b.size()] = uint8_t(rng());
                break;
            case 2:  // cut
                // Cuts to a length from 230 up to the current size, so replies shorter than the
                // 240-byte fixed part occur.
                b.resize(230 + rng() % (b.size() - 229));
                break;
            default:  // a length byte made large
                // Writes 200 to 255 at a byte from 241 to the second last; byte 241 is option 53's
                // length, and other hits on length bytes make options run past the end.
                if (b.size() > 242)
                    b[241 + rng() % (b.size() - 242)] = uint8_t(200 + rng() % 56);
                break;
            }
            // The floor of 230 keeps the next cut's modulus at least 1 and every index inside the
            // vector.
            if (b.size() < 230)
                b.resize(230);
        }
        // Heap copy of the exact size, so a read past it is a sanitizer report.
        std::vector<uint8_t> exact(b.begin(), b.end());
        // The results for refused replies are not checked; the calls run only for what they read.
        const bool ok = dhcp::acceptReply(exact.data(), exact.size(), kMac, kXid);
        (void)dhcp::messageType(exact.data(), exact.size());
        dhcp::ReplyOptions r;
        (void)dhcp::parseReply(exact.data(), exact.size(), r);
        (void)dhcp::leaseTimers(r.leaseTime, r.t1, r.t2);
        if (ok) {
            ++accepted;
            dhcp::applyLeaseParams(r);
        }
    }
    // More than 1000 of the 100000 replies must pass the acceptance test.
    EXPECT_GT(accepted, 1000) << "the mutations reach the parameter writer";
    for (const char* key : {"sys_name", "dns_domain", "ntp_server", "smtp_srv", "pop3_srv"}) {
        // Each byte, read as unsigned, must be 0x20 or more; bytes of 0x80 and up pass this check.
        for (char ch : paramText(key))
            EXPECT_GE(uint8_t(ch), 0x20) << key;
    }
}

}  // namespace
