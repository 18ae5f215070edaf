/*
 * Checks the byte encoders from records.h against JSON vectors from vectorRows and against
 * hand-written cases. The encoders cover device entries, the device list head, owner address
 * records, owner info payloads, tag lists, the connected mask and notices. Each parameterized test
 * builds its input from the vector's fields and calls one encoder into a buffer sized by the
 * header's maximum constant. Only the bytes the encoder reports writing are compared with the
 * vector's hex through unhex. sockaddrOf turns address texts into real IPv4 or IPv6 socket
 * addresses.
 */
#include "records.h"
#include "vectors.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <cstring>

namespace {

using nlohmann::json;

// A socket address for a text address; family 0 for null.
sockaddr_storage sockaddrOf(const char* text)
{
    // Zeroed storage, so a null text or text that neither family parses leaves family 0.
    sockaddr_storage ss{};
    if (!text)
        return ss;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // IPv4 is tried first; IPv6 text fails that parse and is then written through the overlapping
    // IPv6 view.
    if (inet_pton(AF_INET, text, &sin->sin_addr) == 1)
        sin->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &sin6->sin6_addr) == 1)
        sin6->sin6_family = AF_INET6;
    return ss;
}

class UsbProtoDevEntry : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoDevEntry, FourFieldsSwappedRestVerbatim)
{
    const json& v = GetParam();
    UsbDevEntry e{};
    e.slot = v["slot"];
    e.port = v["port"];
    e.speed = v["speed"];
    e.access = v["access"];
    // The ASSERT stops the test before memcpy if the vector's descriptor is not exactly
    // kUsbDescriptorSize bytes.
    Bytes d = unhex(v["descriptor"]);
    ASSERT_EQ(d.size(), kUsbDescriptorSize);
    memcpy(e.descriptor, d.data(), d.size());
    uint8_t out[kUsbDevEntrySize];
    encodeDevEntry(e, out);
    EXPECT_EQ(Bytes(out, out + sizeof out), unhex(v["hex"]));
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoDevEntry, ::testing::ValuesIn(vectorRows("device_entries")),
                         vectorCaseName);

TEST(UsbProtoDevEntry, ListHeadCountsTwentyTwoBytesAnEntry)
{
    struct {
        uint8_t n;
        const char* hex;
    } cases[] = {{0, "00 00 00"}, {1, "01 00 16"}, {40, "28 03 70"}};
    for (auto& c : cases) {
        uint8_t out[3];
        encodeDevListHead(c.n, out);
        EXPECT_EQ(Bytes(out, out + 3), unhex(c.hex)) << int(c.n);
    }
}

class UsbProtoOwnerRecord : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoOwnerRecord, KindLengthAndAddress)
{
    const json& v = GetParam();
    sockaddr_storage ss = sockaddrOf(v["address"].get<std::string>().c_str());
    uint8_t out[kUsbOwnerRecordMax];
    // The return value is the number of bytes written, and only that many are compared.
    size_t n = encodeOwnerRecord(reinterpret_cast<sockaddr*>(&ss), out);
    EXPECT_EQ(Bytes(out, out + n), unhex(v["hex"]));
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoOwnerRecord, ::testing::ValuesIn(vectorRows("owner_records")));

TEST(UsbProtoOwnerRecord, UnknownFamilyWritesNothing)
{
    sockaddr_storage ss{};
    ss.ss_family = AF_UNIX;
    uint8_t out[kUsbOwnerRecordMax];
    // Both a family other than IPv4 or IPv6 and a null address produce zero bytes.
    EXPECT_EQ(encodeOwnerRecord(reinterpret_cast<sockaddr*>(&ss), out), 0u);
    EXPECT_EQ(encodeOwnerRecord(nullptr, out), 0u);
}

class UsbProtoOwnerInfo : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoOwnerInfo, Payload)
{
    const json& v = GetParam();
    // Null vector fields are passed as null pointers, not empty strings. addr and owner must stay
    // alive through the call because their c_str pointers are passed.
    std::string addr = v["address"].is_null() ? "" : v["address"].get<std::string>();
    std::string owner = v["owner"].is_null() ? "" : v["owner"].get<std::string>();
    sockaddr_storage ss = sockaddrOf(v["address"].is_null() ? nullptr : addr.c_str());
    uint8_t out[kUsbOwnerInfoMax];
    size_t n = encodeOwnerInfo(v["code"], v["address"].is_null() ? nullptr : reinterpret_cast<sockaddr*>(&ss),
                               v["owner"].is_null() ? nullptr : owner.c_str(), out);
    EXPECT_EQ(Bytes(out, out + n), unhex(v["hex"]));
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoOwnerInfo, ::testing::ValuesIn(vectorRows("owner_payloads")),
                         vectorCaseName);

// The name fills at most 128 bytes together with the address record.
TEST(UsbProtoOwnerInfo, LongNameIsCut)
{
    // The owner is 213 characters long, more than fits.
    std::string owner(200, 'u');
    owner += " (198.18.0.5)";
    struct {
        const char* addr;
        size_t record;
    } cases[] = {{"198.18.0.5", 9}, {"2001:db8::1", 21}};
    for (auto& c : cases) {
        sockaddr_storage ss = sockaddrOf(c.addr);
        uint8_t out[kUsbOwnerInfoMax];
        size_t n = encodeOwnerInfo(1, reinterpret_cast<sockaddr*>(&ss), owner.c_str(), out);
        // The total is a 4-byte head plus 128 whatever the address family, so the name is cut and
        // its tail is dropped.
        EXPECT_EQ(n, 4u + 128u) << c.addr;
        // The name begins right after the record and keeps its first characters.
        EXPECT_EQ(out[4 + c.record], 'u');
    }
}

class UsbProtoTagList : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoTagList, Records)
{
    const json& v = GetParam();
    // Vector keys are 1-based port numbers: key "1" fills index 0. Ports the vector omits keep
    // empty strings.
    std::vector<std::string> tags(kUsbTagListPorts), descr(kUsbTagListPorts);
    for (auto& [k, t] : v["tags"].items())
        tags[std::stoi(k) - 1] = t;
    for (auto& [k, t] : v["descriptions"].items())
        descr[std::stoi(k) - 1] = t;
    // These pointers stay valid only while tags and descr are left unchanged.
    std::vector<const char*> tp, dp;
    for (unsigned i = 0; i < kUsbTagListPorts; ++i) {
        tp.push_back(tags[i].c_str());
        dp.push_back(descr[i].c_str());
    }
    EXPECT_EQ(buildTagList(tp.data(), dp.data(), kUsbTagListPorts), unhex(v["hex"]));
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoTagList, ::testing::ValuesIn(vectorRows("tag_lists")), vectorCaseName);

class UsbProtoTagListSize : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoTagListSize, CountsTheFinalByte)
{
    const json& v = GetParam();
    unsigned ports = v["ports"];
    std::string text(v["text_length"].get<size_t>(), 't');
    // Every port uses the same text as both tag and description; only the size of the result is
    // checked.
    std::vector<const char*> tp(ports, text.c_str());
    EXPECT_EQ(buildTagList(tp.data(), tp.data(), ports).size(), v["size"].get<size_t>());
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoTagListSize, ::testing::ValuesIn(vectorRows("tag_list_sizes")));

TEST(UsbProtoTagList, MissingTextsAreLeftOut)
{
    const char* tags[2] = {nullptr, "B"};
    // A null tag and a null description array add no text; only port 2's "B" (0x42) appears.
    EXPECT_EQ(buildTagList(tags, nullptr, 2), unhex("02 42 00 00"));
}

TEST(UsbProtoMask, SlotsFromThirtyTwoOnAreNotShown)
{
    bool connected[40] = {};
    // Slot i maps to bit i of a value written high byte first. Slots 0 and 2 give 05 in the last
    // byte and slot 31 gives 80 in the first, while slots 32 and 39 are dropped.
    connected[0] = connected[2] = connected[31] = connected[32] = connected[39] = true;
    uint8_t out[4];
    encodeConnectedMask(connected, 40, out);
    EXPECT_EQ(Bytes(out, out + 4), unhex("80 00 00 05"));
}

class UsbProtoNotice : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoNotice, HeaderAndPayload)
{
    const json& v = GetParam();
    UsbNotice n{};
    n.code = v["code"];
    n.slot = v["slot"];
    n.port = v["port"];
    // kind and seconds are optional in the vectors and default to 0.
    n.kind = v.value("kind", 0);
    n.seconds = v.value("seconds", 0u);
    uint8_t out[kUsbNoticeMax];
    size_t len = encodeNotice(n, out);
    EXPECT_EQ(Bytes(out, out + len), unhex(v["hex"]));
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoNotice, ::testing::ValuesIn(vectorRows("notices")),
                         [](const ::testing::TestParamInfo<json>& i) {
                             return "code" + std::to_string(i.param["code"].get<int>()) + "_kind" +
                                    std::to_string(i.param.value("kind", 0));
                         });

TEST(UsbProtoNotice, UnknownCodeWritesNothing)
{
    UsbNotice n{};
    // No encoding exists for code 18, so encodeNotice returns 0 bytes.
    n.code = 18;
    uint8_t out[kUsbNoticeMax];
    EXPECT_EQ(encodeNotice(n, out), 0u);
}

} // namespace
