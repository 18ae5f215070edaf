// Key generation: what is accepted, what is written, and what a failure
// leaves behind.
#include "cert_altnames.h"
#include "cert_fixture.h"
#include "moni.h"
#include "product.h"
#include "task.h"
#include "ticks.h"

#include <sched.h>
#include <sys/mount.h>

#include <glob.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {
using Values = std::vector<std::pair<const char*, const char*>>;

void setValues(const Values& v)
{
    Cert* c = Cert::instance();
    for (const auto& kv : v)
        c->setAttribute(kv.first, kv.second);
}

const Values kSubject = {{"cn", "dev.test"}, {"on", "Org"}, {"ln", "Town"}, {"ctry", "DE"}};

bool waitGenerated(int ms = 60000)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (Cert::generated())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
}  // namespace

using CertGenAccept = CertFixture;

TEST_F(CertGenAccept, DatesAndRequiredNames)
{
    struct Row {
        const char* name;
        int mode;
        const char* start;  // "y m d"
        const char* end;
        const char* missing;  // an attribute left empty
        bool accepted;
    };
    const Row rows[] = {
        {"leap day to end of February", 0, "2024 2 29", "2026 2 28", nullptr, true},
        {"no leap day", 0, "2023 2 29", "2026 2 28", nullptr, false},
        {"end before start", 0, "2025 6 2", "2025 6 1", nullptr, false},
        {"same day", 0, "2025 6 1", "2025 6 1", nullptr, true},
        {"1900 is before 2000", 0, "1900 1 1", "2026 1 1", nullptr, false},
        {"2000 is a leap year", 0, "2000 2 29", "2026 1 1", nullptr, true},
        {"2100 is not", 0, "2025 1 1", "2100 2 29", nullptr, false},
        {"month 13", 0, "2025 13 1", "2026 1 1", nullptr, false},
        {"day 0", 0, "2025 1 0", "2026 1 1", nullptr, false},
        {"end in 2055", 3, "2025 1 1", "2055 12 31", nullptr, true},
        {"request without dates", 6, "", "", nullptr, true},
        {"no common name", 6, "", "", "cn", false},
        {"no organisation", 0, "2025 1 1", "2026 1 1", "on", false},
        {"no locality", 0, "2025 1 1", "2026 1 1", "ln", false},
        {"no country", 6, "", "", "ctry", false},
    };
    for (const Row& r : rows) {
        Cert::certProcessState.store(CERT_IDLE);
        Cert::release();
        setValues(kSubject);
        Cert* c = Cert::instance();
        if (r.missing)
            c->setAttribute(r.missing, "");
        int v[6] = {};
        std::sscanf(r.start, "%d %d %d", &v[0], &v[1], &v[2]);
        std::sscanf(r.end, "%d %d %d", &v[3], &v[4], &v[5]);
        const char* keys[6] = {"syear", "smon", "sday", "eyear", "emon", "eday"};
        for (int i = 0; i < 6; ++i)
            if (v[i])
                c->setAttribute(keys[i], std::to_string(v[i]).c_str());
        EXPECT_EQ(c->accept(r.mode), r.accepted) << r.name;
        EXPECT_EQ(Cert::certProcessState.load(), r.accepted ? CERT_ACCEPTED : CERT_IDLE) << r.name;
        EXPECT_EQ(Cert::genMode.load(), r.mode) << r.name;
    }
}

TEST_F(CertGenAccept, StartOutsideTheAcceptedStateDoesNothing)
{
    setValues(kSubject);
    for (int s : {CERT_IDLE, CERT_GENERATING, CERT_GENERATED}) {
        Cert::certProcessState.store(s);
        startCertGenerator();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(Cert::certProcessState.load(), s);
        EXPECT_FALSE(exists(at("cert_pkey.pem")));
    }
    // Accepted, but the object released: nothing either.
    Cert::certProcessState.store(CERT_IDLE);
    ASSERT_TRUE(Cert::instance()->accept(6));
    Cert::certProcessState.store(CERT_IDLE);
    Cert::release();
    Cert::certProcessState.store(CERT_ACCEPTED);
    startCertGenerator();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Cert::certProcessState.load(), CERT_ACCEPTED);
}

class CertGen : public CertFixture {
protected:
    void SetUp() override
    {
        CertFixture::SetUp();
        product_params.hw_project = 294;
        product_params.year = 2021;
        product_params.month = 11;
        product_params.serial_no = 1234;
    }
    void TearDown() override
    {
        waitGenerated(60000);
        th::endTasks();
        CertFixture::TearDown();
    }
    // Accepts a generation of mode with the values, key size bits, runs it.
    bool generate(int mode, const Values& extra, int bits = 1024)
    {
        Cert::certProcessState.store(CERT_IDLE);
        Cert::release();
        setValues(kSubject);
        setValues(extra);
        Cert* c = Cert::instance();
        if (!c->accept(mode, bits))
            return false;
        startCertGenerator();
        if (!waitGenerated())
            return false;
        // The task parses its result after the state changed: wait for its end.
        for (int i = 0; i < 3000 && Task::tasksAlive.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Task::tasksAlive.load() == 0;
    }
    std::string text(const std::string& file) { return ossl("openssl x509 -noout -text -in " + file); }
};

const Values kDates = {{"syear", "2025"}, {"smon", "3"},  {"sday", "4"},
                       {"eyear", "2055"}, {"emon", "10"}, {"eday", "11"}};

TEST_F(CertGen, SelfSignedWithAltNames)
{
    Values v = kDates;
    v.push_back({"san", "DNS:dev.test,IP:198.18.0.2"});
    v.push_back({"dc", "example/test"});
    v.push_back({"mail", "admin@dev.test"});
    paramSet(pk::wdav_bupauto, "on");
    ASSERT_TRUE(generate(0, v, 2048));
    const std::string t = text(at("cert_srv.pem"));
    EXPECT_NE(t.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(t.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(t.find("DNS:dev.test, IP Address:198.18.0.2"), std::string::npos);
    EXPECT_NE(t.find("CA:FALSE"), std::string::npos);
    EXPECT_NE(t.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos);
    EXPECT_NE(t.find("Digital Signature, Non Repudiation, Key Encipherment"), std::string::npos);
    EXPECT_EQ(trim(ossl("openssl x509 -noout -subject -nameopt compat -in " + at("cert_srv.pem"))),
              "subject=/C=DE/L=Town/O=Org/CN=dev.test/DC=example/DC=test/emailAddress=admin@dev.test");
    EXPECT_EQ(ossl("openssl x509 -noout -dates -in " + at("cert_srv.pem")),
              "notBefore=Mar  4 00:00:00 2025 GMT\nnotAfter=Oct 11 00:00:00 2055 GMT\n");
    EXPECT_EQ(run("openssl verify -CAfile " + at("cert_srv.pem") + " " + at("cert_srv.pem")), 0);
    EXPECT_EQ(mode(at("cert_pkey.pem")), 0600);
    EXPECT_EQ(mode(at("cert_srv.pem")), 0644);
    EXPECT_EQ(slurp(at("cert_pkey.pem")).find("-----BEGIN RSA PRIVATE KEY-----"), 0u);
    EXPECT_EQ(ossl("openssl x509 -noout -modulus -in " + at("cert_srv.pem")),
              ossl("openssl rsa -noout -modulus -in " + at("cert_pkey.pem")));
    // The store shows the new certificate.
    EXPECT_EQ(Cert::certProcessState.load(), CERT_GENERATED);
    // The store shows the serial as openssl reads it, in colon-separated bytes.
    std::string serial = trim(ossl("openssl x509 -noout -serial -in " + at("cert_srv.pem"))).substr(7);
    for (size_t i = 2; i < serial.size(); i += 3)
        serial.insert(i, ":");
    for (char& ch : serial)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(attr("ser"), serial);
    EXPECT_EQ(attr("kid"), attr("i_kid"));
    EXPECT_FALSE(attr("kid").empty());
    EXPECT_EQ(attr("eyear"), "2055");
    EXPECT_EQ(attr("san"), "DNS:dev.test, IP:198.18.0.2");
    EXPECT_EQ(Cert::instance()->bits(), 2048);
    EXPECT_EQ(effects.backups.load(), 1);
}

// Clients keep a certificate by issuer and serial: each one the box makes
// needs a serial of its own, also with the same subject on the same device.
class CertSerialFresh : public CertGen {
protected:
    // The serial of the certificate just made, in hexadecimal as openssl prints it.
    std::string serial()
    {
        const std::string s = trim(ossl("openssl x509 -noout -serial -in " + at("cert_srv.pem")));
        return s.rfind("serial=", 0) == 0 ? s.substr(7) : s;
    }
};

TEST_F(CertSerialFresh, EveryGenerationHasARandomPositiveSerial)
{
    // The page's generation (0), the start-up's device pair (3), and the
    // device pair of a box that differs only in its production data.
    const struct {
        const char* name;
        int mode;
        unsigned serialNo;
    } rows[] = {
        {"page", 0, 1234}, {"page again", 0, 1234}, {"device pair", 3, 1234},
        {"device pair after a reset", 3, 1234}, {"another box", 3, 1235},
    };
    std::vector<std::string> seen;
    for (const auto& r : rows) {
        product_params.serial_no = r.serialNo;
        ASSERT_TRUE(generate(r.mode, kDates)) << r.name;
        const std::string s = serial();
        // At least 64 bits, positive (a DER INTEGER whose first byte has
        // the top bit clear), at most 20 bytes.
        EXPECT_GE(s.size(), 16u) << r.name << ": " << s;
        EXPECT_LE(s.size(), 40u) << r.name << ": " << s;
        EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos) << r.name << ": " << s;
        EXPECT_LT(std::stoi(s.substr(0, 1), nullptr, 16), 8) << r.name << ": " << s;
        EXPECT_NE(s.find_first_not_of('0'), std::string::npos) << r.name;
        // Not the product data in decimal digits.
        EXPECT_EQ(s.find("0294202111"), std::string::npos) << r.name << ": " << s;
        for (const std::string& before : seen)
            EXPECT_NE(s, before) << r.name;
        seen.push_back(s);
        // The issuer is the subject the generation was given, unchanged.
        EXPECT_EQ(trim(ossl("openssl x509 -noout -issuer -nameopt compat -in " + at("cert_srv.pem"))),
                  "issuer=/C=DE/L=Town/O=Org/CN=dev.test")
            << r.name;
        EXPECT_EQ(run("openssl verify -CAfile " + at("cert_srv.pem") + " " + at("cert_srv.pem")), 0) << r.name;
    }
}

TEST_F(CertGen, SelfSignedWithoutAltNamesHasOnlyTheKeyIdentifiers)
{
    ASSERT_TRUE(generate(3, kDates));
    const std::string t = text(at("cert_srv.pem"));
    EXPECT_NE(t.find("X509v3 Subject Key Identifier"), std::string::npos);
    EXPECT_NE(t.find("X509v3 Authority Key Identifier"), std::string::npos);
    for (const char* absent : {"Alternative Name", "Basic Constraints", "Key Usage"})
        EXPECT_EQ(t.find(absent), std::string::npos) << absent;
    // A start before 2050 is written as UTCTime.
    EXPECT_NE(ossl("openssl asn1parse -in " + at("cert_srv.pem")).find("UTCTIME"), std::string::npos);
    EXPECT_EQ(effects.backups.load(), 0);
}

TEST_F(CertGen, RequestReplacesTheIssuedCertificate)
{
    spit(at("cert_rcert.pem"), "issued for an earlier request");
    cardWritable();
    ASSERT_TRUE(generate(6, {{"dc", "a/b"}, {"san", "DNS:dev.test"}}));
    EXPECT_EQ(run("openssl req -verify -noout -in " + at("cert_req.pem")), 0);
    const std::string t = ossl("openssl req -noout -text -in " + at("cert_req.pem"));
    EXPECT_NE(t.find("Version: 1 (0x0)"), std::string::npos) << t;
    EXPECT_NE(t.find("DC = a, DC = b"), std::string::npos) << t;
    EXPECT_NE(t.find("DNS:dev.test"), std::string::npos);
    EXPECT_FALSE(exists(at("cert_rcert.pem")));
    EXPECT_FALSE(exists(at("cert_pkey.pem")));
    EXPECT_EQ(mode(at("cert_rpriv.pem")), 0600);
    EXPECT_EQ(mode(at("cert_req.pem")), 0644);
    EXPECT_EQ(run("openssl req -noout -modulus -in " + at("cert_req.pem") + " > a && openssl rsa -noout -modulus -in " +
                  at("cert_rpriv.pem") + " > b && cmp a b"),
              0);
    EXPECT_EQ(slurp(card() + "/cert_req.pem"), slurp(at("cert_req.pem")));
    EXPECT_EQ(slurp(card() + "/cert_rpriv.pem"), slurp(at("cert_rpriv.pem")));
    EXPECT_EQ(attr("dc"), "a/b");
    EXPECT_EQ(Cert::genMode.load(), 6);
}

// A replacement unit's cold start: when the device pair cannot be made
// (the card restore's CA once sized it), the monitoring log says so and
// no file is left, so the next start makes it again. The cards themselves:
// tests/e2e/appliance/test_card_ca_restore.py.
class CardCaRestore : public CertGen {
protected:
    std::string logText()
    {
        std::string all;
        glob_t g;
        if (glob((root + "/var/moni/monitor/*.log").c_str(), 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                std::ifstream f(g.gl_pathv[i]);
                std::ostringstream text;
                text << f.rdbuf();
                all += text.str();
            }
            globfree(&g);
        }
        return all;
    }
};

TEST_F(CardCaRestore, RestoreBetweenAcceptanceAndGenerationChangesNothingInThePair)
{
    // The card is read while the start-up's generation waits for its task:
    // the restore's parse replaces the store's values and key size.
    setValues(kSubject);
    setValues(kDates);
    ASSERT_TRUE(Cert::instance()->accept(3, 1024));
    ASSERT_EQ(
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
            "-out ca.pem -days 30 -subj '/CN=Card CA'"),
        0);
    const std::string hash = trim(ossl("openssl x509 -noout -subject_hash -in ca.pem"));
    ASSERT_EQ(run("cp ca.pem " + card() + "/" + hash + ".0"), 0);
    ASSERT_TRUE(restoreCertsFromSd("/var/slot1"));
    ASSERT_EQ(attr("cn"), "Card CA");
    startCertGenerator();
    ASSERT_TRUE(waitGenerated());
    const std::string t = text(at("cert_srv.pem"));
    EXPECT_NE(t.find("Subject: C = DE, L = Town, O = Org, CN = dev.test"), std::string::npos) << t;
    EXPECT_NE(t.find("Public-Key: (1024 bit)"), std::string::npos) << t;
    EXPECT_TRUE(exists(at(hash + ".0")));
}

TEST_F(CardCaRestore, FailedGenerationIsLoggedAndLeavesNoPair)
{
    paramSet(pk::monitoring, "on");
    paramSet(pk::moniflags, "1");
    ASSERT_TRUE(monilog.init());
    // A key size OpenSSL refuses.
    EXPECT_TRUE(generate(3, kDates, 100));
    EXPECT_FALSE(exists(at("cert_pkey.pem")));
    EXPECT_FALSE(exists(at("cert_srv.pem")));
    EXPECT_NE(
        logText().find("Error: 100-bit key and certificate not generated (key size too small)."),
        std::string::npos)
        << logText();
    monilog.close();
    paramSet(pk::monitoring, "off");
}

TEST_F(CertGen, ParseBetweenAcceptAndStartStillYieldsARequest)
{
    ASSERT_TRUE(selfSigned("x", "/CN=shown on a page", "", 2048));
    ASSERT_EQ(run("cp x.pem " + at("cert_srv.pem")), 0);
    setValues(kSubject);
    Cert* c = Cert::instance();
    ASSERT_TRUE(c->accept(6, 1024));
    ASSERT_TRUE(Cert::parse(3));  // a page shows the server certificate
    EXPECT_EQ(Cert::genMode.load(), 3);
    EXPECT_EQ(c->bits(), 2048);
    startCertGenerator();
    ASSERT_TRUE(waitGenerated());
    EXPECT_TRUE(exists(at("cert_req.pem")));
    EXPECT_EQ(slurp(at("cert_srv.pem")), slurp(w("x.pem")));
    EXPECT_EQ(run("openssl req -verify -noout -in " + at("cert_req.pem")), 0);
}

TEST_F(CertGen, FailureLeavesTheOldPairByteForByte)
{
    ASSERT_TRUE(selfSigned("old", "/CN=old pair"));
    ASSERT_EQ(run("cp old.key " + at("cert_pkey.pem") + " && cp old.pem " + at("cert_srv.pem")), 0);
    const std::string list = listing();
    // A key size OpenSSL refuses.
    EXPECT_TRUE(generate(0, kDates, 100));
    EXPECT_EQ(slurp(at("cert_pkey.pem")), slurp(w("old.key")));
    EXPECT_EQ(slurp(at("cert_srv.pem")), slurp(w("old.pem")));
    EXPECT_EQ(listing(), list);
    EXPECT_EQ(Cert::certProcessState.load(), CERT_GENERATED);
    EXPECT_EQ(attr("cn"), "old pair");  // the page shows the old certificate

    // A directory that cannot be written.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount(certs().c_str(), certs().c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, certs().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_TRUE(generate(0, kDates));
    EXPECT_EQ(slurp(at("cert_pkey.pem")), slurp(w("old.key")));
    EXPECT_EQ(slurp(at("cert_srv.pem")), slurp(w("old.pem")));
    EXPECT_EQ(listing(), list);
    EXPECT_EQ(Cert::certProcessState.load(), CERT_GENERATED);
    umount2(certs().c_str(), MNT_DETACH);
}

TEST_F(CertGen, ParseFromATaskWaitsForTheGeneration)
{
    ASSERT_TRUE(selfSigned("x", "/CN=waiting"));
    setValues(kSubject);
    setValues(kDates);
    Cert* c = Cert::instance();
    ASSERT_TRUE(c->accept(0, 3072));
    startCertGenerator();
    for (int i = 0; i < 500 && Cert::certProcessState.load() != CERT_GENERATING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(Cert::certProcessState.load(), CERT_GENERATING);
    // Released while generating: the values stay.
    Cert::release();
    EXPECT_EQ(attr("cn"), "dev.test");

    auto probe = std::make_shared<th::Probe>();
    std::atomic<int> stateAtReturn{-1};
    const std::string path = w("x.pem");
    th::startTask(probe, [&](th::FnTask*) {
        bool ok = Cert::parse(7, path.c_str());
        stateAtReturn = Cert::certProcessState.load();
        return ok ? 1 : 0;
    });
    ASSERT_TRUE(probe->waitFor(&th::Probe::finished, 60000));
    EXPECT_EQ(probe->result, 1);
    EXPECT_EQ(stateAtReturn.load(), CERT_GENERATED);
    ASSERT_TRUE(waitGenerated());
}

TEST_F(CertGen, TwoStartsMakeOneGenerator)
{
    setValues(kSubject);
    setValues(kDates);
    Cert* c = Cert::instance();
    ASSERT_TRUE(c->accept(0, 2048));
    startCertGenerator();
    startCertGenerator();
    EXPECT_LE(Task::tasksAlive.load(), 1);
    ASSERT_TRUE(waitGenerated());
}

// The "Alternative names" text as the generator's subjectAltName takes it.
TEST(SelfSignedAltNamesText, PrefixesAsFitsAndRefusesTheRest)
{
    const struct {
        const char* typed;
        const char* made;  // null: refused
    } cases[] = {
        {"", ""},
        {" , ", ""},
        {"198.18.0.2", "IP:198.18.0.2"},
        {"2001:db8::2", "IP:2001:db8::2"},
        {"box.example", "DNS:box.example"},
        {"box", "DNS:box"},
        {"*.box.example", "DNS:*.box.example"},
        {"box.example,198.18.0.2", "DNS:box.example, IP:198.18.0.2"},
        {"box.example 198.18.0.2\t2001:db8::2", "DNS:box.example, IP:198.18.0.2, IP:2001:db8::2"},
        {"ip:198.18.0.2, dns:box.example", "IP:198.18.0.2, DNS:box.example"},
        {"IP: 198.18.0.2, DNS: box.example,", "IP:198.18.0.2, DNS:box.example"},
        {"IP:2001:db8::2", "IP:2001:db8::2"},
        {"email:admin@box.example", nullptr},
        {"URI:http://box.example/", nullptr},
        {"RID:1.2.3", nullptr},
        {"admin@box.example", nullptr},
        {"IP:box.example", nullptr},
        {"DNS:198.18.0.2", nullptr},
        {"IP:", nullptr},
        {"198.18.0", nullptr},
        {"198.18.0.256", nullptr},
        {"box..example", nullptr},
        {"-box.example", nullptr},
        {"box_1.example", nullptr},
        {"b\xc3\xb6x.example", nullptr},
        {"box.example\n", nullptr},
        {"box.example;rm", nullptr},
        {"a.*.example", nullptr},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(certAltNames(c.typed, &out), c.made != nullptr) << c.typed;
        EXPECT_EQ(out, c.made ? c.made : "untouched") << c.typed;
    }
    // A label of 64 characters or a name over 253 is no host name.
    std::string out;
    EXPECT_TRUE(certAltNames(std::string(63, 'a') + ".example", &out));
    EXPECT_FALSE(certAltNames(std::string(64, 'a') + ".example", &out));
    std::string longName;
    for (int i = 0; i < 64; ++i)
        longName += "abc.";
    EXPECT_FALSE(certAltNames(longName + "example", &out));
}
