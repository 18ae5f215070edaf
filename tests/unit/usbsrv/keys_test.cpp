// Key proofs against the client's vectors, the key check and the schedules.
#include "keys.h"
#include "keyproofs.h"
#include "server.h"
#include "usb_fixture.h"
#include "vectors.h"
#include "wallclock.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>

using namespace usbtest;

namespace {

// Each test starts from a set board. All 2 × ports key slots are empty with validity "ever", and
// every port's access control is "---", so each test sets only what it checks.
class usb_keys_params : public ::testing::Test {
protected:
    void SetUp() override
    {
        setUpBoard();
        ports = usbPortCount();
        // Each port has two key slots, p and p + ports, hence the loop runs up to twice the port
        // count.
        for (int s = 1; s <= 2 * ports; ++s) {
            paramSet(pk::dsv_pkkey_, s, "");
            paramSet(pk::dsv_pkvalid_, s, "ever");
        }
        for (int p = 1; p <= ports; ++p)
            paramSet(pk::dsv_accctrl_, p, "---");
    }
    int ports = 0;
};

// The output is lower-case hex, two digits per byte. The 3-byte buffer holds two digits and
// snprintf's terminator.
std::string hexOf(const unsigned char* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// ---- proof functions ----

class ProofVectors : public usb_keys_params, public ::testing::WithParamInterface<nlohmann::json> {};

// Key slot 2 receives the vector's key. Both proofs must then reproduce the client's DES crypt
// string and its SHA-1 digest for the same salt.
TEST_P(ProofVectors, BothFormsMatchTheClient)
{
    const nlohmann::json& v = GetParam();
    ASSERT_TRUE(paramSet(pk::dsv_pkkey_, 2, v["key"].get<std::string>().c_str()));
    const int salt = int(v["salt"].get<uint32_t>());
    // Zeroed so that the string read below ends, with room for a 13-character crypt string.
    char des[14] = {};
    ASSERT_TRUE(desKeyProof(2, salt, des));
    EXPECT_EQ(std::string(des), v["des_crypt"].get<std::string>());
    unsigned char sha[20];
    ASSERT_TRUE(shaKeyProof(2, salt, sha));
    EXPECT_EQ(hexOf(sha, 20), v["sha_digest"].get<std::string>());
}

// One case is instantiated per entry of vectors()["proofs"].
INSTANTIATE_TEST_SUITE_P(usb_keys_proofs, ProofVectors, ::testing::ValuesIn(vectors()["proofs"].begin(),
                                                                             vectors()["proofs"].end()));

TEST_F(usb_keys_params, ShaProofOfTheLongestKeyTakesItWhole)
{
    // 65 characters, the parameter's limit, stay below the 67 the proof
    // takes: the digest is the client's over the whole key.
    ASSERT_TRUE(paramSet(pk::dsv_pkkey_, 1, (std::string(64, 'k') + "z").c_str()));
    unsigned char d[20];
    ASSERT_TRUE(shaKeyProof(1, 7, d));
    EXPECT_EQ(hexOf(d, 20), "b559914a2d222577cbd7f8622fbc226044c1d29a");
}

// Slot 3 still has SetUp's empty key, so both proofs fail. Slots 0 and 999 lie outside 1..2 ×
// ports and fail as well.
TEST_F(usb_keys_params, EmptyKeyGivesNoProof)
{
    char des[14];
    unsigned char sha[20];
    EXPECT_FALSE(desKeyProof(3, 0, des));
    EXPECT_FALSE(shaKeyProof(3, 0, sha));
    EXPECT_FALSE(desKeyProof(0, 0, des));
    EXPECT_FALSE(shaKeyProof(999, 0, sha));
}

// ---- key check ----

UsbKeyProofList shaList(std::initializer_list<std::pair<int, std::string>> entries, int slotOfKey[],
                        int salt)
{
    (void)slotOfKey;
    (void)salt;
    // Value-initialised, so count starts at 0 and unused entry bytes stay zero. The slotOfKey and
    // salt arguments are ignored.
    UsbKeyProofList l{};
    l.form = usbProofSha1;
    l.entrySize = kUsbProofSha1Entry;
    for (const auto& e : entries) {
        // Each SHA-1 entry is laid out as a big-endian 16-bit port followed by the 20 digest
        // bytes, at offset count × entrySize.
        uint8_t* p = l.entries + l.count * l.entrySize;
        p[0] = uint8_t(e.first >> 8);
        p[1] = uint8_t(e.first);
        // The caller must supply at least 20 bytes; shaOf always returns exactly 20.
        std::memcpy(p + 2, e.second.data(), 20);
        ++l.count;
    }
    return l;
}

std::string shaOf(int keySlot, int salt)
{
    // Zeroed because shaKeyProof's result is ignored, so an empty key yields 20 zero bytes rather
    // than stack contents.
    unsigned char d[20] = {};
    shaKeyProof(keySlot, salt, d);
    return std::string(reinterpret_cast<char*>(d), 20);
}

TEST_F(usb_keys_params, PortWithoutKeyNeedsNone)
{
    // Neither "---" nor "ids" asks for a key. Both return 0 without looking at the list, which is
    // why nullptr is acceptable here.
    EXPECT_EQ(checkPortKeys(3, 0, usbProofSha1, nullptr), 0);
    paramSet(pk::dsv_accctrl_, 3, "ids");
    EXPECT_EQ(checkPortKeys(3, 0, usbProofSha1, nullptr), 0);
}

// Port 3's second slot is 3 + ports. A digest of that slot's key with salt 99 is accepted as
// kKeyAlwaysValid, since validity is still "ever". The same digest made with salt 98, or an entry
// naming port 4, is rejected even though slot 4 holds the same key.
TEST_F(usb_keys_params, SecondKeySlotOfAPortIsPortPlusP)
{
    paramSet(pk::dsv_accctrl_, 3, "key");
    paramSet(pk::dsv_pkkey_, 3, "other");
    paramSet(pk::dsv_pkkey_, 3 + ports, "second");
    paramSet(pk::dsv_pkkey_, 4, "second");  // a neighbour's key proves nothing for port 3
    int unused[1];
    UsbKeyProofList l = shaList({{3, shaOf(3 + ports, 99)}}, unused, 99);
    EXPECT_EQ(checkPortKeys(3, 99, usbProofSha1, &l), kKeyAlwaysValid);
    l = shaList({{3, shaOf(3 + ports, 98)}}, unused, 98);
    EXPECT_EQ(checkPortKeys(3, 99, usbProofSha1, &l), -1) << "another salt";
    l = shaList({{4, shaOf(4, 99)}}, unused, 99);
    EXPECT_EQ(checkPortKeys(3, 99, usbProofSha1, &l), -1) << "entry of another port";
}

// An empty list proves nothing and gives -1. One good entry gives kKeyAlwaysValid. Raising the
// count of that same list to 21 makes it fail again, even though its first entry is unchanged.
TEST_F(usb_keys_params, KeyPortWithoutProofsOrTooManyMatchesNothing)
{
    paramSet(pk::dsv_accctrl_, 2, "keyids");
    paramSet(pk::dsv_pkkey_, 2, "k");
    UsbKeyProofList none{};
    none.form = usbProofSha1;
    EXPECT_EQ(checkPortKeys(2, 0, usbProofSha1, &none), -1);
    int unused[1];
    UsbKeyProofList l = shaList({{2, shaOf(2, 0)}}, unused, 0);
    EXPECT_EQ(checkPortKeys(2, 0, usbProofSha1, &l), kKeyAlwaysValid);
    l.count = 21;
    EXPECT_EQ(checkPortKeys(2, 0, usbProofSha1, &l), -1);
}

// The crypt string for salt 62 starts with the two salt characters "+A". A DES entry is one port
// byte followed by the remaining 11 crypt characters, so only the tail travels. Checking with salt
// 0 therefore fails.
TEST_F(usb_keys_params, DesListEntryIsCheckedAgainstTheCryptTail)
{
    paramSet(pk::dsv_accctrl_, 1, "key");
    paramSet(pk::dsv_pkkey_, 1, "secret");
    char des[14];
    ASSERT_TRUE(desKeyProof(1, 62, des));
    EXPECT_EQ(std::string(des, 2), "+A");
    // The buffer is 4 header bytes plus one 12-byte entry. raw[3] = 1 is the count and raw[4] = 1
    // is the entry's port.
    uint8_t raw[4 + 12] = {'V', 'Y', 'R', 1, 1};
    std::memcpy(raw + 5, des + 2, 11);
    UsbKeyProofList l{};
    ASSERT_EQ(decodeProofList(raw, sizeof raw, l), ProofListResult::Ok);
    EXPECT_EQ(checkPortKeys(1, 62, usbProofDes, &l), kKeyAlwaysValid);
    EXPECT_EQ(checkPortKeys(1, 0, usbProofDes, &l), -1);
}

// valid is the key's validity mode, alive its schedule text, and matches whether the proof should
// be accepted at the fixed clock.
struct ValidityCase {
    const char* valid;
    const char* alive;
    bool matches;  // at today's clock (fixed below)
};

class KeyValidity : public usb_keys_params, public ::testing::WithParamInterface<ValidityCase> {};

// The clock is released before the expectations run, so it is restored whatever they report.
TEST_P(KeyValidity, ScheduleDecidesTheResult)
{
    const ValidityCase& c = GetParam();
    // Monday 2024-03-04 10:30 UTC.
    wallClockFix(1709548200);
    paramSet(pk::dsv_accctrl_, 1, "key");
    paramSet(pk::dsv_pkkey_, 1, "k");
    paramSet(pk::dsv_pkvalid_, 1, c.valid);
    paramSet(pk::dsv_pkalive_, 1, c.alive);
    int unused[1];
    UsbKeyProofList l = shaList({{1, shaOf(1, 0)}}, unused, 0);
    int k = checkPortKeys(1, 0, usbProofSha1, &l);
    wallClockRelease();
    // A match under "ever" returns kKeyAlwaysValid; a match under any other mode returns 1.
    if (!c.matches)
        EXPECT_EQ(k, -1);
    else if (std::string(c.valid) == "ever")
        EXPECT_EQ(k, kKeyAlwaysValid);
    else
        EXPECT_EQ(k, 1);
}

// "off" never matches. "week" follows the day letters, and '-' at Monday's position turns Monday
// off. "date" under the default text has already passed, while an end in year 30 still lies ahead.
INSTANTIATE_TEST_SUITE_P(
    usb_keys_check, KeyValidity,
    ::testing::Values(ValidityCase{"ever", "sMtWTFS:00:23:19:12:31:23", true},
                      ValidityCase{"off", "sMtWTFS:00:23:19:12:31:23", false},
                      ValidityCase{"week", "sMtWTFS:00:23:19:12:31:23", true},
                      ValidityCase{"week", "s-tWTFS:00:23:19:12:31:23", false},
                      ValidityCase{"date", "sMtWTFS:00:23:19:12:31:23", false},
                      ValidityCase{"date", "sMtWTFS:00:23:30:01:01:00", true}));

// ---- schedules ----

struct ScheduleCase {
    // week selects the weekly form rather than the date form, and left is the expected number of
    // seconds.
    const char* name;
    const char* text;
    bool week;
    int year, mon, mday, wday, hour, min, sec;
    int left;
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, SecondsLeft)
{
    const ScheduleCase& c = GetParam();
    // tm_wday is filled in by hand, since nothing here normalises the struct.
    struct tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.mon - 1;
    t.tm_mday = c.mday;
    t.tm_wday = c.wday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    EXPECT_EQ(keyScheduleLeft(c.text, c.week, t), c.left);
}

// As the cases show, each position must hold that day's own letter in its own case (s Sunday, M
// Monday, t Tuesday, W, T Thursday, F, S Saturday). A lower-case 'm' therefore switches Monday off
// just as '-' does.
const char* const kDefault = "sMtWTFS:00:23:19:12:31:23";

// The week form gives 0 outside its days and hours. Inside them it gives 86400, or, during the
// last hour, the seconds left in that hour: at 23:10:05 that is 3600 - 605 = 2995. The date form
// reads year, month, day and hour of an end point and counts down within that hour the same way:
// at 10:20:30 that is 3600 - 1230 = 2370. Malformed, incomplete or empty text gives 0, and so does
// the year 2017 clock.
INSTANTIATE_TEST_SUITE_P(
    usb_keys_schedule, Schedule,
    ::testing::Values(
        ScheduleCase{"clock_not_set", kDefault, true, 2017, 12, 31, 0, 12, 0, 0, 0},
        ScheduleCase{"default_week_before_23", kDefault, true, 2024, 3, 4, 1, 22, 59, 59, 86400},
        ScheduleCase{"default_week_after_23", kDefault, true, 2024, 3, 4, 1, 23, 10, 5, 3600 - 605},
        ScheduleCase{"default_week_sunday", kDefault, true, 2024, 3, 3, 0, 0, 0, 0, 86400},
        ScheduleCase{"default_date_form_ran_out", kDefault, false, 2024, 3, 4, 1, 10, 0, 0, 0},
        ScheduleCase{"dash_excludes_monday", "s-tWTFS:00:23", true, 2024, 3, 4, 1, 10, 0, 0, 0},
        ScheduleCase{"lower_m_is_no_monday", "smtWTFS:00:23", true, 2024, 3, 4, 1, 10, 0, 0, 0},
        ScheduleCase{"before_first_hour", "sMtWTFS:08:17", true, 2024, 3, 4, 1, 7, 59, 59, 0},
        ScheduleCase{"after_last_hour", "sMtWTFS:08:17", true, 2024, 3, 4, 1, 18, 0, 0, 0},
        ScheduleCase{"in_last_hour", "sMtWTFS:08:17", true, 2024, 3, 4, 1, 17, 55, 0, 300},
        ScheduleCase{"first_hour", "sMtWTFS:08:17", true, 2024, 3, 4, 1, 8, 0, 0, 86400},
        ScheduleCase{"week_missing_last_hour", "sMtWTFS:08", true, 2024, 3, 4, 1, 9, 0, 0, 0},
        ScheduleCase{"future_date", "sMtWTFS:00:23:25:01:02:03", false, 2024, 3, 4, 1, 10, 0, 0, 86400},
        ScheduleCase{"date_hour_now", "sMtWTFS:00:23:24:03:04:10", false, 2024, 3, 4, 1, 10, 20, 30,
                     3600 - 1230},
        ScheduleCase{"date_hour_past", "sMtWTFS:00:23:24:03:04:09", false, 2024, 3, 4, 1, 10, 0, 0, 0},
        ScheduleCase{"date_same_year_later_month", "sMtWTFS:00:23:24:04:01:00", false, 2024, 3, 31, 0,
                     23, 0, 0, 86400},
        ScheduleCase{"date_fewer_numbers", "sMtWTFS:00:23:24:03", false, 2024, 3, 4, 1, 10, 0, 0, 0},
        ScheduleCase{"malformed", "garbage", true, 2024, 3, 4, 1, 10, 0, 0, 0},
        ScheduleCase{"malformed_date", "garbage", false, 2024, 3, 4, 1, 10, 0, 0, 0},
        ScheduleCase{"empty", "", true, 2024, 3, 4, 1, 10, 0, 0, 0}),
    [](const ::testing::TestParamInfo<ScheduleCase>& i) { return std::string(i.param.name); });

}  // namespace
