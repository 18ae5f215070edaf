/*
 * Checks the support-information writers against golden files under tests/fixtures/support. SetUp
 * loads the 295 product fixture, sets a fixed group of parameters, fixes the wall clock and resets
 * the support info stamp, and TearDown releases the clock again. golden fills the placeholders of
 * a golden file with this build's version numbers and with parameter values as the parameter layer
 * reports them, so the golden files hold no version. Further tests cover the throttled writer and
 * sdCardBUp, which copies a file and a DS20.log to the card slot depending on the feature text,
 * the sync setting and the card state.
 */
#include "supportinfo.h"
#include "param_access.h"
#include "process_state.h"
#include "product.h"
#include "sdslot.h"
#include "temp_root.h"
#include "version.h"
#include "wallclock.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <climits>
#include <cstdio>
#include <string>

namespace {

// Formats one int with a printf format into a 32-byte buffer; the format carries the width a
// placeholder stands for.
std::string fmt(const char* format, int v)
{
    char b[32];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

// Replaces every occurrence of what, searching again from the start after each replacement.
void replace(std::string& s, const std::string& what, const std::string& with)
{
    for (size_t at; (at = s.find(what)) != std::string::npos;)
        s.replace(at, what.size(), with);
}

// A golden file with the program's own version filled in.
std::string golden(const char* name)
{
    std::string s = TempRoot::readFile(std::string(APPLIANCE_SOURCE_DIR) +
                                       "/tests/fixtures/support/" + name);
    int fw = (int)NqzpSystemParams::linux_version;
    int ver = (int)(NqzpSystemParams::sys_version >> 24);
    // sys_version holds the version in its top byte, the release in the next byte and the
    // subrelease in its low 16 bits.
    int rel = (int)(NqzpSystemParams::sys_version >> 16 & 0xff);
    int sub = (int)(NqzpSystemParams::sys_version & 0xffff);
    // {FW3} takes the firmware number left-aligned in 3 columns and {VER2} the version
    // right-aligned in 2; the bare forms such as {FW} take no padding.
    replace(s, "{FW3}", fmt("%-3d", fw));
    replace(s, "{VER2}", fmt("%2d", ver));
    replace(s, "{REL2}", fmt("%2d", rel));
    replace(s, "{SUB4}", fmt("%-4d", sub));
    replace(s, "{FW}", fmt("%d", fw));
    replace(s, "{VER}", fmt("%d", ver));
    replace(s, "{REL}", fmt("%d", rel));
    replace(s, "{SUB}", fmt("%d", sub));
    replace(s, "{VERSTR}", NqzpSystemParams::sys_version_str);
    // Values as the parameter layer reports them after the fixture set them.
    char tz[64];
    // The time zone as read back from the parameter layer, padded on the right to 30 columns.
    std::snprintf(tz, sizeof tz, "%-30s", paramText(pk::ntp_tzone).c_str());
    replace(s, "{TZ30}", tz);
    // debugflags appears as 8 hex digits with leading zeros.
    replace(s, "{DBG}", fmt("%08x", (int)paramInt(pk::debugflags)));
    replace(s, "{LIFE3}", fmt("%-3d", (int)paramInt(pk::life)));
    replace(s, "{LIFE}", fmt("%d", (int)paramInt(pk::life)));
    return s;
}

class UtilsSupportInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string product = TempRoot::readFile(std::string(APPLIANCE_SOURCE_DIR) +
                                                 "/tests/fixtures/product/295");
        root_.write("/proc/product_params", product);
        ASSERT_TRUE(readProductParams());
        paramSet(pk::ip_addr, "192.168.0.10");
        paramSet(pk::life, "12");
        paramSet(pk::ntp_tzone, "CET");
        paramSet(pk::debugflags, "545259521");
        paramSet(pk::sys_name, "");
        KickOff = 0;
        wallClockFix(1700000000);  // 2023-11-14 22:13:20 UTC
        resetSupportInfoStamp();
    }
    void TearDown() override { wallClockRelease(); }
    TempRoot root_;
};

}  // namespace

TEST_F(UtilsSupportInfo, BannerByteForByte)
{
    ioBuffer b;
    // 2048 bytes hold the whole banner, so the comparison sees it untruncated.
    ASSERT_TRUE(b.reserve(2048));
    writeInfoBanner(b, "Monitor");
    EXPECT_EQ(std::string(b.data, b.length), golden("banner.txt"));
    b.release();
}

TEST_F(UtilsSupportInfo, BannerInASmallBufferStaysInside)
{
    ioBuffer b;
    ASSERT_TRUE(b.reserve(100));
    writeInfoBanner(b, "Monitor");
    // With only 100 bytes reserved the banner fills the buffer exactly to its end and writes
    // nothing further.
    EXPECT_EQ(b.length, 100);
    b.release();
}

TEST_F(UtilsSupportInfo, FileWithHostTimeAndFinalText)
{
    paramSet(pk::sys_name, "printserver");
    std::string path = root_.path("/info.txt");
    // The second argument is time text supplied by the caller; with sys_name set the golden host
    // form is expected, and the return is the number of bytes written.
    int n = writeSupportInfo(path.c_str(), "2023-11-14 22:13");
    std::string want = golden("support_host.txt");
    EXPECT_EQ(root_.read("/info.txt"), want);
    EXPECT_EQ(n, (int)want.size());
}

TEST_F(UtilsSupportInfo, FileWithoutHostAndWithoutTime)
{
    wallClockFix((time_t)LLONG_MAX);  // cannot be broken down
    std::string path = root_.path("/info.txt");
    // A null time text under an unbreakable clock still gives a file, matching the golden form
    // without time.
    EXPECT_GT(writeSupportInfo(path.c_str(), nullptr), 0);
    EXPECT_EQ(root_.read("/info.txt"), golden("support_notime.txt"));
}

TEST_F(UtilsSupportInfo, UnwritablePathGivesMinusOne)
{
    // A missing parent directory makes the write fail; the writer creates no directories and
    // returns -1.
    EXPECT_EQ(writeSupportInfo(root_.path("/no/dir/info").c_str(), nullptr), -1);
}

TEST_F(UtilsSupportInfo, ThrottledFormWritesOncePerSixThousandTicks)
{
    std::string dir = root_.path("/card");
    root_.mkdirs("/card");
    std::string file = root_.path("/card/DS20.log");
    struct stat st;
    // The first call at tick 1000 writes DS20.log into the directory; the file is then removed so
    // that later writes can be seen.
    EXPECT_TRUE(writeSupportInfoThrottled(dir.c_str(), 1000));
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    std::remove(file.c_str());
    // At 6999, 5999 ticks after the write, the call still returns true but writes nothing; at
    // 7000, 6000 ticks after, it writes again.
    EXPECT_TRUE(writeSupportInfoThrottled(dir.c_str(), 6999));
    EXPECT_NE(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(writeSupportInfoThrottled(dir.c_str(), 7000));
    EXPECT_EQ(stat(file.c_str(), &st), 0);
}

// One card situation: the features and autoSync parameter texts, the slot state, and whether a
// copy is expected.
struct SdCase {
    const char* name;
    const char* features;
    const char* autoSync;
    int state;
    bool copied;
};

void PrintTo(const SdCase& c, std::ostream* os)
{
    *os << c.name;
}

class UtilsSdCardBUp : public UtilsSupportInfo, public ::testing::WithParamInterface<SdCase> {};

TEST_P(UtilsSdCardBUp, CopiesOnlyToAWritableCardInUse)
{
    const SdCase& c = GetParam();
    paramSet(pk::sw_features, c.features);
    paramSet(pk::autoSync, c.autoSync);
    // The slot state is global and set directly, so it is put back to SD_REMOVED at the end for
    // the tests that follow.
    SdCard::slots.state = c.state;
    root_.mkdirs("/var/slot1");
    // The source lives under the appliance root; a copy goes to /var/slot1 under the same file
    // name, with DS20.log written beside it.
    root_.write("/etc/certs/cert_srv.pem", "CERT", 0644);
    EXPECT_EQ(sdCardBUp("/etc/certs/cert_srv.pem"), c.copied);
    struct stat st;
    EXPECT_EQ(stat(root_.path("/var/slot1/cert_srv.pem").c_str(), &st) == 0, c.copied);
    EXPECT_EQ(stat(root_.path("/var/slot1/DS20.log").c_str(), &st) == 0, c.copied);
    SdCard::slots.state = SD_REMOVED;
}

// Only the writable card with sync on and the first features text copies; a read-only card, sync
// off or the other features text each give no copy and false.
INSTANTIATE_TEST_SUITE_P(, UtilsSdCardBUp,
                         ::testing::Values(SdCase{"writable", "4108288", "on", SD_WRITABLE, true},
                                           SdCase{"read_only", "4108288", "on", SD_READONLY, false},
                                           SdCase{"no_sync", "4108288", "off", SD_WRITABLE, false},
                                           SdCase{"no_card_feature", "176128", "on", SD_WRITABLE,
                                                  false}),
                         [](const ::testing::TestParamInfo<SdCase>& i) { return i.param.name; });

TEST_F(UtilsSupportInfo, SdCardCopyOfAKeyStaysPrivate)
{
    paramSet(pk::sw_features, "4108288");
    paramSet(pk::autoSync, "on");
    SdCard::slots.state = SD_WRITABLE;
    root_.mkdirs("/var/slot1/802.1x");
    root_.write("/etc/certs/cert_fpkey.pem", "KEY", 0600);
    root_.write("/etc/certs/802.1x/0a1b2c3d.0", "CA", 0644);
    EXPECT_TRUE(sdCardBUp("/etc/certs/cert_fpkey.pem"));
    EXPECT_TRUE(sdCardBUp("/etc/certs/802.1x/0a1b2c3d.0"));
    // The card state is reset before the checks, so a failing ASSERT below cannot leave it
    // writable.
    SdCard::slots.state = SD_REMOVED;
    struct stat st;
    ASSERT_EQ(stat(root_.path("/var/slot1/cert_fpkey.pem").c_str(), &st), 0);
    // The copy keeps the private key's 0600 mode; the CA file keeps its 802.1x subdirectory below
    // the slot.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(root_.read("/var/slot1/802.1x/0a1b2c3d.0"), "CA");
}
