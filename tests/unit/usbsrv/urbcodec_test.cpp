/*
 * Checks the URB codec against the shared JSON byte vectors: URB headers, control setups and
 * isochronous request descriptors are decoded field by field, and an isochronous completion is
 * built and wrapped in a reply header. Each decoder is also given every strict prefix of a valid
 * input, each in an exact heap copy, so a short input must be refused and a read past the given
 * length shows up in the sanitizer build. The completion test chains buildIsoCompletion, a decoded
 * request header, makeReplyHeader and encodeReplyHeader, and compares header and payload bytes
 * with the vectors.
 */
#include "protocol.h"
#include "urbcodec.h"
#include "vectors.h"
#include <gtest/gtest.h>
#include <cstring>

namespace {

using nlohmann::json;

class UsbProtoUrbHeader : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoUrbHeader, DecodesEveryField)
{
    const json& v = GetParam();
    Bytes raw = unhex(v["hex"]);
    UsbUrbHeader h{};
    ASSERT_TRUE(decodeUrbHeader(raw.data(), raw.size(), h));
    EXPECT_EQ(h.slot, v["slot"].get<int>());
    EXPECT_EQ(h.port, v["port"].get<int>());
    EXPECT_EQ(h.endpoint, v["endpoint"].get<int>());
    EXPECT_EQ(h.type, v["type"].get<int>());
    EXPECT_EQ(h.inLength, v["in_length"].get<uint32_t>());
    EXPECT_EQ(h.outLength, v["out_length"].get<uint32_t>());
}

// Lengths 0 up to one short of the full header; each prefix must be refused without reading past
// len.
TEST_P(UsbProtoUrbHeader, EveryShortPrefixFails)
{
    Bytes raw = unhex(GetParam()["hex"]);
    for (size_t len = 0; len < raw.size(); ++len) {
        auto p = exactCopy(raw, len);
        UsbUrbHeader h{};
        EXPECT_FALSE(decodeUrbHeader(p.get(), len, h)) << len;
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoUrbHeader, ::testing::ValuesIn(vectorRows("urb_headers")),
                         [](const ::testing::TestParamInfo<json>& i) {
                             return caseName(i.param["name"].get<std::string>());
                         });

// The descriptors of the "iso_request_descriptors" table, joined in table order, so that
// descriptor k of the block is row k.
Bytes isoRequestBlock()
{
    Bytes all;
    for (const json& d : vectors()["iso_request_descriptors"]) {
        Bytes b = unhex(d["hex"]);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

TEST(UsbProtoIso, RequestDescriptorsAreLittleEndian)
{
    Bytes all = isoRequestBlock();
    const json& ds = vectors()["iso_request_descriptors"];
    std::vector<usbdevfs_iso_packet_desc> pk(ds.size());
    // A request carries only length and status; actual_length must come out as zero whatever the
    // decoder leaves there.
    ASSERT_TRUE(decodeIsoRequest(all.data(), all.size(), uint32_t(ds.size()), pk.data()));
    for (size_t k = 0; k < ds.size(); ++k) {
        EXPECT_EQ(pk[k].length, ds[k]["length"].get<unsigned>());
        EXPECT_EQ(pk[k].status, ds[k]["status"].get<unsigned>());
        EXPECT_EQ(pk[k].actual_length, 0u);
    }
}

TEST(UsbProtoIso, ShortRequestDescriptorsFail)
{
    Bytes all = isoRequestBlock();
    usbdevfs_iso_packet_desc pk[2];
    // With a count of two, every length short of the whole block must be refused.
    for (size_t len = 0; len < all.size(); ++len) {
        auto p = exactCopy(all, len);
        EXPECT_FALSE(decodeIsoRequest(p.get(), len, 2, pk)) << len;
    }
}

TEST(UsbProtoIso, CountWhoseBytesOverflowFails)
{
    size_t bytes = 0;
    // 0xFFFFFF descriptors of 16 bytes give 268435440 bytes, which still fits in 32 bits.
    EXPECT_TRUE(isoDescBytes(0xFFFFFF, bytes));
    EXPECT_EQ(bytes, 0xFFFFFFu * 16);
    uint8_t one[16] = {};
    usbdevfs_iso_packet_desc pk[1];
    // 0x10000000 × 16 is 2^32, one past what 32 bits hold; the call must fail even though 16
    // readable bytes are given.
    EXPECT_FALSE(decodeIsoRequest(one, sizeof one, 0x10000000, pk));
}

// A completion with actual lengths 10, 0 and 7 in packets of 16: offsets
// 0/10/10, the marker, 48 + 17 payload bytes, the packet count in word 0.
TEST(UsbProtoIso, CompletionCompactsPacketData)
{
    const json& v = vectors()["iso_completion"];
    std::vector<usbdevfs_iso_packet_desc> pk;
    for (const json& p : v["packets"])
        pk.push_back({p["length"].get<unsigned>(), p["actual"].get<unsigned>(),
                      static_cast<unsigned>(p["status"].get<int>())});
    Bytes data = unhex(v["kernel_data"]);
    auto buf = exactCopy(data, data.size());
    Bytes desc(pk.size() * kUsbIsoDescSize);
    // desc gets one descriptor per packet, and n is the number of packet bytes left compacted at
    // the front of buf.
    size_t n = buildIsoCompletion(pk.data(), uint32_t(pk.size()), buf.get(), data.size(), desc.data());

    UsbReqHeader req{};
    // Row 1 of the request headers supplies the fields the reply copies; only its echo is
    // replaced, with the vector's value.
    Bytes reqHead = unhex(vectors()["request_headers"][1]["hex"]);
    ASSERT_TRUE(decodeReqHeader(reqHead.data(), reqHead.size(), req));
    req.echo = v["echo"].get<uint8_t>();
    UsbReplyHeader r = makeReplyHeader(req, usbDone, 0);
    setReplyIsoCount(r, uint32_t(pk.size()));
    // The reply length covers the descriptor block and the compacted data together.
    r.length = uint32_t(desc.size() + n);
    Bytes head(kUsbReplyHeaderSize);
    encodeReplyHeader(r, head.data());
    EXPECT_EQ(head, unhex(v["header"]));

    Bytes payload = desc;
    payload.insert(payload.end(), buf.get(), buf.get() + n);
    EXPECT_EQ(payload, unhex(v["payload"]));
}

// Kernel records that claim more than the buffer holds are cut at its end.
TEST(UsbProtoIso, CompletionNeverReadsPastTheBuffer)
{
    usbdevfs_iso_packet_desc pk[3] = {{16, 16, 0}, {16, 16, 0}, {16, 40, 0}};
    Bytes data(20, 0x5A);
    auto buf = exactCopy(data, data.size());
    uint8_t desc[48];
    // Offsets run 0, 16, 20: packet 1 has 4 of its 16 bytes before the 20-byte end, and packet 2
    // none. Byte 4 of each 16-byte descriptor is its offset and byte 8 its length, hence desc[8],
    // desc[24], desc[40] and desc[36].
    size_t n = buildIsoCompletion(pk, 3, buf.get(), data.size(), desc);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(desc[8], 16);    // packet 0 whole
    EXPECT_EQ(desc[24], 4);    // packet 1 cut at the buffer's end
    EXPECT_EQ(desc[40], 0);    // packet 2 starts past it
    EXPECT_EQ(desc[36], 20);   // its offset
}

class UsbProtoSetup : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoSetup, SixteenBitFieldsAreBigEndian)
{
    const json& v = GetParam();
    Bytes raw = unhex(v["hex"]);
    UsbSetup s{};
    ASSERT_TRUE(decodeSetup(raw.data(), raw.size(), s));
    EXPECT_EQ(s.bmRequestType, v["bmRequestType"].get<int>());
    EXPECT_EQ(s.bRequest, v["bRequest"].get<int>());
    EXPECT_EQ(s.wValue, v["wValue"].get<int>());
    EXPECT_EQ(s.wIndex, v["wIndex"].get<int>());
    EXPECT_EQ(s.wLength, v["wLength"].get<int>());
    // The same rows also serve as prefix tests: each shorter length must fail.
    for (size_t len = 0; len < raw.size(); ++len) {
        auto p = exactCopy(raw, len);
        EXPECT_FALSE(decodeSetup(p.get(), len, s)) << len;
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoSetup, ::testing::ValuesIn(vectorRows("control_setups")),
                         [](const ::testing::TestParamInfo<json>& i) {
                             // Setup cases are named by their index in the table.
                             return "setup" + std::to_string(i.index);
                         });

} // namespace
