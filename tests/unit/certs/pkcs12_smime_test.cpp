// PKCS#12 import and S/MIME mails, proven with the openssl program.
#include "cert_fixture.h"
#include "iobuffer.h"

// SetUp builds a root, an intermediate signed by it, and a leaf signed by the intermediate.
// chain.pem holds the intermediate and then the root.
class Pkcs12 : public CertFixture {
protected:
    void SetUp() override
    {
        CertFixture::SetUp();
        ASSERT_TRUE(selfSigned("root", "/CN=P12 Root", "-addext basicConstraints=critical,CA:TRUE"));
        ASSERT_TRUE(signedBy("inter", "/CN=P12 Intermediate", "root",
                             "basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign"));
        ASSERT_TRUE(signedBy("leaf", "/CN=P12 Leaf", "inter"));
        ASSERT_EQ(run("cat inter.pem root.pem > chain.pem"), 0);
    }
    // Exports leaf and key (with the chain) into name.p12 with password pw.
    bool exportP12(const std::string& name, const std::string& pw, const std::string& extra)
    {
        // Puts the leaf, its key and the chain into name.p12. extra passes options such as
        // -legacy.
        return run("openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile chain.pem -passout pass:" + pw +
                   " " + extra + " -out " + name + ".p12") == 0;
    }
    // Captures what importPkcs12 prints to stdout. The test expects the helper's descriptor set to
    // -1 afterward, as importPkcs12 takes over the descriptor.
    bool import(const std::string& file, const char* pw, std::string* printed = nullptr)
    {
        int fd = openRead(w(file));
        testing::internal::CaptureStdout();
        bool ok = importPkcs12(fd, pw);
        std::fflush(stdout);
        std::string o = testing::internal::GetCapturedStdout();
        if (printed)
            *printed = o;
        EXPECT_EQ(fd, -1);
        return ok;
    }
    // Subjects of the certificates in a PEM file, in file order.
    std::string subjects(const std::string& pem)
    {
        // Wrapping the PEM in PKCS#7 lets openssl print every certificate in it, not only the
        // first.
        return ossl("openssl crl2pkcs7 -nocrl -certfile " + pem +
                    " | openssl pkcs7 -print_certs -noout | grep '^subject'");
    }
};

// Both a default export and a -legacy export import. The stored certificate file is expected to
// hold leaf, intermediate and root in that order, both files have mode 0600, and the key's modulus
// matches the leaf's.
TEST_F(Pkcs12, ModernAndLegacyEncryptionImportWithTheChainInFileOrder)
{
    struct Row {
        const char* name;
        const char* extra;
    };
    for (const Row& r : {Row{"modern", ""}, Row{"legacy", "-legacy"}}) {
        // Removes the previous row's output, so a row cannot pass on leftovers.
        th::sh("rm -f " + at("cert_fpkey.pem") + " " + at("cert_fsrv.pem"));
        ASSERT_TRUE(exportP12(r.name, "secret", r.extra)) << r.name;
        ASSERT_TRUE(import(std::string(r.name) + ".p12", "secret")) << r.name;
        EXPECT_EQ(subjects(at("cert_fsrv.pem")),
                  "subject=CN = P12 Leaf\nsubject=CN = P12 Intermediate\nsubject=CN = P12 Root\n")
            << r.name;
        EXPECT_EQ(mode(at("cert_fpkey.pem")), 0600);
        EXPECT_EQ(mode(at("cert_fsrv.pem")), 0600);
        // The imported key belongs to the leaf.
        EXPECT_EQ(ossl("openssl x509 -noout -modulus -in " + at("cert_fsrv.pem")),
                  ossl("openssl rsa -noout -modulus -in " + at("cert_fpkey.pem")));
    }
    // The legacy file really uses RC2-40.
    EXPECT_NE(ossl("openssl pkcs12 -info -noout -legacy -passin pass:secret -in legacy.p12").find("RC2"),
              std::string::npos);
}

// A wrong password, non-DER bytes and a PEM file are each refused. The expected message starts the
// printed output, and the earlier key and certificate stay unchanged.
TEST_F(Pkcs12, RefusedFilesChangeNothing)
{
    ASSERT_TRUE(exportP12("good", "secret", ""));
    spit(at("cert_fpkey.pem"), "old key");
    spit(at("cert_fsrv.pem"), "old certificate");
    spit(w("garbage.p12"), "this is not DER");
    struct Row {
        const char* file;
        const char* pw;
        const char* message;
    };
    const Row rows[] = {
        {"good.p12", "wrong", "Error parsing PKCS#12 file"},
        {"garbage.p12", "secret", "Error reading PKCS#12 file"},
        {"leaf.pem", "secret", "Error reading PKCS#12 file"},
    };
    for (const Row& r : rows) {
        std::string printed;
        EXPECT_FALSE(import(r.file, r.pw, &printed)) << r.file;
        EXPECT_EQ(printed.find(r.message), 0u) << printed;
        EXPECT_EQ(slurp(at("cert_fpkey.pem")), "old key");
        EXPECT_EQ(slurp(at("cert_fsrv.pem")), "old certificate");
    }
    // A descriptor of -1 is refused as well.
    int bad = -1;
    EXPECT_FALSE(importPkcs12(bad, "x"));
}

// importPkcs12 closes the descriptor and sets the variable to -1. With automatic backup on and a
// writable card, one backup is counted and the card gets copies, with the key at mode 0600.
TEST_F(Pkcs12, DescriptorIsClosedAndTheBackupFollows)
{
    ASSERT_TRUE(exportP12("good", "secret", ""));
    paramSet(pk::wdav_bupauto, "on");
    cardWritable();
    int fd = openRead(w("good.p12"));
    const int kept = fd;
    ASSERT_TRUE(importPkcs12(fd, "secret"));
    EXPECT_EQ(fd, -1);
    // fcntl on the saved number fails, so the descriptor really was closed.
    EXPECT_EQ(fcntl(kept, F_GETFD), -1);
    EXPECT_EQ(effects.backups.load(), 1);
    EXPECT_EQ(slurp(card() + "/cert_fsrv.pem"), slurp(at("cert_fsrv.pem")));
    EXPECT_EQ(mode(card() + "/cert_fpkey.pem"), 0600);
}

class Smime : public CertFixture {
protected:
    void SetUp() override
    {
        CertFixture::SetUp();
        ASSERT_TRUE(selfSigned("me", "/CN=appliance"));
        ASSERT_TRUE(selfSigned("you", "/CN=recipient"));
        // The "me" pair becomes the device's key and certificate used for signing.
        ASSERT_EQ(run("cp me.key " + at("cert_pkey.pem") + " && cp me.pem " + at("cert_srv.pem")), 0);
        spit(w("body.txt"), body);
    }
    // Encodes the body in memory into out.mime; the whole size in *whole.
    bool encode(size_t capacity, size_t* whole)
    {
        ioBuffer b;
        // A capacity of 0 reserves nothing. The buffer may then have null data, in which case an
        // empty file is written.
        if (capacity)
            b.reserve(int(capacity));
        bool ok = smimeEncode(body.data(), body.size(), b, whole);
        spit(w("out.mime"), std::string(b.data ? b.data : "", size_t(b.length)));
        b.release();
        return ok;
    }
    const std::string body = "Subject: test\r\n\r\nThe device reports an event.\r\n";
};

// With smtp_attpkey on, the signer's certificate is inside the mail; with it off, it is not.
TEST_F(Smime, SignedWithAndWithoutTheCertificate)
{
    struct Row {
        const char* attach;
        bool certInside;
    };
    for (const Row& r : {Row{"on", true}, Row{"off", false}}) {
        paramSet(pk::smtp_attpkey, r.attach);
        size_t whole = 0;
        ASSERT_TRUE(encode(1 << 16, &whole)) << r.attach;
        EXPECT_EQ(whole, slurp(w("out.mime")).size());
        const std::string certs = ossl("openssl smime -pk7out -in out.mime | openssl pkcs7 -print_certs -noout");
        EXPECT_EQ(certs.find("CN = appliance") != std::string::npos, r.certInside) << certs;
        // Without the certificate in the mail the signer cannot be found.
        EXPECT_EQ(run("openssl smime -verify -noverify -in out.mime -out verified.txt") == 0, r.certInside)
            << r.attach;
        // Given the certificate separately, openssl verifies the mail in both rows.
        EXPECT_EQ(run("openssl smime -verify -noverify -certfile me.pem -in out.mime -out verified.txt"), 0);
        EXPECT_NE(slurp(w("verified.txt")).find("The device reports an event."), std::string::npos);
    }
}

// With smtp_encrypt on, encoding fails until a recipient certificate exists as cert_mime.pem.
// Afterward the recipient's key decrypts the mail, and the cipher is des-ede3-cbc.
TEST_F(Smime, EncryptedForTheRecipient)
{
    paramSet(pk::smtp_encrypt, "on");
    size_t whole = 0;
    EXPECT_FALSE(encode(1 << 16, &whole));  // no recipient certificate yet
    ASSERT_EQ(run("cp you.pem " + at("cert_mime.pem")), 0);
    ASSERT_TRUE(encode(1 << 16, &whole));
    ASSERT_EQ(run("openssl smime -decrypt -recip you.pem -inkey you.key -in out.mime -out plain.txt"), 0);
    EXPECT_NE(slurp(w("plain.txt")).find("The device reports an event."), std::string::npos);
    EXPECT_NE(ossl("openssl cms -cmsout -print -in out.mime").find("des-ede3-cbc"), std::string::npos);
}

TEST_F(Smime, NoIdentityFails)
{
    th::sh("rm -f " + at("cert_pkey.pem"));
    size_t whole = 1;
    EXPECT_FALSE(encode(1 << 16, &whole));
    // The file-to-file form fails as well without the device key.
    EXPECT_FALSE(smimeEncode(w("body.txt").c_str(), w("file.mime").c_str()));
}

// A 100-byte buffer gets the first 100 bytes of the full mail, while whole still reports the full
// size, the same as an uncut run.
TEST_F(Smime, MemoryOutputIsCutAtCapacityAndReportsTheWholeSize)
{
    size_t whole = 0;
    ASSERT_TRUE(encode(1 << 16, &whole));
    const std::string full = slurp(w("out.mime"));
    size_t cut = 0;
    ASSERT_TRUE(encode(100, &cut));
    EXPECT_EQ(slurp(w("out.mime")), full.substr(0, 100));
    EXPECT_GT(cut, 100u);
    // The signing time differs between runs, the size not.
    EXPECT_EQ(cut, whole);
    // Capacity 0 produces no output.
    ASSERT_TRUE(encode(0, &cut));
    EXPECT_EQ(slurp(w("out.mime")), "");
}

// The test expects openssl to verify the file output with no -certfile given.
TEST_F(Smime, FileToFile)
{
    ASSERT_TRUE(smimeEncode(w("body.txt").c_str(), w("file.mime").c_str()));
    EXPECT_EQ(run("openssl smime -verify -noverify -in file.mime"), 0);
}
