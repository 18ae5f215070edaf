/*
 * Tests for the parameter definition table, each building its own table through FreshTable so no
 * state carries from one test to the next. The invariant test walks every item of the table once,
 * counting classes and flag bits and checking key order, and then works out the longest line the
 * file writer could produce from the definition rows. The parameterised suites push single values
 * through setFromString and compare the stored form, the changed mark and the return bits. The
 * list tests cover time zone headings, locales and off texts. The translation test switches the
 * catalogue language and sets it back to "" before it ends.
 */
#include "build_settings.h"
#include "catalogue.h"
#include "paramdefs.h"
#include "table_fixture.h"
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <typeinfo>

namespace {

// typeid compares the exact dynamic type, so an object of a subclass never matches its base class
// entry. Any type not listed gives "?", which then shows up as an extra entry in the class map and
// fails the comparison with wantClasses.
const char* className(Param* p)
{
    // Most derived first.
    if (typeid(*p) == typeid(PBool)) return "PBool";
    if (typeid(*p) == typeid(PInt)) return "PInt";
    if (typeid(*p) == typeid(PCharP)) return "PCharP";
    if (typeid(*p) == typeid(P3List)) return "P3List";
    if (typeid(*p) == typeid(PHwAddr)) return "PHwAddr";
    if (typeid(*p) == typeid(PIp4Addr)) return "PIp4Addr";
    if (typeid(*p) == typeid(PIpAddr)) return "PIpAddr";
    if (typeid(*p) == typeid(PIp6Addr)) return "PIp6Addr";
    return "?";
}

// The longest stored form a parameter can have once its check accepted a
// value: what the file writer may have to put on one line.
size_t longestStoredValue(const ParamDef& d)
{
    switch (d.cls) {
    case ParamClass::PInt: return 11;  // "-2147483648"
    case ParamClass::PBool: return 3;
    // Six two-digit hex pairs and five colons: 12 + 5 = 17.
    case ParamClass::PHwAddr: return 17;
    // Four groups of up to three digits and three dots: 12 + 3 = 15.
    case ParamClass::PIp4Addr: return 15;
    case ParamClass::PIpAddr:
    // Eight groups of four hex digits and seven colons: 32 + 7 = 39.
    case ParamClass::PIp6Addr: return 39;
    // A list stores its selected key, so its widest stored form is its longest key.
    case ParamClass::P3List: {
        ListRows rows = d.rows();
        size_t n = 0;
        for (int i = 0; i < rows.count; ++i)
            if (rows.rows[i].key)  // a group heading is never stored
                n = std::max(n, std::strlen(rows.rows[i].key));
        return n;
    }
    case ParamClass::PCharP:
        // Only kind 2 is read as carrying a length bound in range.max. Every other text falls
        // through to the fixed address width below.
        if (d.kind == 2)
            return size_t(d.range.max);
        // Unchecked texts of this product are addresses with a prefix.
        EXPECT_TRUE(d.flags & PF_ADDR) << d.key;
        // The 39 characters of the longest IPv6 form, plus 4 for the prefix named in the comment
        // above.
        return 39 + 4;
    }
    // Reached only if cls holds a value outside the enumerators handled above.
    return 0;
}

// The 221 definition rows expand into 1053 table items. Both counts are pinned, so adding or
// removing a definition means updating them here.
TEST(ParamDefsInvariant, DefinitionsTable)
{
    size_t rowCount = 0;
    const ParamDef* defs = paramDefs(&rowCount);
    EXPECT_EQ(rowCount, 221u);

    FreshTable t;
    int count = 0;
    Param* const* items = t->items(&count);
    ASSERT_EQ(count, 1053);

    size_t longestKey = 0;
    std::map<std::string, int> classes;
    std::map<uint32_t, int> flags;
    for (int i = 0; i < count; ++i) {
        Param* p = items[i];
        // A strictly negative strcmp for each neighbour pair proves at once that the items are
        // sorted and that no name is repeated.
        if (i > 0) {
            EXPECT_LT(std::strcmp(items[i - 1]->name, p->name), 0)
                << items[i - 1]->name << " / " << p->name;
        }
        longestKey = std::max(longestKey, std::strlen(p->name));
        classes[className(p)]++;
        uint32_t f = p->getFlags();
        // bit is shifted past its top bit after 32 rounds and becomes 0, which ends the loop, so
        // each of the 32 bits is counted once.
        for (uint32_t bit = 1; bit; bit <<= 1)
            if (f & bit)
                flags[bit]++;
        // The flags PF_LIVE and PF_NETRESTART exclude each other on any one parameter.
        EXPECT_FALSE((f & PF_LIVE) && (f & PF_NETRESTART)) << p->name;
        // A freshly built table carries no pending change.
        EXPECT_FALSE(p->isChanged()) << p->name;
    }
    EXPECT_LE(longestKey, PTable::kMaxKey);
    EXPECT_EQ(longestKey, 18u);

    // The class counts sum to the item count: 496 + 221 + 157 + 117 + 44 + 9 + 7 = 1051, plus 2
    // gives 1053.
    std::map<std::string, int> wantClasses{{"PCharP", 496}, {"PBool", 221},  {"PInt", 157},
                                           {"P3List", 117}, {"PIpAddr", 44}, {"PHwAddr", 9},
                                           {"PIp4Addr", 7}, {"PIp6Addr", 2}};
    EXPECT_EQ(classes, wantClasses);

    // PF_SECRET: 56 as listed, plus the three SNMP communities.
    std::map<uint32_t, int> wantFlags{
        {PF_RDONLY, 297},    {PF_NOSNMP, 9},    {PF_SECRET, 59},   {PF_NOTBUILT, 8},
        {PF_XLATE, 81},      {PF_VOLATILE, 287}, {PF_EMPTYDEF, 42}, {PF_ADDR, 64},
        {PF_PERPORT, 553},   {PF_PERDEV, 280},  {PF_LIVE, 406},    {PF_NETRESTART, 174},
        {PF_KEYTEXT, 1}};
    for (auto& [bit, n] : wantFlags)
        EXPECT_EQ(flags[bit], n) << std::hex << "flag 0x" << bit;
    // These flags exist, but no definition may set them.
    EXPECT_EQ(flags[PF_HASHED], 0);
    EXPECT_EQ(flags[PF_HIDDEN], 0);
    EXPECT_EQ(flags[PF_PERMODEL], 0);

    // Every list starts on one of its rows.
    for (int i = 0; i < count; ++i) {
        // An exact type match, so this applies only to P3List items and to no other class.
        if (typeid(*items[i]) == typeid(P3List)) {
            EXPECT_TRUE(items[i]->hasValue()) << items[i]->name;
        }
    }

    // The longest line the writer can produce fits one piece of the reader
    // (319 characters with the line feed): " %*s = " + value + "\n".
    size_t longestValue = 0;
    // longestStoredValue is taken over the definition rows, not the items, because the items of
    // one definition row share its class and bounds.
    for (size_t i = 0; i < rowCount; ++i)
        longestValue = std::max(longestValue, longestStoredValue(defs[i]));
    // With the longest key at 18 characters, the value may be at most 319 - 1 - 18 - 3 - 1 = 296
    // characters.
    EXPECT_LE(1 + longestKey + 3 + longestValue + 1, 319u);
}

// A second parameter named "dsv_sec" must make the PTable constructor abort. EXPECT_DEATH runs the
// statement in a child process, so the parent still owns every item and deletes each exactly once.
TEST(ParamDefsInvariant, DuplicateKeyIsRefused)
{
    std::vector<Param*> items = createParams();
    items.push_back(new PBool("dsv_sec", 0, 0));
    EXPECT_DEATH(PTable t(items), "");
    for (Param* p : items)
        delete p;
}

// A parameter key and the stored text a fresh table must hold for it.
struct IndexDefault {
    const char* key;
    const char* stored;
};

class ParamDefsIndexDefaults : public ::testing::TestWithParam<IndexDefault> {};

TEST_P(ParamDefsIndexDefaults, StoredForm)
{
    FreshTable t;
    Param* p = t.get(GetParam().key);
    ASSERT_NE(p, nullptr) << GetParam().key;
    EXPECT_EQ(p->stored(), GetParam().stored);
}

// Indexed defaults can depend on the index. For example, ipvlan_id_N starts at 100 + N (1 gives
// 101, 21 gives 121), and ipvlan_addr_1 and ipvlan_addr_2 differ in address family, as do their
// prefix lengths (64 and 24). The keys double as test names.
INSTANTIATE_TEST_SUITE_P(
    Families, ParamDefsIndexDefaults,
    ::testing::Values(IndexDefault{"ipvlan_id_1", "101"}, IndexDefault{"ipvlan_id_7", "107"},
                      IndexDefault{"ipvlan_id_21", "121"}, IndexDefault{"ip_filter_3", "::"},
                      IndexDefault{"ip_filter_4", ""}, IndexDefault{"ipvlan_addr_1", "::"},
                      IndexDefault{"ipvlan_addr_2", "192.168.0.0"},
                      IndexDefault{"ipvlan_pfxlen_1", "64"}, IndexDefault{"ipvlan_pfxlen_2", "24"},
                      IndexDefault{"ipvlan_router_1", "::"},
                      IndexDefault{"ipvlan_router_2", "0.0.0.0"},
                      IndexDefault{"debugflags", "545259521"},
                      IndexDefault{"dsv_pkalive_40", "sMtWTFS:00:23:19:12:31:23"},
                      IndexDefault{"ntp_tzone", "CET/CEST (EU)"},
                      IndexDefault{"hw_filter_8", "00:00:00:00:00:00"},
                      IndexDefault{"wl_filter", "-1"}),
    [](const ::testing::TestParamInfo<IndexDefault>& i) { return std::string(i.param.key); });

TEST(ParamDefsSettings, DefaultsComeFromTheBuildSettings)
{
    FreshTable t;
    // The defaults are compared with the build-setting macros rather than with literals, so the
    // test holds for any build configuration.
    EXPECT_EQ(t.get("snmpv1_community")->stored(), APPLIANCE_SNMP_COMMUNITY);
    EXPECT_EQ(t.get("trapcommu_1")->stored(), APPLIANCE_SNMP_COMMUNITY);
    EXPECT_EQ(t.get("trapcommu_2")->stored(), APPLIANCE_SNMP_COMMUNITY);
    EXPECT_EQ(t.get("ntp_server")->stored(), APPLIANCE_NTP_SERVER);
}

TEST(ParamDefsSettings, CommunitiesAreShownAsSecrets)
{
    FreshTable t;
    char buf[64];
    for (const char* key : {"snmpv1_community", "trapcommu_1", "trapcommu_2"}) {
        Param* p = t.get(key);
        // With its last argument true, toString gives the masked form "****" in place of the
        // community.
        ASSERT_GT(p->toString(buf, sizeof buf, true), 0) << key;
        EXPECT_STREQ(buf, "****") << key;
        // "****" from a form keeps the value.
        EXPECT_NE(p->setFromString("****"), 0) << key;
        EXPECT_EQ(p->stored(), APPLIANCE_SNMP_COMMUNITY) << key;
        // Nor does SNMP hand it out.
        size_t len = 0;
        ASSERT_TRUE(p->getBySnmp(buf, sizeof buf, &len)) << key;
        EXPECT_EQ(std::string(buf, len), "****") << key;
    }
}

TEST(ParamDefsSettings, CommunityChangeIsLoggedWithoutItsValue)
{
    TempRoot root;
    FreshTable t;
    t.get("monitoring")->setFromString("on");
    t.get("moniflags")->setFromString("4");
    ASSERT_NE(t.get("snmpv1_community")->setFromString("n3w-c0mmunity"), 0);
    // The log lines are produced by commitAndSave, and the file is written by it too.
    t->commitAndSave();
    ASSERT_FALSE(t.effects.lines.empty());
    bool hidden = false;
    for (const std::string& l : t.effects.lines) {
        EXPECT_EQ(l.find("n3w-c0mmunity"), std::string::npos) << l;
        // The log names the parameter as hidden and leaves its value out.
        hidden |= l == "Parameter: hidden parameter snmpv1_community was changed.";
    }
    EXPECT_TRUE(hidden);
    // The agent configuration is written from the file's clear value.
    EXPECT_NE(root.read("etc/params.dat").find("snmpv1_community = n3w-c0mmunity"), std::string::npos);
}

// One value against one definition: accepted or refused.
struct ValueCase {
    // The parameter key.
    const char* key;
    // The text handed to setFromString, held as std::string so the long length cases can be built
    // with a repeat count.
    std::string text;
    // Whether the definition must take the text.
    bool accepted;
};

// gtest prints each parameter value through this on failure. Texts over 20 characters are cut, so
// a 128-character case prints 20 characters followed by "...".
std::ostream& operator<<(std::ostream& os, const ValueCase& c)
{
    return os << c.key << "=\"" << (c.text.size() > 20 ? c.text.substr(0, 20) + "..." : c.text)
              << "\" " << (c.accepted ? "accepted" : "refused");
}

class ParamDefsEdge : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ParamDefsEdge, CheckAndSet)
{
    const ValueCase& c = GetParam();
    FreshTable t;
    Param* p = t.get(c.key);
    ASSERT_NE(p, nullptr) << c.key;
    std::string before = p->stored();
    int bits = p->setFromString(c.text.c_str());
    // An accepted text must be stored exactly as given, with no normalising. A refused one must
    // leave the stored value and the changed mark untouched.
    if (c.accepted) {
        EXPECT_NE(bits, 0);
        EXPECT_EQ(p->stored(), c.text);
    } else {
        EXPECT_EQ(bits, 0);
        EXPECT_EQ(p->stored(), before);
        EXPECT_FALSE(p->isChanged());
    }
}

// Each bound is tried on both sides where the pair is listed. For example, dsv_heartbeat takes 0
// and 1800 but refuses 1801.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ParamDefsEdge,
    ::testing::Values(
        ValueCase{"dsv_2vlan_1", "21", true}, ValueCase{"dsv_2vlan_1", "22", false},
        ValueCase{"dsv_heartbeat", "0", true}, ValueCase{"dsv_heartbeat", "1800", true},
        ValueCase{"dsv_heartbeat", "1801", false}, ValueCase{"ipvlan_id_1", "0", false},
        ValueCase{"ipvlan_id_1", "4094", true}, ValueCase{"ipvlan_id_1", "4095", false},
        ValueCase{"ip_pfxlen", "32", true}, ValueCase{"ip_pfxlen", "33", false},
        ValueCase{"ntp_update", "59", false}, ValueCase{"ntp_update", "60", true},
        ValueCase{"security", "0", false}, ValueCase{"security", "1", true},
        ValueCase{"security", "5", false}, ValueCase{"pop3_poll", "0", false},
        ValueCase{"pop3_poll", "10080", true}, ValueCase{"pop3_poll", "10081", false},
        ValueCase{"notistat_tm", "5", true}, ValueCase{"notistat_tm", "6", false},
        ValueCase{"wifi_keyid", "0", false}, ValueCase{"wifi_keyid", "4", true},
        ValueCase{"wifi_keyid", "5", false}, ValueCase{"dailyrestart", "24", true},
        ValueCase{"dailyrestart", "25", false}, ValueCase{"ipvlan_mgmt_idx", "22", false}));

// Lengths are checked at the limit and one past it, for example 128 characters accepted and 129
// refused for dsv_dscr_1. An empty admin_pwd is accepted, yet 7 characters are refused.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ParamDefsEdge,
    ::testing::Values(ValueCase{"dsv_dscr_1", std::string(128, 'd'), true},
                      ValueCase{"dsv_dscr_1", std::string(129, 'd'), false},
                      ValueCase{"wifi_wkey1", std::string(28, 'k'), true},
                      ValueCase{"wifi_wkey1", std::string(29, 'k'), false},
                      ValueCase{"auth_wpa_addon", std::string(256, 'a'), true},
                      ValueCase{"auth_wpa_addon", std::string(257, 'a'), false},
                      ValueCase{"dsv_vendprodIDs_20", std::string(161, '1'), true},
                      ValueCase{"dsv_vendprodIDs_20", std::string(162, '1'), false},
                      ValueCase{"admin_pwd", "", true}, ValueCase{"admin_pwd", "1234567", false},
                      // Pass phrases below 8 characters would make the agent drop the account.
                      ValueCase{"admin_passphrase", "1234567", false},
                      ValueCase{"admin_passphrase", "12345678", true},
                      ValueCase{"any_passphrase", "", true},
                      ValueCase{"any_passphrase", std::string(65, 'p'), false},
                      ValueCase{"disp_def", "A1", true}, ValueCase{"disp_def", "E1", false},
                      ValueCase{"disp_def", "d1", false}, ValueCase{"ip_filter_2", "10.1.0.0/16", true},
                      ValueCase{"ip_filter_2", "10.1.0.0/33", false},
                      ValueCase{"ip_filter_2", "", true}));

// Keys are matched case-sensitively, and each list has its own keys: "any" is accepted by
// relay_eve_udea but refused by relay_eve_start.
INSTANTIATE_TEST_SUITE_P(
    Keys, ParamDefsEdge,
    ::testing::Values(ValueCase{"wifi_encrypt", "AESTKIP2", true},
                      ValueCase{"wifi_encrypt", "aestkip2", false},
                      ValueCase{"dsv_accctrl_1", "keyids", true},
                      ValueCase{"dsv_pkvalid_40", "week", true},
                      ValueCase{"dsv_ppwr_1", "fail", true}, ValueCase{"dsv_ppwr_1", "Fail", false},
                      ValueCase{"protection_test", "test", true},
                      ValueCase{"relay_eve_udea", "any", true},
                      ValueCase{"relay_eve_start", "any", false},
                      ValueCase{"deltaload", "1w", true}, ValueCase{"sslmethod", "tls13", true},
                      ValueCase{"language", "kr", true}, ValueCase{"language", "KR", false}));

TEST(ParamDefsEdgeLists, TimeZoneKeys)
{
    FreshTable t;
    P3List* tz = static_cast<P3List*>(t.get("ntp_tzone"));
    // 225 rows, counting the group headings.
    EXPECT_EQ(tz->count(), 225);
    char buf[64] = {};
    // A group heading is no zone: nothing selects it.
    const int before = tz->current();
    EXPECT_EQ(tz->setFromString("optgroup"), 0);
    // "UTC-11:00" is the text of a heading row, not a key, so setting it changes nothing.
    EXPECT_EQ(tz->setFromString("UTC-11:00"), 0);
    EXPECT_EQ(tz->current(), before);

    EXPECT_NE(tz->setFromString("CST"), 0);
    EXPECT_EQ(tz->currentValue(), "UTC-6:00");
    size_t len = 0;
    // SNMP hands out the key "CST", while currentValue gives the offset of its row.
    ASSERT_TRUE(tz->getBySnmp(buf, sizeof buf, &len));
    EXPECT_EQ(std::string(buf, len), "CST");

    EXPECT_NE(tz->setFromString("CET/CEST (EU)"), 0);
    EXPECT_EQ(tz->currentValue(), "UTC+1:00 EU");
}

TEST(ParamDefsEdgeLists, LanguageGivesItsLocale)
{
    FreshTable t;
    P3List* lang = static_cast<P3List*>(t.get("language"));
    // The default row's value is a locale string, and selecting "de" switches the value to the
    // German locale.
    EXPECT_EQ(lang->currentValue(), "en_EN.UTF-8");
    EXPECT_NE(lang->setFromString("de"), 0);
    EXPECT_EQ(lang->currentValue(), "de_DE.UTF-8");
    EXPECT_EQ(lang->currentText(), "Deutsch");
}

TEST(ParamDefsEdgeLists, RelayOffTexts)
{
    FreshTable t;
    EXPECT_EQ(static_cast<P3List*>(t.get("relay_eve_udea"))->currentText(), "--");
    EXPECT_EQ(static_cast<P3List*>(t.get("relay_stat_udea"))->currentText(), "--");
    EXPECT_EQ(static_cast<P3List*>(t.get("relay_eve_udis"))->currentText(), "---");
}

TEST(ParamDefsTranslation, ListTextsAreTranslatedWhenRead)
{
    // The language is already French while the table is built: nothing may
    // be frozen into the rows, each read follows the language of its time.
    ASSERT_TRUE(bindCatalogue(FIXTURE_LOCALE_DIR));
    // The language is set before FreshTable is built, so a text captured at construction would
    // stay French even after the reset below.
    setCatalogueLanguage("fr_FR.UTF-8");
    FreshTable t;
    P3List* access = static_cast<P3List*>(t.get("dsv_accctrl_1"));
    P3List* rights = static_cast<P3List*>(t.get("admin_rights"));
    P3List* lang = static_cast<P3List*>(t.get("language"));
    ASSERT_NE(access->setFromString("key"), 0);
    ASSERT_NE(lang->setFromString("de"), 0);
    EXPECT_EQ(access->currentText(), "contrôle par clé de port");
    EXPECT_EQ(rights->currentText(), "Lecture et écriture");
    // Not a translated list: language names stay in their own script.
    EXPECT_EQ(lang->currentText(), "Deutsch");

    // Reset to "" so the English texts are read back from the same objects.
    setCatalogueLanguage("");
    EXPECT_EQ(access->currentText(), "port key control");
    EXPECT_EQ(rights->currentText(), "Read and write");
}

// A parameter key and the default it must return to when given an empty text.
struct EmptyDefault {
    const char* key;
    const char* dflt;
};

class ParamDefsEmptyDefault : public ::testing::TestWithParam<EmptyDefault> {};

TEST_P(ParamDefsEmptyDefault, EmptyTextRestoresDefault)
{
    FreshTable t;
    Param* p = t.get(GetParam().key);
    // A non-default value is set first so that the empty text has something to restore. The
    // changed mark is then cleared, so isChanged afterwards can come only from the empty set.
    ASSERT_NE(p->setFromString("_MtWTFS:1:2:3:4:5:6"), 0);
    p->setChanged(false);
    EXPECT_NE(p->setFromString(""), 0);
    EXPECT_EQ(p->stored(), GetParam().dflt);
    EXPECT_TRUE(p->isChanged());
}

INSTANTIATE_TEST_SUITE_P(Texts, ParamDefsEmptyDefault,
                         ::testing::Values(EmptyDefault{"mailsub", "%p %N: %E"},
                                           EmptyDefault{"monimailsub", "%p: %N %E"},
                                           EmptyDefault{"dsv_pkalive_1", "sMtWTFS:00:23:19:12:31:23"}),
                         [](const ::testing::TestParamInfo<EmptyDefault>& i) {
                             // The key serves as the test name.
                             return std::string(i.param.key);
                         });

}  // namespace
