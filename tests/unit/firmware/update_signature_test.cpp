// The signature trailer: required only while a public key is installed.
#include "fw_fixture.h"
#include "image_writer.h"
#include "update_check.h"

#include <gtest/gtest.h>

using namespace fwtest;

namespace {

// Keys made once per build tree with the openssl CLI (kept for later runs;
// made under a temporary name and renamed, so parallel tests agree).
std::string keyDir()
{
    // A "done" marker left by a finished run lets later runs reuse the keys without calling
    // openssl.
    const std::string dir = std::string(APPLIANCE_BINARY_DIR) + "/test-keys/update";
    if (access((dir + "/done").c_str(), F_OK) == 0)
        return dir;
    // Each process builds its keys under a name with its own pid. `mv -T` then moves the finished
    // set into place, and a process that finds the directory already there removes its copy.
    // Either way the directory is complete before anyone uses it.
    std::string tmp = dir + ".tmp." + std::to_string(getpid());
    std::string cmd = "mkdir -p " + tmp + " && cd " + tmp +
                      " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem 2>/dev/null"
                      " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem 2>/dev/null"
                      " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2>/dev/null"
                      " && for k in rsa other ec; do openssl pkey -in $k.pem -pubout -out $k.pub || exit 1; done"
                      " && touch done && mkdir -p " + dir + "/.. && (mv -T " + tmp + " " + dir +
                      " 2>/dev/null || rm -rf " + tmp + ")";
    // Any failed step, such as openssl missing, gives an empty path, which SetUp turns into a
    // failed assertion.
    if (std::system(cmd.c_str()) != 0)
        return "";
    return dir;
}

class UpdateSignature : public UpdateRoot {
protected:
    void SetUp() override
    {
        UpdateRoot::SetUp();
        keys = keyDir();
        ASSERT_FALSE(keys.empty()) << "no test keys";
    }
    // Installing a public key under the root's etc directory is what makes a signature required.
    void installKey(const std::string& name)
    {
        ASSERT_TRUE(writeAll(root + "/etc/update-pubkey.pem", readAll(keys + "/" + name)));
    }
    // The file has a 40000-byte payload signed with the given private key. Extra arguments are
    // appended after the signing ones.
    std::string signedFile(const std::string& key, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--compat", "295:1.0", "--payload-size", "40000", "--sign",
                                          keys + "/" + key};
        args.insert(args.end(), extra.begin(), extra.end());
        return make("s.bin", args);
    }
    // The header and a 16 KiB buffer are local to each call; 0 means accepted.
    int verify(const std::string& path)
    {
        int fd = openRead(path);
        EXPECT_GE(fd, 0);
        UpdateHeader h;
        unsigned char buf[16384];
        int r = verifyUpdateFile(fd, &h, buf, sizeof buf, kUpdateKeyFile);
        close(fd);
        return r;
    }
    std::string keys;
};

// With no key installed, the signed file passes. The device then receives the BS_UPDATE word
// followed by only 128 + 40000 bytes of header and payload, so the trailer is never copied.
TEST_F(UpdateSignature, WithoutAKeyTheTrailerIsIgnoredAndNotWritten)
{
    std::string path = signedFile("rsa.pem");
    EXPECT_EQ(verify(path), 0);
    const std::string bytes = readAll(path);
    int fd = openRead(path);
    UpdateHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    unsigned char buf[16384];
    EXPECT_EQ(writeSystemImage(fd, h, buf, sizeof buf), kUpdRestart);
    close(fd);
    EXPECT_EQ(readAll(device), word(BS_UPDATE) + bytes.substr(0, 128 + 40000));
}

TEST_F(UpdateSignature, GoodSignatureOfEitherKeyKindIsAccepted)
{
    for (const char* kind : {"rsa", "ec"}) {
        installKey(std::string(kind) + ".pub");
        EXPECT_EQ(verify(signedFile(std::string(kind) + ".pem")), 0) << kind;
    }
}

// A trailer follows the payload at 40128. From the edits below, it holds a 4-byte magic, a 4-byte
// big-endian length and then the signature.
struct TrailerCase {
    const char* name;
    const char* signer;  // null: no trailer
    // Change to the file's bytes; payload ends at 128 + 40000.
    void (*edit)(std::string& bytes);
};

void none(std::string&) {}
void cutLastByte(std::string& b)
{
    b.pop_back();
}
void cutInsideHead(std::string& b)
{
    // Six bytes leave the 8-byte trailer head incomplete.
    b.resize(128 + 40000 + 6);
}
void lengthZero(std::string& b)
{
    b.replace(128 + 40000 + 4, 4, std::string("\0\0\0\0", 4));
}
void length1025(std::string& b)
{
    // The length becomes 0x0401 = 1025. The 1100 appended bytes mean that the size alone, not
    // missing data, must cause the refusal.
    b.replace(128 + 40000 + 4, 4, std::string("\0\0\x04\x01", 4));
    b.append(1100, '\0');
}
void lengthOneMore(std::string& b)
{
    // Only the low two length bytes are read and rewritten. The extra zero byte keeps the stated
    // length true to the file, so the failure comes from the signature over one byte too many.
    uint32_t l = uint32_t(uint8_t(b[128 + 40000 + 6])) << 8 | uint8_t(b[128 + 40000 + 7]);
    ++l;
    b[128 + 40000 + 6] = char(l >> 8);
    b[128 + 40000 + 7] = char(l);
    b.push_back('\0');
}
void bytesAfter(std::string& b)
{
    b.append("x");
}
void otherMagic(std::string& b)
{
    b[128 + 40000 + 3] = '2';
}
void payloadChanged(std::string& b)
{
    // The checksum is made to fit again: only the signature can tell.
    b[200] ^= 1;
    uint32_t crc = updateChecksum(0, b.data() + 128, 40000);
    // The checksum is recomputed over all 40000 payload bytes and stored big-endian at offset 8,
    // so it passes again.
    writeBe32(reinterpret_cast<uint8_t*>(&b[8]), crc);
}

class UpdateSignatureRefusal : public UpdateSignature, public ::testing::WithParamInterface<TrailerCase> {};

// Every row must be refused with the signature error. This includes an unsigned file, a signature
// by the other RSA key and an EC signature checked against the RSA key.
TEST_P(UpdateSignatureRefusal, WithTheRsaKeyInstalled)
{
    const TrailerCase& c = GetParam();
    installKey("rsa.pub");
    std::string path = c.signer ? signedFile(c.signer)
                                : make("s.bin", {"--compat", "295:1.0", "--payload-size", "40000"});
    std::string bytes = readAll(path);
    c.edit(bytes);
    ASSERT_TRUE(writeAll(path, bytes));
    EXPECT_EQ(verify(path), kUpdErrSignature);
}

INSTANTIATE_TEST_SUITE_P(
    Trailers, UpdateSignatureRefusal,
    ::testing::Values(TrailerCase{"NoTrailer", nullptr, none}, TrailerCase{"OtherKey", "other.pem", none},
                      TrailerCase{"EcSignatureForRsaKey", "ec.pem", none},
                      TrailerCase{"TruncatedSignature", "rsa.pem", cutLastByte},
                      TrailerCase{"TruncatedHead", "rsa.pem", cutInsideHead},
                      TrailerCase{"LengthZero", "rsa.pem", lengthZero},
                      TrailerCase{"Length1025", "rsa.pem", length1025},
                      TrailerCase{"LengthOneTooLong", "rsa.pem", lengthOneMore},
                      TrailerCase{"BytesAfterTheTrailer", "rsa.pem", bytesAfter},
                      TrailerCase{"WrongTrailerMagic", "rsa.pem", otherMagic},
                      TrailerCase{"PayloadChangedChecksumFixed", "rsa.pem", payloadChanged}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(UpdateSignature, UnusableKeyFileRefusesEveryFile)
{
    std::string path = signedFile("rsa.pem");
    // The key contents tried are a line of text, an empty file and the first 100 bytes of a
    // private key. Each one refuses a file signed with the matching key.
    for (const std::string& key : {std::string("garbage\n"), std::string(), readAll(keys + "/rsa.pem").substr(0, 100)}) {
        ASSERT_TRUE(writeAll(root + "/etc/update-pubkey.pem", key));
        EXPECT_EQ(verify(path), kUpdErrSignature);
    }
}

TEST_F(UpdateSignature, ChecksumIsJudgedBeforeTheSignature)
{
    installKey("rsa.pub");
    // A bad checksum on a well-signed file reports the file error, not the signature error, so the
    // checksum is judged first.
    EXPECT_EQ(verify(signedFile("rsa.pem", {"--checksum", "7"})), kUpdErrFile);
}

// The full update task turns the refusal into a failed state, the signature error and its text,
// and leaves the device bytes as they were.
TEST_F(UpdateSignature, TaskReportsAnInvalidSignature)
{
    installKey("rsa.pub");
    std::string path = signedFile("other.pem");
    const std::string before = readAll(device);
    runUpdate(path, "s.bin");
    EXPECT_EQ(Flasher::state.load(), kUpdFailed);
    EXPECT_EQ(Flasher::error.load(), kUpdErrSignature);
    EXPECT_EQ(Flasher::info(), "invalid signature");
    EXPECT_TRUE(readAll(device) == before);
}

}  // namespace
