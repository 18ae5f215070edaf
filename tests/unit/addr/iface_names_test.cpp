// Device names of the address aliases and prefix masks.
#include "iface.h"
#include "net_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct AliasNameCase {
    const char* name;
    const char* base;
    int vlanId;
    int aliasNo;
    const char* device;
};

// Prints only the row name, so a failure names its row.
void PrintTo(const AliasNameCase& c, std::ostream* os) { *os << c.name; }

class IfaceNames : public ::testing::TestWithParam<AliasNameCase> {};

TEST_P(IfaceNames, AliasName)
{
    const AliasNameCase& c = GetParam();
    IFace ifc;
    ifc.name = c.base;
    // In these rows, -1 stands for no VLAN or no alias.
    EXPECT_EQ(ifc.aliasName(c.vlanId, c.aliasNo), c.device);
}

// Per the rows: an alias above 99 is dropped, VLAN 4096 is kept, VLAN 4097 is dropped but its
// alias stays, and the result is cut to 15 characters.
INSTANTIATE_TEST_SUITE_P(
    Rows, IfaceNames,
    ::testing::Values(AliasNameCase{"Bare", "eth0", -1, -1, "eth0"},
                      AliasNameCase{"VlanWithoutAliasBeyond99", "eth0", 5, 100, "eth0.5"},
                      AliasNameCase{"VlanAndAlias", "eth0", 101, 1, "eth0.101:1"},
                      AliasNameCase{"AliasOnly", "eth0", -1, 0, "eth0:0"},
                      AliasNameCase{"Vlan4096", "eth0", 4096, -1, "eth0.4096"},
                      AliasNameCase{"Vlan4097Left", "eth0", 4097, 3, "eth0:3"},
                      AliasNameCase{"LongBaseCutTo15", "abcdefghijkl", 101, 7, "abcdefghijkl.10"}),
    [](const auto& i) { return std::string(i.param.name); });

struct MaskCase {
    const char* name;
    int prefix;
    size_t len;
    bool ok;
    std::vector<unsigned char> mask;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class IfaceMasks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(IfaceMasks, PrefixToMask)
{
    const MaskCase& c = GetParam();
    // Guard bytes behind the buffer stay untouched.
    std::vector<unsigned char> buf(c.len + 4, 0xa5);
    // The failing rows expect zeros, so even a refused prefix leaves all len bytes zeroed.
    EXPECT_EQ(prefixToMask(buf.data(), c.prefix, c.len), c.ok);
    EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + long(c.len)), c.mask);
    for (size_t i = c.len; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], 0xa5) << i;
}

// Pads the given head with zeros to len bytes: bytes({0x80}, 16) gives 0x80 followed by 15 zeros.
std::vector<unsigned char> bytes(std::initializer_list<unsigned char> head, size_t len)
{
    std::vector<unsigned char> v(head);
    v.resize(len, 0);
    return v;
}

// Prefix 127 gives fifteen 0xff bytes and a final 0xfe. Prefix 33 over 4 bytes, and -1, are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, IfaceMasks,
    ::testing::Values(MaskCase{"Zero", 0, 16, true, bytes({}, 16)},
                      MaskCase{"One", 1, 16, true, bytes({0x80}, 16)},
                      MaskCase{"TwentyFour", 24, 16, true, bytes({0xff, 0xff, 0xff}, 16)},
                      MaskCase{"OddBits", 127, 16, true,
                               std::vector<unsigned char>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
                      MaskCase{"All", 128, 16, true, std::vector<unsigned char>(16, 0xff)},
                      MaskCase{"TooLongForFour", 33, 4, false, bytes({}, 4)},
                      MaskCase{"Negative", -1, 4, false, bytes({}, 4)}),
    [](const auto& i) { return std::string(i.param.name); });
}  // namespace
