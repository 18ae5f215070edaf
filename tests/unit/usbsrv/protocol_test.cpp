/*
 * Checks the USB server's wire protocol against shared JSON test vectors. Each parameterised test
 * gets one vector row as json and compares decoded fields or encoded bytes with the row's hex.
 * Rows cover the opcode table's class and reply opcode, request header decoding, reply headers
 * built from a request, transfer completion headers and server-info payloads. It also checks that
 * every prefix shorter than a request header is refused.
 */
#include "protocol.h"
#include "vectors.h"
#include <gtest/gtest.h>
#include <cstring>

namespace {

using nlohmann::json;

// Encodes the header into its fixed-size buffer and appends the payload, so each comparison covers
// the whole reply.
Bytes encode(const UsbReplyHeader& h, const Bytes& payload = {})
{
    Bytes out(kUsbReplyHeaderSize);
    encodeReplyHeader(h, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

class UsbProtoOpcodes : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoOpcodes, ClassReplyAndWordZeroRule)
{
    const json& v = GetParam();
    const UsbOpcodeInfo& info = usbOpcodeInfo(v["op"].get<uint32_t>());
    std::string cls = v["class"];
    // Ending and ignored opcodes have reply opcode 0; handled ones carry a reply opcode and a word
    // 0 rule, where "E" means echo and anything else means the whole word.
    if (cls == "ends") {
        EXPECT_EQ(info.cls, UsbOpClass::Ends);
        EXPECT_EQ(info.reply, 0u);
    } else if (cls == "ignored") {
        EXPECT_EQ(info.cls, UsbOpClass::Ignored);
        EXPECT_EQ(info.reply, 0u);
    } else {
        EXPECT_EQ(info.cls, UsbOpClass::Handled);
        EXPECT_EQ(info.reply, v["reply"].get<uint32_t>());
        EXPECT_EQ(info.word0, v["word0"] == "E" ? UsbWord0::Echo : UsbWord0::Whole);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UsbProtoOpcodes, ::testing::ValuesIn(vectorRows("opcodes")),
                         [](const ::testing::TestParamInfo<json>& i) {
                             // Names each case "op<n>" after its opcode.
                             return "op" + std::to_string(i.param["op"].get<uint32_t>());
                         });

class UsbProtoRequestHeader : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoRequestHeader, DecodesEveryField)
{
    const json& v = GetParam();
    Bytes raw = unhex(v["hex"]);
    UsbReqHeader h{};
    ASSERT_TRUE(decodeReqHeader(raw.data(), raw.size(), h));
    EXPECT_EQ(h.isoCount, v["iso_count"].get<uint32_t>());
    EXPECT_EQ(h.echo, v["echo"].get<uint32_t>());
    EXPECT_EQ(h.opcode, v["opcode"].get<uint32_t>());
    EXPECT_EQ(Bytes(h.tag, h.tag + 4), unhex(v["tag"]));
    EXPECT_EQ(h.length, v["length"].get<uint32_t>());
    // word0 must be the first four raw bytes, unchanged.
    EXPECT_EQ(Bytes(h.word0, h.word0 + 4), Bytes(raw.begin(), raw.begin() + 4));
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoRequestHeader,
                         ::testing::ValuesIn(vectorRows("request_headers")), vectorCaseName);

class UsbProtoReply : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoReply, BuiltFromItsRequest)
{
    const json& v = GetParam();
    Bytes req = unhex(v["request"]);
    UsbReqHeader h{};
    ASSERT_TRUE(decodeReqHeader(req.data(), req.size(), h));
    UsbReplyHeader r = makeReplyHeader(h, v["status"], v["error"]);
    Bytes payload = unhex(v["payload"]);
    // The length is set from the payload after the header is built, before encoding.
    r.length = uint32_t(payload.size());
    EXPECT_EQ(encode(r, payload), unhex(v["hex"]));
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoReply, ::testing::ValuesIn(vectorRows("replies")), vectorCaseName);

TEST(UsbProtoReply, HelloPayloadIsFixed)
{
    uint8_t out[6];
    ASSERT_EQ(encodeHelloPayload(out), 6u);
    // The fixed hello payload equals the payload of the first reply vector.
    EXPECT_EQ(Bytes(out, out + 6), unhex(vectors()["replies"][0]["payload"]));
}

TEST(UsbProtoReply, SaltIsTheTagReadBigEndian)
{
    Bytes raw = unhex(vectors()["request_headers"][0]["hex"]);
    UsbReqHeader h{};
    ASSERT_TRUE(decodeReqHeader(raw.data(), raw.size(), h));
    // The first vector's four tag bytes, read big-endian, give 5.
    EXPECT_EQ(reqTagValue(h), 5u);
}

class UsbProtoUrbReply : public ::testing::TestWithParam<json> {};

// Transfer completions: echo word 0, piece or final opcode, negative errnos
// as two's complement.
TEST_P(UsbProtoUrbReply, Header)
{
    const json& v = GetParam();
    UsbReqHeader req{};
    // A hand-built request: word 0 holds 0xAB three times with the echo in its last byte, so an
    // echoed reply shows all four bytes.
    req.opcode = 8;
    req.echo = v["echo"].get<uint8_t>();
    memset(req.word0, 0xAB, 3);
    req.word0[3] = req.echo;
    Bytes tag = unhex(v["tag"]);
    memcpy(req.tag, tag.data(), 4);
    // The error is read as int32 so negative errnos encode as two's complement.
    UsbReplyHeader r = makeReplyHeader(req, v["status"], v["error"].get<int32_t>());
    r.opcode = v["opcode"];
    r.length = v["length"];
    EXPECT_EQ(encode(r), unhex(v["hex"]));
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoUrbReply, ::testing::ValuesIn(vectorRows("urb_replies")),
                         vectorCaseName);

class UsbProtoServerInfo : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoServerInfo, Payload)
{
    const json& v = GetParam();
    std::string name = v.value("default_name", "");
    uint8_t out[16];
    // The default name is passed only when the row has one, and nullptr otherwise; the payload
    // fits in 16 bytes.
    size_t n = encodeServerInfo(v["ports"], v["slots"],
                                v.contains("default_name") ? name.c_str() : nullptr, out);
    EXPECT_EQ(Bytes(out, out + n), unhex(v["payload"]));
}

INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoServerInfo, ::testing::ValuesIn(vectorRows("server_info")),
                         [](const ::testing::TestParamInfo<json>& i) {
                             return "op" + std::to_string(i.param["opcode"].get<int>()) + "_ports" +
                                    std::to_string(i.param["ports"].get<int>());
                         });

TEST(UsbProtoRequestHeader, EveryShortPrefixFails)
{
    Bytes raw = unhex(vectors()["request_headers"][0]["hex"]);
    // Lengths 0 up to one short of the vector's header must all fail.
    for (size_t len = 0; len < raw.size(); ++len) {
        auto p = exactCopy(raw, len);
        UsbReqHeader h{};
        EXPECT_FALSE(decodeReqHeader(p.get(), len, h)) << len;
    }
}

} // namespace
