// The TLS start-up step: the device pair it has the certificate store make.
#include "cert.h"
#include "certfiles.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "sock_harness.h"
#include "tls.h"
#include "wallclock.h"

#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace th;

namespace {
// Returns the Unix time of noon UTC on the given day. timegm ignores TZ, so the value stays the
// same when a case sets a zone. Adding 11 h 30 min to utc(2026, 12, 14) gives 23:30 UTC, which is
// still the 14th in UTC but already the 15th in CET.
time_t utc(int y, int m, int d)
{
    // Value-initialised, so minutes, seconds and tm_isdst start at zero.
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    return timegm(&t);
}

// One start-up scenario: the fixed clock, the address parameter (nullptr leaves it unset) and the
// attribute strings the store is expected to hold, with months and days written without leading
// zeros.
struct BootCase {
    const char* name;
    time_t now;
    const char* ipAddr;
    // expected attributes
    const char* syear;
    const char* smon;
    const char* sday;
    const char* eyear;
    const char* emon;
    const char* eday;
    // Expected subjectAltName attribute: empty when no address is set, and also for 0.0.0.0.
    const char* san;
    bool checkFile;  // the generated certificate is looked at too
    const char* zone = nullptr;  // the appliance's local zone (TZ), when not UTC
};
// Test names show the case, not its bytes.
inline void PrintTo(const BootCase& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

class TlsBoot : public ::testing::TestWithParam<BootCase> {
protected:
    void SetUp() override
    {
        // Each test starts from a fresh store without a device key, which the missing-key test
        // depends on.
        ASSERT_TRUE(root.make(false, false, false));
        std::strcpy(product_params.default_name, "USB-Server-4711");
        // Product date: the ClockNeverSet case expects the start date to fall back to year 2018,
        // month 7, day 1.
        product_params.year = 2018;
        product_params.month = 7;
        // Cert state is process-wide, so whatever an earlier test left is reset before tlsBootInit
        // runs again.
        Cert::certProcessState.store(CERT_IDLE);
        Cert::release();
    }
    void TearDown() override
    {
        // The generator may still be running, and waiting first keeps it from writing into a later
        // test's store. After that the fixed clock is released and TZ is restored.
        waitGenerated();
        endTasks();
        wallClockRelease();
        if (zoneSet) {
            // hadZone separates an unset TZ from a set one, so an unset variable is unset again
            // rather than left empty.
            if (hadZone)
                setenv("TZ", zoneBefore.c_str(), 1);
            else
                unsetenv("TZ");
            tzset();
        }
    }
    void setZone(const char* zone)
    {
        const char* tz = std::getenv("TZ");
        hadZone = tz != nullptr;
        zoneBefore = tz ? tz : "";
        zoneSet = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Polls every 10 ms for at most 6000 rounds (about 60 s) and returns whether generation
    // finished.
    static bool waitGenerated()
    {
        for (int i = 0; i < 6000 && !Cert::generated(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Cert::generated();
    }
    static std::string value(const char* key) { return Cert::instance()->attribute(Cert::attribIndex(key)); }
    CertRoot root;
    bool zoneSet = false, hadZone = false;
    std::string zoneBefore;
};

TEST_P(TlsBoot, MissingDeviceKeyStartsItsGeneration)
{
    const BootCase& bc = GetParam();
    wallClockFix(bc.now);
    if (bc.zone)
        setZone(bc.zone);
    if (bc.ipAddr)
        paramSet(pk::ip_addr, bc.ipAddr);
    // Holding the store's lock keeps the generator from starting its work,
    // so the values the start-up set can be read before its result.
    certLock();
    // With no device key, start-up accepts a generation request and fills in the attributes before
    // the generator can run.
    tlsBootInit();
    EXPECT_EQ(Cert::certProcessState.load(), CERT_ACCEPTED);
    EXPECT_EQ(Cert::genMode.load(), 3);
    EXPECT_EQ(value("cn"), "USB-Server-4711");
    // Validity runs two years from the start day. 2026-12-14 gives 2028-12-14, while leap day
    // 2028-02-29 ends on 2030-02-28, because 2030 has no 29th of February.
    EXPECT_EQ(value("syear"), bc.syear);
    EXPECT_EQ(value("smon"), bc.smon);
    EXPECT_EQ(value("sday"), bc.sday);
    EXPECT_EQ(value("eyear"), bc.eyear);
    EXPECT_EQ(value("emon"), bc.emon);
    EXPECT_EQ(value("eday"), bc.eday);
    EXPECT_EQ(value("san"), bc.san);
    for (const char* k : {"ctry", "sn", "ln", "on", "mail"})
        EXPECT_FALSE(value(k).empty()) << k;
    // Releasing the lock lets the generator write the pair.
    certUnlock();
    ASSERT_TRUE(waitGenerated());
    const std::string srv = root.certs() + "/cert_srv.pem";
    // sh returns the exit status, so 0 means openssl could parse the written certificate.
    ASSERT_EQ(sh("openssl x509 -noout -in " + srv), 0);
    if (!bc.checkFile)
        return;
    EXPECT_NE(out("openssl x509 -noout -subject -nameopt compat -in " + srv).find("/CN=USB-Server-4711/"),
              std::string::npos);
    // notBefore is UTC midnight of the start day. The LateEveningEastOfUtc case expects this same
    // line, so local time must not shift the date.
    EXPECT_EQ(out("openssl x509 -noout -dates -in " + srv),
              "notBefore=Dec 14 00:00:00 2026 GMT\nnotAfter=Dec 14 00:00:00 2028 GMT\n");
    EXPECT_NE(out("openssl x509 -noout -ext subjectAltName -in " + srv).find("DNS:198.18.0.2, IP Address:198.18.0.2"),
              std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat((root.certs() + "/cert_pkey.pem").c_str(), &st), 0);
    // Only the owner may read or write the generated private key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, TlsBoot,
    ::testing::Values(
        BootCase{"ClockSet", utc(2026, 12, 14), "198.18.0.2", "2026", "12", "14", "2028", "12", "14",
                 "DNS:198.18.0.2,IP:198.18.0.2", true},
        BootCase{"ClockNeverSet", utc(1970, 1, 2), "198.18.0.2", "2018", "7", "1", "2020", "7", "1",
                 "DNS:198.18.0.2,IP:198.18.0.2", false},
        BootCase{"NoAddressYet", utc(2026, 12, 14), nullptr, "2026", "12", "14", "2028", "12", "14", "", false},
        BootCase{"LeapDay", utc(2028, 2, 29), "0.0.0.0", "2028", "2", "29", "2030", "2", "28", "", false},
        // 23:30 UTC is already tomorrow in Central Europe: the certificate
        // must still be valid from today's UTC midnight.
        BootCase{"LateEveningEastOfUtc", utc(2026, 12, 14) + 11 * 3600 + 30 * 60, "198.18.0.2", "2026", "12", "14",
                 "2028", "12", "14", "DNS:198.18.0.2,IP:198.18.0.2", true, "CET-1CEST,M3.5.0,M10.5.0/3"}),
    [](const auto& i) { return std::string(i.param.name); });

// With the device key already present, start-up only creates the store: no generation request,
// empty attributes, files untouched and the key's mode tightened.
TEST(TlsBootKey, PresentKeyOnlyCreatesTheStoreAndIsPrivate)
{
    CertRoot root;
    ASSERT_TRUE(root.make(true, false, false));
    // The mode is loosened first, so the 0600 check shows that start-up resets it.
    chmod(sysPath(certFile[0]).c_str(), 0644);
    // Snapshot of both files, used to prove that start-up does not rewrite them.
    const std::string before = out("cat " + root.certs() + "/cert_pkey.pem " + root.certs() + "/cert_srv.pem");
    Cert::certProcessState.store(CERT_IDLE);
    Cert::release();
    tlsBootInit();
    ASSERT_NE(Cert::object(), nullptr);
    EXPECT_EQ(Cert::certProcessState.load(), CERT_IDLE);
    for (int i = 0; i < Cert::kAttribs; ++i)
        EXPECT_EQ(Cert::object()->attribute(i), "") << i;
    EXPECT_EQ(out("cat " + root.certs() + "/cert_pkey.pem " + root.certs() + "/cert_srv.pem"), before);
    struct stat st{};
    ASSERT_EQ(stat(sysPath(certFile[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
