// The access filter against tables kept in memory: the test mode, the
// entries handed to libiptc, what a failed step leaves installed, and the
// rows that are skipped.
#include "filter_fixture.h"
#include "param.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"

#include <string>
#include <vector>

namespace {
using Lines = std::vector<std::string>;

// Entry lines (see entry_text.h).
const std::string kHost4 = "198.18.0.1/255.255.255.255 p=0 -> ACCEPT/40 @112/152";
// Checks the access filter against two recording tables, t4 and t6, kept in memory. Each test
// fills the IP and MAC rows and parameters, commits the parameter table, calls applyIpFilter() and
// compares chain4() and chain6(), the entries rendered as text lines, with the lines declared
// here. The tables can be made to fail a numbered init or commit, or any append whose bytes
// contain a given text, to show what a failed step leaves installed and which log lines appear.
// Cases also check that no table handle stays open. Other groups cover the test mode stored in the
// parameters, the rows that are skipped, and flushing both input chains.
const std::string kHost6 = "2001:db8::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff p=0 -> ACCEPT/40 @168/208";
const std::string kMac4 = "p=0 match:mac/0/48 02:00:00:00:00:0a inv=0 -> ACCEPT/40 @160/200";
const std::string kMac6 = "p=0 match:mac/0/48 02:00:00:00:00:0a inv=0 -> ACCEPT/40 @216/256";
// In every rule case, the conntrack accept follows the address and MAC accepts and comes before
// any neighbour discovery entries and the drop.
const std::string kKnown4 = "p=0 match:conntrack/3/200 flags=1 states=0x6 -> ACCEPT/40 @312/352";
const std::string kKnown6 = "p=0 match:conntrack/3/200 flags=1 states=0x6 -> ACCEPT/40 @368/408";
// This drop is for the server ports under protec_dsv; protec_tcp expects kTcp and protec_all
// expects kAll.
const std::string kDsv4 = "p=6 match:multiport/1/80 flags=1 count=2 ports=9200,9443 inv=0 -> DROP/40 @192/232";
const std::string kDsv6 = "p=6 P match:multiport/1/80 flags=1 count=2 ports=9200,9443 inv=0 -> DROP/40 @248/288";
const std::string kTcp4 = "p=6 -> DROP/40 @112/152";
const std::string kTcp6 = "p=6 P -> DROP/40 @168/208";
const std::string kAll4 = "p=0 -> DROP/40 @112/152";
const std::string kAll6 = "p=0 -> DROP/40 @168/208";

std::string nd(int type)
{
    // Accepts one ICMPv6 type with every code. protec_all on IPv6 expects types 133 to 136, the
    // neighbour discovery messages.
    return "p=58 P match:icmp6/0/40 type=" + std::to_string(type) + " codes=0-255 -> ACCEPT/40 @208/248";
}

using AccessFilter = FilterParams;

// True while the parameter still carries its change flag; the mode tests expect it to be cleared
// after applyIpFilter().
bool changed(const char* key) { return paramTable().ref(key)->isChanged(); }

// --- test mode -------------------------------------------------------------

struct ModeCase {
    const char* name;
    const char* protection;
    const char* test;
    const char* addr;
    const char* level;
    // This is both applyIpFilter()'s result and whether the IPv4 chain received entries.
    bool installed;
    const char* protectionAfter;
    const char* testAfter;
    // Whether the parameter file must exist afterwards, holding protectionAfter and testAfter.
    bool savedFile;
};

class AccessFilterTestMode : public FilterParams, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AccessFilterTestMode, InstallsStoresAndSaves)
{
    const ModeCase& c = GetParam();
    ipRows({"198.18.0.1"});
    set("protection", c.protection);
    set("protection_test", c.test);
    set("ip_addr", c.addr);
    set("protection_level", c.level);
    paramTable().commit();

    EXPECT_EQ(applyIpFilter(), c.installed);
    EXPECT_EQ(!t4.chain.empty(), c.installed);
    EXPECT_EQ(paramText(pk::protection), c.protectionAfter);
    EXPECT_EQ(paramText(pk::protection_test), c.testAfter);
    EXPECT_FALSE(changed("protection"));
    EXPECT_FALSE(changed("protection_test"));
    ASSERT_EQ(savedFileExists(), c.savedFile);
    if (c.savedFile) {
        EXPECT_EQ(saved()["protection"], c.protectionAfter);
        EXPECT_EQ(saved()["protection_test"], c.testAfter);
    }
    // A handle left open on either table fails the case even when the entries match.
    EXPECT_FALSE(t4.open || t6.open) << "a handle was not released";
}

INSTANTIATE_TEST_SUITE_P(
    States, AccessFilterTestMode,
    ::testing::Values(
        ModeCase{"OffOn", "off", "on", "198.18.0.2", "protec_dsv", false, "off", "on", false},
        ModeCase{"OffOff", "off", "off", "198.18.0.2", "protec_dsv", false, "off", "off", false},
        ModeCase{"OffTest", "off", "test", "198.18.0.2", "protec_dsv", false, "off", "on", true},
        ModeCase{"OnOff", "on", "off", "198.18.0.2", "protec_dsv", true, "on", "off", false},
        ModeCase{"OnOn", "on", "on", "198.18.0.2", "protec_dsv", true, "on", "test", true},
        ModeCase{"OnTest", "on", "test", "198.18.0.2", "protec_dsv", false, "off", "on", true},
        ModeCase{"LinkLocalAll", "on", "on", "169.254.3.4", "protec_all", false, "off", "on", true},
        ModeCase{"LinkLocalAllNoTest", "on", "off", "169.254.3.4", "protec_all", false, "off", "off", true},
        ModeCase{"LinkLocalDsv", "on", "off", "169.254.3.4", "protec_dsv", true, "on", "off", false}),
    [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

using AccessFilterTwoStarts = FilterParams;

TEST_F(AccessFilterTwoStarts, UnconfirmedTestSwitchesOffAtTheSecondStart)
{
    // First start under test mode: entries are installed and "test" is saved. Second start finds
    // "test" unconfirmed, installs nothing, and saves protection off with test back to "on".
    ipRows({"198.18.0.1"});
    set("protection_test", "on");
    paramTable().commit();
    EXPECT_TRUE(applyIpFilter());
    EXPECT_EQ(saved()["protection_test"], "test");
    EXPECT_EQ(saved()["protection"], "on");
    // The next start finds the chain empty (the orderly end flushed it).
    t4.chain.clear();
    t6.chain.clear();
    EXPECT_FALSE(applyIpFilter());
    EXPECT_TRUE(t4.chain.empty());
    EXPECT_TRUE(t6.chain.empty());
    EXPECT_EQ(saved()["protection"], "off");
    EXPECT_EQ(saved()["protection_test"], "on");
}

// --- rule content ----------------------------------------------------------

struct RuleCase {
    const char* name;
    std::vector<std::string> ips;
    std::vector<std::string> macs;
    const char* level;
    bool ipv6;
    Lines v4, v6;
};

class AccessFilterRules : public FilterParams, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(AccessFilterRules, EntriesInOrder)
{
    const RuleCase& c = GetParam();
    ipRows(c.ips);
    macRows(c.macs);
    set("protection_level", c.level);
    set("ipv6", c.ipv6 ? "on" : "off");
    paramTable().commit();
    // Something is installed exactly when either family expects entries, so a list with no usable
    // row produces no lone drop rule.
    EXPECT_EQ(applyIpFilter(), !c.v4.empty() || !c.v6.empty());
    EXPECT_EQ(chain4(), c.v4);
    EXPECT_EQ(chain6(), c.v6);
    EXPECT_FALSE(t4.open || t6.open) << "a handle was not released";
    // Valid rows produce no log line.
    EXPECT_TRUE(filterLogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Content, AccessFilterRules,
    ::testing::Values(
        RuleCase{"MaskedNetwork", {"10.1.2.3/16"}, {}, "protec_tcp", true,
                 {"10.1.0.0/255.255.0.0 p=0 -> ACCEPT/40 @112/152", kKnown4, kTcp4}, {kKnown6, kTcp6}},
        RuleCase{"HostsWithoutPrefix", {"198.18.0.1", "2001:db8::1"}, {}, "protec_dsv", true,
                 {kHost4, kKnown4, kDsv4}, {kHost6, kKnown6, kDsv6}},
        RuleCase{"Ipv6Network", {"2001:db8:1:2::77/48"}, {}, "protec_dsv", true, {kKnown4, kDsv4},
                 {"2001:db8:1::/ffff:ffff:ffff:: p=0 -> ACCEPT/40 @168/208", kKnown6, kDsv6}},
        RuleCase{"Ipv6RowWithIpv6Off", {"2001:db8::1"}, {}, "protec_dsv", false, {}, {}},
        RuleCase{"Ipv6Off", {"198.18.0.1", "2001:db8::1"}, {}, "protec_all", false, {kHost4, kKnown4, kAll4}, {}},
        RuleCase{"EmptyFilterDsv", {}, {}, "protec_dsv", true, {}, {}},
        RuleCase{"EmptyFilterAll", {}, {}, "protec_all", true, {}, {}},
        RuleCase{"MacInBothFamilies", {}, {"02:00:00:00:00:0a"}, "protec_dsv", true, {kMac4, kKnown4, kDsv4},
                 {kMac6, kKnown6, kDsv6}},
        RuleCase{"AddressesBeforeMacs", {"198.18.0.1"}, {"02-00-00-00-00-0a"}, "protec_tcp", true,
                 {kHost4, kMac4, kKnown4, kTcp4}, {kMac6, kKnown6, kTcp6}},
        RuleCase{"AllWithNeighbourDiscovery", {"2001:db8::1"}, {}, "protec_all", true, {kKnown4, kAll4},
                 {kHost6, kKnown6, nd(133), nd(134), nd(135), nd(136), kAll6}},
        RuleCase{"OtherPorts", {"198.18.0.1"}, {}, "protec_dsv", false,
                 {kHost4, kKnown4,
                  "p=6 match:multiport/1/80 flags=1 count=2 ports=9200,9443 inv=0 -> DROP/40 @192/232"},
                 {}}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

// dsv_port and dsv_sslport fill the drop rule's port list in that order, giving ports=19200,19443
// in the third IPv4 entry.
TEST_F(AccessFilter, DropRuleTakesTheServerPorts)
{
    ipRows({"198.18.0.1"});
    set("dsv_port", "19200");
    set("dsv_sslport", "19443");
    set("ipv6", "off");
    paramTable().commit();
    ASSERT_TRUE(applyIpFilter());
    ASSERT_EQ(chain4().size(), 3u);
    EXPECT_EQ(chain4()[2], "p=6 match:multiport/1/80 flags=1 count=2 ports=19200,19443 inv=0 -> DROP/40 @192/232");
}

// --- rows that are skipped ---------------------------------------------------

struct SkipCase {
    const char* name;
    std::vector<std::string> ips;
    std::vector<std::string> macs;
    size_t logLines;
};

class AccessFilterSkippedRows : public FilterParams, public ::testing::WithParamInterface<SkipCase> {};

// Rows that cannot be a rule install nothing; with nothing else listed no
// drop rule follows either.
TEST_P(AccessFilterSkippedRows, InstallNothing)
{
    const SkipCase& c = GetParam();
    ipRows(c.ips, true);
    macRows(c.macs);
    paramTable().commit();
    EXPECT_FALSE(applyIpFilter());
    EXPECT_TRUE(t4.chain.empty());
    EXPECT_TRUE(t6.chain.empty());
    // Only the Unspecified rows produce log output, one line for the whole set.
    EXPECT_EQ(filterLogLines().size(), c.logLines);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AccessFilterSkippedRows,
    ::testing::Values(SkipCase{"NotAnAddress", {"host.example", "10.1.2", "", "10.1.2.3/"}, {}, 0},
                      SkipCase{"PrefixOutOfRange", {"10.1.2.3/0", "10.1.2.3/33", "2001:db8::1/129", "10.1.2.3/x"},
                               {}, 0},
                      SkipCase{"MacWithoutValue", {}, {"00:00:00:00:00:00"}, 0},
                      // The default of the odd rows; logged once for all.
                      SkipCase{"Unspecified", {"::", "0.0.0.0", "::/128"}, {}, 1}),
    [](const ::testing::TestParamInfo<SkipCase>& i) { return std::string(i.param.name); });

TEST_F(AccessFilter, DisabledRowsAreSkipped)
{
    ipRows({"198.18.0.1", "198.18.0.3"});
    macRows({"02:00:00:00:00:0a"});
    set("ip_filter_on_", "off", 2);
    set("hw_filter_on_", "off", 1);
    set("ipv6", "off");
    paramTable().commit();
    ASSERT_TRUE(applyIpFilter());
    EXPECT_EQ(chain4(), (Lines{kHost4, kKnown4, kDsv4}));
}

// --- failures of libiptc steps ---------------------------------------------

struct FailCase {
    const char* name;
    // Which steps fail: "init4:N", "init6:N", "commit4:N", "commit6:N",
    // "conntrack" (every conntrack append), "mac6" (every IPv6 MAC append).
    std::vector<std::string> failures;
    const char* level;
    bool installed;
    Lines v4, v6;
    Lines logs;  // parts of the expected log lines, in any order
};

class AccessFilterFailures : public FilterParams, public ::testing::WithParamInterface<FailCase> {
protected:
    void inject(const std::string& f)
    {
        // Parses "name:N", where N is the numbered init or commit call of that family that fails.
        // A name without a colon gets 0 and uses a text match instead.
        const size_t colon = f.find(':');
        const std::string what = f.substr(0, colon);
        const int n = colon == std::string::npos ? 0 : std::stoi(f.substr(colon + 1));
        if (what == "init4")
            t4.failInits.insert(n);
        else if (what == "init6")
            t6.failInits.insert(n);
        else if (what == "commit4")
            t4.failCommits.insert(n);
        else if (what == "commit6")
            t6.failCommits.insert(n);
        else if (what == "conntrack") {
            // Appends are matched on their bytes read as text, so every entry containing
            // "conntrack" fails in both families.
            auto isConntrack = [](const RecordingTable::Bytes& e) {
                const std::string text(e.begin(), e.end());
                return text.find("conntrack") != std::string::npos;
            };
            t4.failAppend = isConntrack;
            t6.failAppend = isConntrack;
        } else if (what == "mac6") {
            // Only t6 fails here, and only on entries whose bytes contain "mac".
            t6.failAppend = [](const RecordingTable::Bytes& e) {
                return std::string(e.begin(), e.end()).find("mac") != std::string::npos;
            };
        }
    }
};

TEST_P(AccessFilterFailures, ReduceWhatIsInstalledAndLogOnce)
{
    const FailCase& c = GetParam();
    ipRows({"198.18.0.1", "2001:db8::1"});
    macRows({"02:00:00:00:00:0a"});
    set("protection_level", c.level);
    paramTable().commit();
    for (const std::string& f : c.failures)
        inject(f);
    EXPECT_EQ(applyIpFilter(), c.installed);
    EXPECT_EQ(chain4(), c.v4);
    EXPECT_EQ(chain6(), c.v6);
    EXPECT_FALSE(t4.open || t6.open) << "a handle was not released";
    const Lines logs = filterLogLines();
    // The line count must match exactly; then each expected part must occur in some line, in any
    // order.
    ASSERT_EQ(logs.size(), c.logs.size()) << ::testing::PrintToString(logs);
    for (const std::string& want : c.logs) {
        bool found = false;
        for (const std::string& l : logs)
            found = found || l.find(want) != std::string::npos;
        EXPECT_TRUE(found) << want << " in " << ::testing::PrintToString(logs);
    }
}

// By the expected chains, each family's commit 1 carries the address accepts and commit 2 the MAC
// accepts; IPv4 commit 3 adds conntrack and drop. A failing IPv4 commit 3 therefore leaves only
// kHost4 and kMac4, and a failing IPv6 commit 2 leaves only kHost6.
INSTANTIATE_TEST_SUITE_P(
    Steps, AccessFilterFailures,
    ::testing::Values(
        // No ip6_tables: IPv4 stays whole; one line although every IPv6
        // step needs a handle.
        FailCase{"Ipv6Missing", {"init6:1", "init6:2", "init6:3"}, "protec_dsv", true,
                 {kHost4, kMac4, kKnown4, kDsv4}, {}, {"Access filter: IPv6 init failed"}},
        // The IPv4 addresses never reached the kernel: no IPv4 drop rule
        // shuts them out.
        FailCase{"Ipv4AcceptCommit", {"commit4:1"}, "protec_dsv", true, {kMac4}, {kHost6, kMac6, kKnown6, kDsv6},
                 {"Access filter: IPv4 commit failed"}},
        FailCase{"Ipv4AddressHandle", {"init4:1"}, "protec_tcp", true, {kMac4}, {kHost6, kMac6, kKnown6, kTcp6},
                 {"Access filter: IPv4 init failed"}},
        // A listed MAC missing from IPv6: no IPv6 drop rule shuts it out.
        FailCase{"Ipv6MacAppends", {"mac6"}, "protec_dsv", true, {kHost4, kMac4, kKnown4, kDsv4}, {kHost6},
                 {"Access filter: IPv6 append failed"}},
        FailCase{"Ipv6MacCommit", {"commit6:2"}, "protec_dsv", true, {kHost4, kMac4, kKnown4, kDsv4}, {kHost6},
                 {"Access filter: IPv6 commit failed"}},
        // Without the conntrack match the drop rules still go in.
        FailCase{"NoConntrack", {"conntrack"}, "protec_all", true, {kHost4, kMac4, kAll4},
                 {kHost6, kMac6, nd(133), nd(134), nd(135), nd(136), kAll6},
                 {"Access filter: IPv4 append failed", "Access filter: IPv6 append failed"}},
        FailCase{"Ipv4DropCommit", {"commit4:3"}, "protec_dsv", true, {kHost4, kMac4},
                 {kHost6, kMac6, kKnown6, kDsv6}, {"Access filter: IPv4 commit failed"}},
        FailCase{"EverythingFails", {"init4:1", "init4:2", "init6:1", "init6:2"}, "protec_dsv", false, {}, {},
                 {"Access filter: IPv4 init failed", "Access filter: IPv6 init failed"}}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// --- flush -----------------------------------------------------------------

TEST_F(AccessFilter, FlushEmptiesBothChains)
{
    ipRows({"198.18.0.1", "2001:db8::1"});
    paramTable().commit();
    ASSERT_TRUE(applyIpFilter());
    // flushInputChains() empties both tables and releases both handles.
    EXPECT_TRUE(flushInputChains());
    EXPECT_TRUE(t4.chain.empty());
    EXPECT_TRUE(t6.chain.empty());
    EXPECT_FALSE(t4.open || t6.open);
}

TEST_F(AccessFilter, FlushWithoutIpv6TablesStillFlushesIpv4)
{
    ipRows({"198.18.0.1"});
    paramTable().commit();
    ASSERT_TRUE(applyIpFilter());
    // inits counts the IPv6 inits made so far, so inits + 1 makes the very next one, the flush's
    // own, fail.
    t6.failInits.insert(t6.inits + 1);
    EXPECT_FALSE(flushInputChains());
    // IPv4 is still emptied even though the call reports failure.
    EXPECT_TRUE(t4.chain.empty());
}
}  // namespace
