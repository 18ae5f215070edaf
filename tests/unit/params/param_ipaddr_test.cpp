/*
 * Exercises three address families: ip_addr takes IPv4 only, ipv6_addr takes IPv6 only, and
 * dns_primary takes either, including a 32-hex-digit IPv6 form that is stored in compressed text.
 * The tests cover text parsing and marking, the zero return for a set to the current address, text
 * output sizes, byte output for SNMP get, the RESERVE1 type and length checks, and the ACTION,
 * COMMIT and UNDO steps. A committed interface address also records through ip_setby who set it.
 */
#include "fixture.h"
#include <gtest/gtest.h>
#include <cstring>

namespace {
using namespace psnmp;

// One row holds the key, the input, whether it is accepted, and the expected stored text; refused
// rows hold nullptr there, which is never read.
struct AddrCase {
    const char* key;
    const char* text;
    bool accepted;
    const char* stored;  // when accepted
};

void PrintTo(const AddrCase& c, std::ostream* os)
{
    *os << c.key << "_" << c.text;
}

class ParamAddrText : public ::testing::TestWithParam<AddrCase> {};

TEST_P(ParamAddrText, ParsesItsFamily)
{
    FixtureTable t;
    const AddrCase& c = GetParam();
    Param* p = t[c.key];
    // The stored text captured before the set lets refused rows prove the value stayed put.
    std::string before = p->stored();
    int bits = p->setFromString(c.text);
    if (c.accepted) {
        EXPECT_NE(bits, 0);
        EXPECT_EQ(p->stored(), c.stored);
        EXPECT_TRUE(p->isChanged());
    } else {
        EXPECT_EQ(bits, 0);
        EXPECT_EQ(p->stored(), before);
        EXPECT_FALSE(p->isChanged());
    }
}

// The 32 hex digits "20010db8000000000000000000000001" are read as 16 bytes and stored compressed
// as "2001:db8::1". IPv4 text is refused by ipv6_addr, and IPv6 text by ip_addr, and "2001:db8" is
// refused even by dns_primary.
INSTANTIATE_TEST_SUITE_P(
    Param, ParamAddrText,
    ::testing::Values(AddrCase{"ip_addr", "198.18.0.1", true, "198.18.0.1"},
                      AddrCase{"ip_addr", "256.0.0.1", false, nullptr},
                      AddrCase{"ip_addr", "1.2.3", false, nullptr},
                      AddrCase{"ip_addr", "1.2.3.4x", false, nullptr},
                      AddrCase{"ip_addr", "fe80::1", false, nullptr},
                      AddrCase{"dns_primary", "198.18.0.53", true, "198.18.0.53"},
                      AddrCase{"dns_primary", "2001:db8::53", true, "2001:db8::53"},
                      AddrCase{"dns_primary", "20010db8000000000000000000000001", true, "2001:db8::1"},
                      AddrCase{"dns_primary", "2001:db8", false, nullptr},
                      AddrCase{"ipv6_addr", "fe80::1", true, "fe80::1"},
                      AddrCase{"ipv6_addr", "198.18.0.1", false, nullptr},
                      AddrCase{"ipv6_addr", "", false, nullptr}));

// A set to the current address answers false, so setFromString gives 0
// although the value is there.
TEST(ParamIpAddr, EqualAddressAnswersZero)
{
    FixtureTable t;
    Param* p = t["ip_addr"];
    EXPECT_EQ(p->setFromString("0.0.0.0"), 0);
    EXPECT_EQ(p->setFromString("198.18.0.1"), PA_REBOOT);
    EXPECT_EQ(p->setFromString("198.18.0.1"), 0);
    EXPECT_EQ(p->stored(), "198.18.0.1");
}

TEST(ParamIpAddr, TextFormsAndPredicates)
{
    FixtureTable t;
    auto* v4 = static_cast<PIp4Addr*>(t["ip_addr"]);
    auto* v6 = static_cast<PIp4Addr*>(t["ipv6_addr"]);
    char buf[64];
    EXPECT_FALSE(v4->hasValue());
    v4->setFromString("169.254.3.4");
    EXPECT_TRUE(v4->isLinkLocal());
    EXPECT_TRUE(v4->hasValue());
    // An IPv4 toString needs a size of 20 although the text is only 11 characters, so 19 yields 0.
    // IPv6 needs 40, and "fe80::1" then returns 7.
    EXPECT_EQ(v4->toString(buf, 19, true), 0);
    EXPECT_EQ(v4->toString(buf, 20, true), 11);
    EXPECT_STREQ(buf, "169.254.3.4");
    v6->setFromString("fe80::1");
    EXPECT_FALSE(v6->isLinkLocal());
    EXPECT_EQ(v6->toString(buf, 39, true), 0);
    EXPECT_EQ(v6->toString(buf, 40, true), 7);
    // getText with selector 0 writes the same text and returns its length, 11.
    EXPECT_EQ(v4->getText(0, buf, sizeof buf), 11);
}

TEST(ParamIpAddr, BadIpv6DefaultLeavesTheUnspecifiedAddress)
{
    // An unparsable default prints the error line on stdout, and the object keeps the unspecified
    // address, stored as "::".
    testing::internal::CaptureStdout();
    PIp6Addr p("fx_v6", "nonsense", 0, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Ip6Address initialization faild with:[nonsense]!\n");
    EXPECT_EQ(p.stored(), "::");
}

TEST(ParamIpAddr, ZeroAddressesAreServedAsBytes)
{
    FixtureTable t;
    uint8_t out[16];
    size_t len = 0;
    // Even all-zero addresses are served: 4 bytes for IPv4 and 16 zero bytes for IPv6.
    ASSERT_TRUE(t["ip_addr"]->getBySnmp(out, sizeof out, &len));
    EXPECT_EQ(len, 4u);
    ASSERT_TRUE(t["ipv6_addr"]->getBySnmp(out, sizeof out, &len));
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(out[0] | out[15], 0);
    t["dns_primary"]->setFromString("2001:db8::53");
    ASSERT_TRUE(t["dns_primary"]->getBySnmp(out, sizeof out, &len));
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(out[15], 0x53);
    // A 15-byte buffer cannot hold the 16-byte address, so the get fails.
    EXPECT_FALSE(t["dns_primary"]->getBySnmp(out, 15, &len));
}

// One row holds the key, the SNMP type, the raw data handed over, and the status RESERVE1 must
// answer.
struct SnmpAddrCase {
    const char* key;
    int type;
    std::string bytes;
    int expected;
};

void PrintTo(const SnmpAddrCase& c, std::ostream* os)
{
    *os << c.key << "_type" << c.type << "_len" << c.bytes.size();
}

class ParamAddrSnmp : public ::testing::TestWithParam<SnmpAddrCase> {};

TEST_P(ParamAddrSnmp, Reserve1)
{
    FixtureTable t;
    const SnmpAddrCase& c = GetParam();
    EXPECT_EQ(t[c.key]->setBySnmp(kReserve1, c.bytes.data(), c.type, c.bytes.size()), c.expected);
}

// ip_addr needs kIpAddress with exactly 4 bytes: 3 or 5 bytes give kWrongLength, and octet text
// gives kWrongType. dns_primary and ipv6_addr take the address as octet-string text. Unparsable
// text, IPv4 text for ipv6_addr, and text with a trailing NUL (length 8) give kWrongType. The
// 45-character mixed form gives kWrongLength, and kIpAddress bytes are refused by dns_primary.
INSTANTIATE_TEST_SUITE_P(
    Param, ParamAddrSnmp,
    ::testing::Values(SnmpAddrCase{"ip_addr", kIpAddress, std::string("\xc6\x12\x00", 3), kWrongLength},
                      SnmpAddrCase{"ip_addr", kIpAddress, std::string("\xc6\x12\x00\x01\x02", 5), kWrongLength},
                      SnmpAddrCase{"ip_addr", kIpAddress, std::string("\xc6\x12\x00\x01", 4), 0},
                      SnmpAddrCase{"ip_addr", kOctetStr, "198.18.0.1", kWrongType},
                      SnmpAddrCase{"dns_primary", kOctetStr, "fe80::1", 0},
                      SnmpAddrCase{"dns_primary", kOctetStr, "junk", kWrongType},
                      SnmpAddrCase{"dns_primary", kOctetStr,
                                   "0000:0000:0000:0000:0000:ffff:192.168.100.200", kWrongLength},
                      SnmpAddrCase{"dns_primary", kIpAddress, std::string("\xc6\x12\x00\x01", 4), kWrongType},
                      SnmpAddrCase{"ipv6_addr", kOctetStr, "fe80::1", 0},
                      SnmpAddrCase{"ipv6_addr", kOctetStr, "198.18.0.1", kWrongType},
                      SnmpAddrCase{"ipv6_addr", kOctetStr, std::string("fe80::1\0", 8), kWrongType}));

TEST(ParamIpAddr, SnmpSetOfTheInterfaceAddressRecordsWhoSetIt)
{
    // TempRoot provides the root under which root.read finds the saved parameter file after
    // commit.
    TempRoot root;
    FixtureTable t;
    Param* p = t["ip_addr"];
    const char addr[4] = {char(198), 18, 0, 7};
    ASSERT_EQ(p->setBySnmp(kAction, addr, kIpAddress, 4), 0);
    EXPECT_EQ(p->stored(), "198.18.0.7");
    // COMMIT on ip_addr also sets ip_setby to "snmp" and commits it together with the address.
    // ip_setby is therefore unmarked, and both lines appear in the saved file.
    ASSERT_EQ(p->setBySnmp(kCommit, addr, kIpAddress, 4), 0);
    EXPECT_EQ(t["ip_setby"]->stored(), "snmp");
    EXPECT_FALSE(t["ip_setby"]->isChanged()) << "committed with it";
    std::string file = root.read("/etc/params.dat");
    EXPECT_NE(file.find("ip_setby = snmp\n"), std::string::npos);
    EXPECT_NE(file.find("ip_addr = 198.18.0.7\n"), std::string::npos);

    Param* r = t["ip_router"];
    ASSERT_EQ(r->setBySnmp(kAction, addr, kIpAddress, 4), 0);
    ASSERT_EQ(r->setBySnmp(kUndo, nullptr, 0, 0), 0);
    EXPECT_EQ(r->stored(), "0.0.0.0");
    EXPECT_FALSE(r->isChanged());

    Param* v6 = t["ipv6_addr"];
    // IPv6 text goes in as an octet string of 7 bytes with no terminator; UNDO returns it to "::".
    ASSERT_EQ(v6->setBySnmp(kAction, "fe80::1", kOctetStr, 7), 0);
    EXPECT_EQ(v6->stored(), "fe80::1");
    ASSERT_EQ(v6->setBySnmp(kUndo, nullptr, 0, 0), 0);
    EXPECT_EQ(v6->stored(), "::");
}

}  // namespace
