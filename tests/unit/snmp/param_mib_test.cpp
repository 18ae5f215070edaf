// The parameter MIB's data file against the parameter definitions.
#include "community_writes.h"
#include "param.h"
#include "param_mib.h"
#include "paramdefs.h"
#include "ptable.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each test gets a fresh parameter table, which is emptied and freed afterwards.
class SnmpMibData : public ::testing::Test {
protected:
    void SetUp() override { table_ = buildParamTable(); }
    void TearDown() override
    {
        table_->clear();
        delete table_;
    }
    // Joins the first length components with dots, e.g. {2, 5, 0} gives "2.5.0".
    std::string nameOf(const ParamMibRow& r)
    {
        std::string s;
        for (int i = 0; i < r.length; ++i)
            s += (i ? "." : "") + std::to_string(r.name[i]);
        return s;
    }
    PTable* table_ = nullptr;
};

// 965 rows. Rows without a key are index objects, counted as integers and required read-only. The
// sums must close: 96 + 869 = 965, 469 + 494 + 2 = 965 and 388 + 577 = 965, so 373 keyed rows are
// integers.
TEST_F(SnmpMibData, CountsTypesAndAccess)
{
    size_t n = 0;
    const ParamMibRow* rows = paramMibRows(&n);
    ASSERT_EQ(n, 965u);
    int index = 0, integer = 0, octets = 0, ipaddr = 0, ro = 0, rw = 0;
    for (size_t i = 0; i < n; ++i) {
        const ParamMibRow& r = rows[i];
        SCOPED_TRACE(nameOf(r));
        // Every row has an item in 1..kParamMibItems, 2 to 7 components, and 2 as the first one.
        EXPECT_GE(r.item, 1);
        EXPECT_LE(r.item, kParamMibItems);
        EXPECT_GE(r.length, 2);
        EXPECT_LE(r.length, 7);
        EXPECT_EQ(r.name[0], 2u);
        (r.readOnly ? ro : rw)++;
        if (!r.key) {
            ++index;
            ++integer;
            EXPECT_TRUE(r.readOnly);
            continue;
        }
        Param* p = table_->ref(r.key);
        ASSERT_NE(p, nullptr) << r.key;
        // Status values the program writes itself are the read-only ones.
        EXPECT_EQ(r.readOnly, (p->getFlags() & PF_RDONLY) != 0) << r.key;
        switch (paramMibType(p)) {
        case ASN_INTEGER: ++integer; break;
        case ASN_OCTET_STR: ++octets; break;
        case ASN_IPADDRESS: ++ipaddr; break;
        default: ADD_FAILURE() << r.key;
        }
    }
    EXPECT_EQ(index, 96);
    EXPECT_EQ(int(n) - index, 869);
    EXPECT_EQ(integer, 469);
    EXPECT_EQ(octets, 494);
    EXPECT_EQ(ipaddr, 2);
    EXPECT_EQ(ro, 388);
    EXPECT_EQ(rw, 577);
}

struct TypeCase {
    const char* key;
    int type;
};

// The ASN type follows the parameter's class: only IPv4-only addresses are IpAddress, lists go
// either as key text or as a row number, and dual-stack addresses are strings.
TEST_F(SnmpMibData, TypesFollowTheClass)
{
    const TypeCase cases[] = {
        {"ntp_tzone", ASN_OCTET_STR},    // a list exchanged as its key text
        {"admin_hash", ASN_INTEGER},     // a list as its row number
        {"ip_addr", ASN_IPADDRESS},      // IPv4 only
        {"ip_router", ASN_IPADDRESS},
        {"dns_primary", ASN_OCTET_STR},  // IPv4 or IPv6
        {"ipv6_addr", ASN_OCTET_STR},
        {"hw_filter_1", ASN_OCTET_STR},
        {"bonjour", ASN_INTEGER},
        {"dsv_port", ASN_INTEGER},
        {"sys_descr", ASN_OCTET_STR},
    };
    for (const TypeCase& c : cases) {
        Param* p = table_->ref(c.key);
        ASSERT_NE(p, nullptr) << c.key;
        EXPECT_EQ(paramMibType(p), c.type) << c.key;
    }
}

TEST_F(SnmpMibData, NoDuplicatesAndEveryParameterAccountedFor)
{
    size_t n = 0;
    const ParamMibRow* rows = paramMibRows(&n);
    std::set<std::string> names, keys;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(names.insert(nameOf(rows[i])).second) << "duplicate " << nameOf(rows[i]);
        if (rows[i].key) {
            EXPECT_TRUE(keys.insert(rows[i].key).second) << "duplicate " << rows[i].key;
        }
    }
    // No object is an ancestor of another (each is a scalar with ".0").
    for (const std::string& a : names) {
        // Names hold only digits and dots, and '.' sorts before every digit, so a descendant of a
        // sorts directly after it ("2.1" < "2.1.0" < "2.10"). Checking only the next name is
        // therefore enough.
        auto next = names.upper_bound(a);
        if (next != names.end()) {
            EXPECT_NE(next->rfind(a + ".", 0), 0u) << a << " above " << *next;
        }
    }
    // Parameters with no object: 66 scalars plus 118 family members (40 + 40 + 20 + 9 × 2) make
    // 184.
    struct Family {
        const char* prefix;
        int count;
    };
    const Family families[] = {{"dsv_pkalive_", 40}, {"dsv_pkvalid_", 40}, {"dsv_prereset_", 20}, {"mailto_", 2},
                               {"notibup_", 2},      {"notisdcard_", 2},   {"notistat_", 2},      {"notisys_", 2},
                               {"notiusb_", 2},      {"trapcommu_", 2},    {"trapto_", 2},        {"trapversion_", 2}};
    const char* const scalars[] = {
        "autoSync",      "crashes",       "dailyrestart",  "debugflags",     "deltaload",      "disp_lnk",
        "disp_pwr",      "disp_sdc",      "dsv_heartbeat", "fan_on",         "ip_dhcp_addr",   "ip_mask",
        "life",          "mailsub",       "monibup",       "monibupdaily",   "monibuphh",      "moniflags",
        "monimail",      "monimailsub",   "monimailto",    "monitoring",     "netcon",         "netcon_ipaddr",
        "netcon_mac",    "netcon_port",   "notistat_d",    "notistat_h",     "notistat_tm",    "ntp_done",
        "ntp_update",    "sessKeys",      "sessKeyTimeout", "sessKeyTimer",  "sessKeyUList",   "snmprestart",
        "syslogng",      "syslogng_ietf", "syslogng_port", "syslogng_srv",   "syslogng_ssl",   "syslogngdbg",
        "tcp_maxseg",    "trap_sdcard",   "trapsys",       "trapusb",        "usbMg_name",     "usbMg_pwd",
        "wdav_bupauto",  "wdav_bupday",   "wdav_bupdir",   "wdav_buph",      "wdav_bupmdir",   "wdav_dbgdir",
        "wdav_dbgmdir",  "wdav_dbgon",    "wdav_monidir",  "wdav_monimdir",  "wdav_monion",    "wdav_on",
        "wdav_pwd",      "wdav_ssl",      "wdav_url",      "wdav_usr",       "wifi_sap_psk", "wl_filter"};
    std::set<std::string> without(std::begin(scalars), std::end(scalars));
    for (const Family& f : families)
        for (int i = 1; i <= f.count; ++i)
            without.insert(f.prefix + std::to_string(i));
    EXPECT_EQ(without.size(), 184u);
    int count = 0;
    Param* const* all = table_->items(&count);
    EXPECT_EQ(count, 1053);
    std::set<std::string> every;
    for (int i = 0; i < count; ++i)
        every.insert(all[i]->name);
    std::set<std::string> both = keys;
    for (const std::string& k : without) {
        EXPECT_EQ(keys.count(k), 0u) << k << " has an object";
        both.insert(k);
    }
    EXPECT_EQ(both, every);
}

}  // namespace

namespace {

// docs/snmp.md lists what a community may not write; the list is the
// definitions' flags, not a list of its own.
TEST(SnmpCommunityGuardedSet, DocumentedSetIsTheDefinitions)
{
    // The table is built here and freed before the document is read, so the ASSERTs on the markers
    // cannot leak it.
    PTable* table = buildParamTable();
    size_t n = 0;
    const ParamMibRow* rows = paramMibRows(&n);
    size_t defCount = 0;
    const ParamDef* defs = paramDefs(&defCount);
    // Strips trailing digits and, if a definition with first set has that stem as its key, names
    // the whole family as stem plus "N". For example "trapto_1" becomes "trapto_N" when such a
    // definition exists; any other key stays as it is.
    auto familyOf = [&](const std::string& key) {
        // A family member's key is the family's key and its index.
        std::string stem = key;
        while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back())))
            stem.pop_back();
        for (size_t i = 0; i < defCount; ++i)
            if (defs[i].first && stem == defs[i].key)
                return stem + "N";
        return key;
    };
    std::set<std::string> refused;
    // Only writable keyed rows whose parameter communityMayWrite refuses are collected, each
    // family once.
    for (size_t i = 0; i < n; ++i) {
        if (!rows[i].key || rows[i].readOnly)
            continue;
        const Param* p = table->ref(rows[i].key);
        if (p && !communityMayWrite(p))
            refused.insert(familyOf(rows[i].key));
    }
    table->clear();
    delete table;

    std::ifstream in(std::string(APPLIANCE_SOURCE_DIR) + "/docs/snmp.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    // Only the text between the two markers is searched, and each backticked name in it counts as
    // listed.
    const size_t begin = doc.find("<!-- community-refused: begin -->");
    const size_t end = doc.find("<!-- community-refused: end -->");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string block = doc.substr(begin, end - begin);
    std::set<std::string> listed;
    const std::regex key("`([A-Za-z0-9_]+)`");
    for (std::sregex_iterator it(block.begin(), block.end(), key), last; it != last; ++it)
        listed.insert((*it)[1]);
    // The documented list and the refused set must match both ways, and the listed settings must
    // be among those refused.
    EXPECT_EQ(listed, refused);
    // The settings a community could take the box with, among them.
    for (const char* k : {"admin_name", "any_rights", "snmpv3", "security", "ipvlan_mgmt", "dsv_sec",
                          "smtp_srv", "admin_pwd"})
        EXPECT_EQ(refused.count(k), 1u) << k;
}

}  // namespace
