/*
 * Tests for decoding key-proof lists. Cases from vectors()["proof_lists"] check the form, the
 * count and each entry's port and proof bytes, and check that every shorter prefix of the same
 * bytes is rejected. A hand-built table drives the length and magic rules for both forms. A second
 * table drives proofPayloadIsRead at its boundaries. A final test checks that makeSha1ProofList
 * builds the same list that decoding the second vector's wire bytes gives.
 */
#include "keyproofs.h"
#include "vectors.h"
#include <gtest/gtest.h>
#include <cstring>

namespace {

using nlohmann::json;

class UsbProtoProofList : public ::testing::TestWithParam<json> {};

TEST_P(UsbProtoProofList, DecodesFormPortsAndProofs)
{
    const json& v = GetParam();
    Bytes raw = unhex(v["hex"]);
    UsbKeyProofList l{};
    ASSERT_EQ(decodeProofList(raw.data(), raw.size(), l), ProofListResult::Ok);
    // The vector's "form" string selects the expected form: "des" means usbProofDes, and any other
    // value means usbProofSha1.
    EXPECT_EQ(l.form, v["form"] == "des" ? usbProofDes : usbProofSha1);
    // This is an ASSERT so that a wrong count stops the test before the loop indexes entries the
    // vector does not have.
    ASSERT_EQ(l.count, v["count"].get<int>());
    for (unsigned i = 0; i < l.count; ++i) {
        const json& e = v["entries"][i];
        Bytes proof = unhex(e["proof"]);
        EXPECT_EQ(proofEntryPort(l, i), e["port"].get<unsigned>());
        // Only as many bytes as the vector's proof holds are compared, starting at the entry's
        // proof pointer.
        EXPECT_EQ(Bytes(proofEntryProof(l, i), proofEntryProof(l, i) + proof.size()), proof);
    }
}

TEST_P(UsbProtoProofList, EveryShortPrefixFails)
{
    Bytes raw = unhex(GetParam()["hex"]);
    // Every length from 0 up to one byte short of the full list must fail. The length is streamed
    // into the message, so a failure names the prefix that decoded.
    for (size_t len = 0; len < raw.size(); ++len) {
        auto p = exactCopy(raw, len);
        UsbKeyProofList l{};
        EXPECT_NE(decodeProofList(p.get(), len, l), ProofListResult::Ok) << len;
    }
}

// Each case is named from the vector's "name" field through caseName.
INSTANTIATE_TEST_SUITE_P(Vectors, UsbProtoProofList,
                         ::testing::ValuesIn(vectors()["proof_lists"].get<std::vector<json>>()),
                         [](const ::testing::TestParamInfo<json>& i) {
                             return caseName(i.param["name"].get<std::string>());
                         });

// magic supplies the three leading bytes, count goes into byte 3, and entrySize and lengthDelta
// only shape the total buffer length.
struct CountCase {
    const char* magic;
    unsigned count;
    size_t entrySize;
    int lengthDelta;
    ProofListResult expect;
};

class UsbProtoProofCount : public ::testing::TestWithParam<CountCase> {};

// The length must be 4 + count × entry size; counts above 20 still decode
// (they prove nothing, which the key check decides).
TEST_P(UsbProtoProofCount, LengthRule)
{
    const CountCase& c = GetParam();
    // Example: for "VYR" with count 2, entrySize 12 and delta -1, the length is 4 + 24 - 1 = 27,
    // one byte short, so BadLength is expected.
    size_t len = 4 + c.count * c.entrySize + c.lengthDelta;
    // Filling with 0x41 gives the entries non-zero content, so only the header and the length
    // decide the outcome.
    Bytes raw(len, 0x41);
    // Only three bytes are copied, so the string's terminator never lands in byte 3, which holds
    // the count.
    memcpy(raw.data(), c.magic, 3);
    raw[3] = uint8_t(c.count);
    auto p = exactCopy(raw, len);
    UsbKeyProofList l{};
    EXPECT_EQ(decodeProofList(p.get(), len, l), c.expect);
    if (c.expect == ProofListResult::Ok) {
        EXPECT_EQ(l.count, c.count);
    }
}

// "VYR" pairs with 12-byte entries and "VYr" with 22-byte ones. Swapping the sizes, or leaving any
// length left over, gives BadLength, and a changed letter or case gives BadMagic. A full "VYr"
// list of 20 entries is 4 + 20 × 22 = 444 bytes, the upper bound used in the payload table below.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbProtoProofCount,
    ::testing::Values(CountCase{"VYR", 0, 12, 0, ProofListResult::Ok},
                      CountCase{"VYR", 1, 12, 0, ProofListResult::Ok},
                      CountCase{"VYR", 20, 12, 0, ProofListResult::Ok},
                      CountCase{"VYR", 21, 12, 0, ProofListResult::Ok},
                      CountCase{"VYr", 0, 22, 0, ProofListResult::Ok},
                      CountCase{"VYr", 1, 22, 0, ProofListResult::Ok},
                      CountCase{"VYr", 20, 22, 0, ProofListResult::Ok},
                      CountCase{"VYR", 1, 12, 1, ProofListResult::BadLength},
                      CountCase{"VYR", 2, 12, -1, ProofListResult::BadLength},
                      CountCase{"VYR", 1, 22, 0, ProofListResult::BadLength},
                      CountCase{"VYr", 1, 12, 0, ProofListResult::BadLength},
                      CountCase{"VYr", 0, 22, 22, ProofListResult::BadLength},
                      CountCase{"VYX", 1, 12, 0, ProofListResult::BadMagic},
                      CountCase{"vyr", 1, 22, 0, ProofListResult::BadMagic}),
    [](const ::testing::TestParamInfo<CountCase>& i) { return "case" + std::to_string(i.index); });

// length is the announced payload length; read is whether it is expected to be read.
struct PayloadCase {
    uint32_t length;
    bool read;
};

class UsbProtoProofPayload : public ::testing::TestWithParam<PayloadCase> {};

// 0 or above 444: no proofs, and the payload is left unread.
TEST_P(UsbProtoProofPayload, LengthDecidesWhetherItIsRead)
{
    EXPECT_EQ(proofPayloadIsRead(GetParam().length), GetParam().read);
}

// The cases cover both edges of the accepted range 1..444 and the largest uint32_t.
INSTANTIATE_TEST_SUITE_P(Cases, UsbProtoProofPayload,
                         ::testing::Values(PayloadCase{0, false}, PayloadCase{1, true},
                                           PayloadCase{444, true}, PayloadCase{445, false},
                                           PayloadCase{1000, false},
                                           PayloadCase{0xFFFFFFFF, false}),
                         [](const ::testing::TestParamInfo<PayloadCase>& i) {
                             return "len" + std::to_string(i.param.length);
                         });

TEST(UsbProtoProofList, ConnectProofBecomesOneSha1Entry)
{
    // This relies on the second vector being a single SHA-1 entry that matches what
    // makeSha1ProofList(3, digest) produces.
    const json& v = vectors()["proof_lists"][1];
    Bytes digest = unhex(v["entries"][0]["proof"]);
    UsbKeyProofList built{};
    makeSha1ProofList(3, digest.data(), built);
    Bytes raw = unhex(v["hex"]);
    UsbKeyProofList wire{};
    ASSERT_EQ(decodeProofList(raw.data(), raw.size(), wire), ProofListResult::Ok);
    EXPECT_EQ(built.form, wire.form);
    EXPECT_EQ(built.count, wire.count);
    EXPECT_EQ(built.entrySize, wire.entrySize);
    // Only the first entrySize bytes are compared, which is the single entry both lists hold.
    EXPECT_EQ(0, memcmp(built.entries, wire.entries, wire.entrySize));
}

} // namespace
