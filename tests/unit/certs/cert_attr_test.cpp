// The texts a parse gives for certificates and requests, checked against
// what the openssl program says about the same files.
#include "cert_fixture.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ostream>
#include <utility>
#include <vector>

namespace {
using Expect = std::vector<std::pair<const char*, const char*>>;

struct ParseCase {
    const char* name;
    // Makes x.pem (and whatever it needs) in the work directory.
    bool (*make)(CertFixture* f);
    int which;
    Expect values;
};
// Test names show the case, not its bytes.
inline void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

class CertAttrFixture : public CertFixture {
public:
    using CertFixture::selfSigned;
    using CertFixture::signedBy;
    using CertFixture::run;
};

class CertAttr : public CertAttrFixture, public ::testing::WithParamInterface<ParseCase> {};

namespace {
CertAttrFixture* F(CertFixture* f) { return static_cast<CertAttrFixture*>(f); }

const ParseCase kParseCases[] = {
    {"TwoDomainComponents", [](CertFixture* f) { return F(f)->selfSigned("x", "/DC=a/DC=b/CN=c/O=Org"); }, 0,
     {{"dc", "a/b"}, {"cn", "c"}, {"on", "Org"}, {"i_dc", "a/b"}, {"i_cn", "c"}, {"ou", ""}, {"mail", ""}}},
    {"AltNames",
     [](CertFixture* f) {
         return F(f)->selfSigned("x", "/CN=san",
                                 "-addext 'subjectAltName=DNS:a,DNS:b,IP:198.18.0.1,IP:2001:db8::1'");
     },
     0, {{"san", "DNS:a, DNS:b, IP:198.18.0.1, IP:2001:db8::1"}}},
    {"SlashInsideAValue", [](CertFixture* f) { return F(f)->selfSigned("x", "/O=A\\/B/CN=s"); }, 0,
     {{"on", "A/B"}, {"cn", "s"}}},
    {"Utf8Locality", [](CertFixture* f) { return F(f)->selfSigned("x", "/L=Zürich/CN=u/C=CH/ST=ZH/OU=Unit"); },
     0, {{"ln", "Zürich"}, {"ctry", "CH"}, {"sn", "ZH"}, {"ou", "Unit"}, {"i_ln", "Zürich"}}},
    {"IssuerWithMail",
     [](CertFixture* f) {
         return F(f)->selfSigned("ca", "/CN=Issuer/O=CA Org/emailAddress=ca@x.test",
                                 "-addext basicConstraints=critical,CA:TRUE") &&
                F(f)->signedBy("x", "/CN=leaf/O=Leaf Org", "ca");
     },
     0,
     {{"i_mail", "ca@x.test"},
      {"i_cn", "Issuer"},
      {"i_on", "CA Org"},
      {"cn", "leaf"},
      {"on", "Leaf Org"},
      {"mail", ""},
      {"ct", ""},
      {"san", ""}}},
    {"SubjectMail", [](CertFixture* f) { return F(f)->selfSigned("x", "/CN=m/emailAddress=me@x.test"); }, 0,
     {{"mail", "me@x.test"}, {"i_mail", "me@x.test"}}},
    {"SecondOfAChain",
     [](CertFixture* f) {
         return F(f)->selfSigned("a", "/CN=first") && F(f)->selfSigned("b", "/CN=second") &&
                F(f)->run("cat a.pem b.pem > x.pem") == 0;
     },
     4 | (2 << 8), {{"cn", "second"}}},
    {"FirstOfAChainByPositionOne",
     [](CertFixture* f) {
         return F(f)->selfSigned("a", "/CN=first") && F(f)->selfSigned("b", "/CN=second") &&
                F(f)->run("cat a.pem b.pem > x.pem") == 0;
     },
     4 | (1 << 8), {{"cn", "first"}}},
    {"Request",
     [](CertFixture* f) {
         return F(f)->run("openssl req -new -newkey rsa:1024 -nodes -keyout x.key -out x.pem "
                          "-subj '/CN=req/O=R/DC=one/DC=two' -addext 'subjectAltName=DNS:r.test,IP:198.18.0.2'") ==
                0;
     },
     6,
     {{"cn", "req"},
      {"on", "R"},
      {"dc", "one/two"},
      {"san", "DNS:r.test, IP:198.18.0.2"},
      {"ser", ""},
      {"syear", ""},
      {"eyear", ""},
      {"sha1", ""},
      {"sha2", ""},
      {"i_cn", ""}}},
};
}  // namespace

TEST_P(CertAttr, TextsOfTheParsedFile)
{
    const ParseCase& pc = GetParam();
    ASSERT_TRUE(pc.make(this));
    ASSERT_TRUE(Cert::parse(pc.which, w("x.pem").c_str()));
    for (const auto& e : pc.values)
        EXPECT_EQ(attr(e.first), e.second) << e.first;
}

INSTANTIATE_TEST_SUITE_P(Files, CertAttr, ::testing::ValuesIn(kParseCases),
                         [](const auto& i) { return std::string(i.param.name); });

namespace {
// openssl's "AB:CD" or "ABCD" form in the store's lower-case pair form.
std::string pairs(std::string hex, bool colons)
{
    std::string r;
    for (char ch : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(ch)))
            continue;
        if (!r.empty() && (r.size() + 1) % 3 == 0)
            r += ':';
        r += char(std::tolower(static_cast<unsigned char>(ch)));
    }
    (void)colons;
    return r;
}
std::string after(const std::string& s, const std::string& key)
{
    size_t p = s.find(key);
    return p == std::string::npos ? std::string() : trim(s.substr(p + key.size()));
}
}  // namespace

TEST_F(CertAttrFixture, FingerprintsSerialKeyIdsAndHashesMatchOpenssl)
{
    ASSERT_TRUE(selfSigned("ca", "/CN=Root", "-addext basicConstraints=critical,CA:TRUE -set_serial 0x0a0b0c"));
    ASSERT_TRUE(signedBy("x", "/CN=leaf", "ca", "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid"));
    ASSERT_TRUE(Cert::parse(0, w("x.pem").c_str()));
    EXPECT_EQ(attr("sha1"), after(ossl("openssl x509 -in x.pem -noout -fingerprint -sha1"), "="));
    EXPECT_EQ(attr("sha2"), after(ossl("openssl x509 -in x.pem -noout -fingerprint -sha256"), "="));
    EXPECT_EQ(attr("ser"), pairs(after(ossl("openssl x509 -in x.pem -noout -serial"), "serial="), false));
    std::string kid = ossl("openssl x509 -in x.pem -noout -ext subjectKeyIdentifier");
    EXPECT_EQ(attr("kid"), pairs(after(kid, "Identifier:"), true));
    std::string rootKid = ossl("openssl x509 -in ca.pem -noout -ext subjectKeyIdentifier");
    EXPECT_EQ(attr("i_kid"), pairs(after(rootKid, "Identifier:"), true));
    EXPECT_FALSE(attr("kid").empty());
    EXPECT_NE(attr("kid"), attr("i_kid"));
    EXPECT_EQ(trim(ossl("openssl x509 -in x.pem -noout -hash")),
              [] { char b[16]; std::snprintf(b, sizeof b, "%08lx", Cert::oHash.load()); return std::string(b); }());
    EXPECT_EQ(trim(ossl("openssl x509 -in x.pem -noout -issuer_hash")),
              [] { char b[16]; std::snprintf(b, sizeof b, "%08lx", Cert::iHash.load()); return std::string(b); }());
    // The root's own serial, lower-case pairs.
    ASSERT_TRUE(Cert::parse(9, w("ca.pem").c_str()));
    EXPECT_EQ(attr("ser"), "0a:0b:0c");
}

TEST_F(CertAttrFixture, KeySizeOfTheParsedKey)
{
    char b[32];
    for (int bits : {1024, 2048}) {
        ASSERT_TRUE(selfSigned("k" + std::to_string(bits), "/CN=k", "", bits));
        ASSERT_TRUE(Cert::parse(0, w("k" + std::to_string(bits) + ".pem").c_str()));
        Cert::instance()->templateValue(3, "bits", b, sizeof b);
        EXPECT_EQ(std::string(b), std::to_string(bits));
    }
}

namespace {
// A certificate the openssl program cannot be asked for in one line.
bool writeUnusual(const std::string& path, const char* notBefore, const char* notAfter, bool nulInDns)
{
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("odd"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    ASN1_TIME_set_string(X509_getm_notBefore(x), notBefore);
    ASN1_TIME_set_string(X509_getm_notAfter(x), notAfter);
    X509_set_pubkey(x, key);
    if (nulInDns) {
        GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
        const char* names[] = {"evil.test\0.good.test", "ok.test"};
        const int lens[] = {20, 7};
        for (int i = 0; i < 2; ++i) {
            GENERAL_NAME* g = GENERAL_NAME_new();
            ASN1_IA5STRING* s = ASN1_IA5STRING_new();
            ASN1_STRING_set(s, names[i], lens[i]);
            GENERAL_NAME_set0_value(g, GEN_DNS, s);
            sk_GENERAL_NAME_push(gens, g);
        }
        X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, 0);
        GENERAL_NAMES_free(gens);
    }
    X509_sign(x, key, EVP_sha256());
    FILE* f = std::fopen(path.c_str(), "w");
    bool ok = f && PEM_write_X509(f, x) == 1;
    if (f)
        std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}
}  // namespace

TEST_F(CertAttrFixture, DatesOfBothTimeFormsAndCenturies)
{
    struct Row {
        const char* notBefore;
        const char* notAfter;
        Expect values;
    };
    const Row rows[] = {
        // UTCTime 98 is 1998; GeneralizedTime 2055 keeps its month and day.
        {"980102030405Z", "20550315000000Z",
         {{"syear", "1998"}, {"smon", "01"}, {"sday", "02"}, {"eyear", "2055"}, {"emon", "03"}, {"eday", "15"}}},
        {"491231000000Z", "500101000000Z", {{"syear", "2049"}, {"eyear", "1950"}}},
    };
    char b[64];
    for (const Row& r : rows) {
        ASSERT_TRUE(writeUnusual(w("x.pem"), r.notBefore, r.notAfter, false));
        ASSERT_TRUE(Cert::parse(3, w("x.pem").c_str()));
        for (const auto& e : r.values)
            EXPECT_EQ(attr(e.first), e.second) << r.notBefore << " " << e.first;
    }
    Cert::instance()->templateValue(3, "start", b, sizeof b);
    EXPECT_EQ(std::string(b), "2049/12/31");
    Cert::instance()->templateValue(3, "end", b, sizeof b);
    EXPECT_EQ(std::string(b), "1950/01/01");
    // openssl agrees on the century.
    ASSERT_TRUE(writeUnusual(w("x.pem"), "980102030405Z", "20550315000000Z", false));
    EXPECT_NE(ossl("openssl x509 -in x.pem -noout -startdate").find("1998"), std::string::npos);
}

TEST_F(CertAttrFixture, DnsNameWithAZeroByteIsSkipped)
{
    ASSERT_TRUE(writeUnusual(w("x.pem"), "240101000000Z", "260101000000Z", true));
    ASSERT_TRUE(Cert::parse(3, w("x.pem").c_str()));
    EXPECT_EQ(attr("san"), "DNS:ok.test");
}

TEST_F(CertAttrFixture, NoCertificateGivesFalse)
{
    struct Row {
        const char* name;
        const char* text;
        int which;
    };
    ASSERT_TRUE(selfSigned("one", "/CN=only"));
    const std::string one = slurp(w("one.pem"));
    const Row rows[] = {
        {"garbage", "not a certificate\n", 3},
        {"truncated", nullptr, 3},
        {"empty", "", 3},
        {"second of one", nullptr, 4 | (2 << 8)},
        {"certificate read as request", nullptr, 6},
    };
    for (const Row& r : rows) {
        std::string text = r.text ? r.text : one;
        if (std::string(r.name) == "truncated")
            text = one.substr(0, one.size() / 2);
        spit(w("x.pem"), text);
        EXPECT_FALSE(Cert::parse(r.which, w("x.pem").c_str())) << r.name;
    }
    EXPECT_FALSE(Cert::parse(3, w("missing.pem").c_str()));
}

TEST_F(CertAttrFixture, DescriptorIsReadFromItsStartAndLeftOpen)
{
    ASSERT_TRUE(selfSigned("x", "/CN=by fd"));
    int fd = openRead(w("x.pem"));
    ASSERT_GE(fd, 0);
    ASSERT_GT(lseek(fd, 0, SEEK_END), 0);
    EXPECT_TRUE(Cert::parse(9, nullptr, fd));
    EXPECT_EQ(attr("cn"), "by fd");
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
    close(fd);
}
