// Which received IPv4 packets may give the appliance its address, and the
// prefix length of an address class.
#include "arp_ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {
// An IPv4 packet of length bytes: header length ihl words, protocol,
// destination, and the byte at 4 x ihl (the ICMP type).
std::vector<uint8_t> packet(const char* dest, uint8_t type = 8, size_t length = 84, uint8_t ihl = 5,
                            uint8_t protocol = 1)
{
    std::vector<uint8_t> p(length, 0);
    if (length > 0)
        p[0] = uint8_t(0x40 | ihl);
    if (length > 9)
        p[9] = protocol;
    in_addr a{};
    inet_pton(AF_INET, dest, &a);
    if (length >= 20)
        std::memcpy(&p[16], &a, 4);
    if (size_t(ihl) * 4 < length)
        p[size_t(ihl) * 4] = type;
    return p;
}

struct PacketCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool taken;
};

class PingAssignPacket : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PingAssignPacket, TakesOnlyEchoRequestsToUsableAddresses)
{
    const PacketCase& c = GetParam();
    uint32_t dest = 0;
    EXPECT_EQ(pingCandidate(c.bytes.data(), c.bytes.size(), &dest), c.taken);
    if (c.taken) {
        EXPECT_EQ(std::memcmp(&dest, &c.bytes[16], 4), 0);
    }
}

std::vector<uint8_t> withOption(uint8_t optionByte, uint8_t type)
{
    std::vector<uint8_t> p = packet("198.19.5.77", type, 88, 6);
    p[20] = optionByte;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, PingAssignPacket,
    ::testing::Values(PacketCase{"Routable", packet("198.19.5.77"), true},
                      PacketCase{"LastOctetInMulticastRange", packet("198.18.0.230"), true},
                      PacketCase{"ClassA", packet("10.0.0.230"), true},
                      PacketCase{"Multicast", packet("224.0.0.1"), false},
                      PacketCase{"MulticastTop", packet("239.255.255.250"), false},
                      PacketCase{"Broadcast", packet("255.255.255.255"), false},
                      PacketCase{"LinkLocal", packet("169.254.9.9"), false},
                      PacketCase{"EchoReply", packet("198.19.5.77", 0), false},
                      PacketCase{"OtherIcmp", packet("198.19.5.77", 13), false},
                      PacketCase{"Udp", packet("198.19.5.77", 8, 84, 5, 17), false},
                      // The option byte 8 where a 20-byte header's type would be.
                      PacketCase{"OptionByteIsNoType", withOption(8, 0), false},
                      PacketCase{"EchoAfterOptions", withOption(1, 8), true},
                      PacketCase{"HeaderBelowFiveWords", packet("198.19.5.77", 8, 84, 4), false},
                      PacketCase{"TwentyEightBytes", packet("198.19.5.77", 8, 28), false},
                      PacketCase{"TwentyNineBytes", packet("198.19.5.77", 8, 29), true},
                      // 60-byte header: its ICMP header needs 68 bytes.
                      PacketCase{"LongHeaderCut", packet("198.19.5.77", 8, 64, 15), false},
                      PacketCase{"LongHeaderWhole", packet("198.19.5.77", 8, 68, 15), true},
                      PacketCase{"Empty", {}, false}),
    [](const ::testing::TestParamInfo<PacketCase>& i) { return std::string(i.param.name); });

// Addresses no host can have, and the network and broadcast address of the
// class subnet the address would get (8, 16 or 24 bits).
INSTANTIATE_TEST_SUITE_P(
    DhcpLeaseSanity, PingAssignPacket,
    ::testing::Values(PacketCase{"Zero", packet("0.0.0.0"), false},
                      PacketCase{"Loopback", packet("127.0.0.1"), false},
                      PacketCase{"ClassE", packet("240.0.0.1"), false},
                      PacketCase{"ClassETop", packet("254.1.2.3"), false},
                      PacketCase{"ClassCNetwork", packet("198.19.5.0"), false},
                      PacketCase{"ClassCBroadcast", packet("198.19.5.255"), false},
                      PacketCase{"ClassBBroadcast", packet("172.16.255.255"), false},
                      PacketCase{"ClassBHostEndingIn255", packet("172.16.0.255"), true},
                      PacketCase{"ClassANetwork", packet("10.0.0.0"), false},
                      PacketCase{"ClassABroadcast", packet("10.255.255.255"), false},
                      PacketCase{"ClassAHostEndingIn0", packet("10.1.2.0"), true}),
    [](const ::testing::TestParamInfo<PacketCase>& i) { return std::string(i.param.name); });

TEST(PingAssignPacket, ShortPacketsAreNeverReadPastTheirEnd)
{
    // Each length copied into a buffer of exactly that size (ASan guards
    // the end).
    const std::vector<uint8_t> full = packet("198.19.5.77", 8, 84, 15);
    for (size_t n = 0; n <= full.size(); ++n) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + long(n));
        uint32_t dest = 0;
        EXPECT_EQ(pingCandidate(cut.empty() ? nullptr : cut.data(), n, &dest), n >= 68) << n;
    }
}

struct ClassCase {
    const char* addr;
    int prefix;
};

class AddrClass : public ::testing::TestWithParam<ClassCase> {};

TEST_P(AddrClass, PrefixByFirstOctet)
{
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, GetParam().addr, &a), 1);
    EXPECT_EQ(classPrefixLength(a.s_addr), GetParam().prefix);
}

INSTANTIATE_TEST_SUITE_P(Classes, AddrClass,
                         ::testing::Values(ClassCase{"10.1.2.3", 8}, ClassCase{"172.16.0.9", 16},
                                           ClassCase{"192.168.5.77", 24}, ClassCase{"198.19.5.77", 24},
                                           ClassCase{"0.1.2.3", 8}, ClassCase{"127.0.0.1", 8},
                                           ClassCase{"128.0.0.1", 16}, ClassCase{"191.255.0.1", 16},
                                           ClassCase{"223.1.1.1", 24}));
}  // namespace
