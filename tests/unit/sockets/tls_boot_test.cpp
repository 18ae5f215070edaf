// The TLS start-up step and the certificate store seam.
#include "cert_store.h"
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

#include <cstring>

using namespace th;

namespace {
time_t utc(int y, int m, int d)
{
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    return timegm(&t);
}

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
    const char* san;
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
        ASSERT_TRUE(root.make(false, false, false));
        std::strcpy(product_params.default_name, "USB-Server-4711");
        product_params.year = 2018;
        product_params.month = 7;
        certStoreCallsReset();
    }
    void TearDown() override { wallClockRelease(); }
    CertRoot root;
};

TEST_P(TlsBoot, MissingDeviceKeyStartsItsGeneration)
{
    const BootCase& bc = GetParam();
    wallClockFix(bc.now);
    if (bc.ipAddr)
        paramSet("ip_addr", bc.ipAddr);
    tlsBootInit();
    CertStoreCalls calls = certStoreCalls();
    EXPECT_EQ(calls.instances, 1);
    EXPECT_EQ(calls.accepts, 1);
    EXPECT_EQ(calls.acceptMode, 3);
    EXPECT_EQ(calls.generatorStarts, 1);
    auto& a = calls.attributes;
    EXPECT_EQ(a["cn"], "USB-Server-4711");
    EXPECT_EQ(a["syear"], bc.syear);
    EXPECT_EQ(a["smon"], bc.smon);
    EXPECT_EQ(a["sday"], bc.sday);
    EXPECT_EQ(a["eyear"], bc.eyear);
    EXPECT_EQ(a["emon"], bc.emon);
    EXPECT_EQ(a["eday"], bc.eday);
    EXPECT_EQ(a["san"], bc.san);
    for (const char* k : {"ctry", "sn", "ln", "on", "mail"})
        EXPECT_FALSE(a[k].empty()) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Dates, TlsBoot,
    ::testing::Values(
        BootCase{"ClockSet", utc(2026, 12, 14), "198.18.0.2", "2026", "12", "14", "2028", "12", "14",
                 "DNS:198.18.0.2,IP:198.18.0.2"},
        BootCase{"ClockNeverSet", utc(1970, 1, 2), "198.18.0.2", "2018", "7", "1", "2020", "7", "1",
                 "DNS:198.18.0.2,IP:198.18.0.2"},
        BootCase{"NoAddressYet", utc(2026, 12, 14), nullptr, "2026", "12", "14", "2028", "12", "14", ""},
        BootCase{"LeapDay", utc(2028, 2, 29), "0.0.0.0", "2028", "2", "29", "2030", "2", "28", ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(TlsBootKey, PresentKeyOnlyCreatesTheStoreAndIsPrivate)
{
    CertRoot root;
    ASSERT_TRUE(root.make(true, false, false));
    chmod(sysPath(certFile[0]).c_str(), 0644);
    certStoreCallsReset();
    tlsBootInit();
    CertStoreCalls calls = certStoreCalls();
    EXPECT_EQ(calls.instances, 1);
    EXPECT_EQ(calls.accepts, 0);
    EXPECT_EQ(calls.generatorStarts, 0);
    EXPECT_TRUE(calls.attributes.empty());
    struct stat st{};
    ASSERT_EQ(stat(sysPath(certFile[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
