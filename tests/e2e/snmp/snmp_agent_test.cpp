// The agent task end to end: lifecycle, binding, the system group and its
// reset object, and other threads entering the library.
#include "snmp_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using Options = SnmpAgentRun::Options;

// True when part occurs anywhere in text; an empty part always matches, since find of an empty
// string returns 0.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Renders each byte as two upper-case hex digits and a space, the form the client prints after
// "Hex-STRING:"; for example "AB" becomes "41 42 " with a trailing space.
std::string hexOf(const std::string& s)
{
    std::string out;
    // Two digits, a space and the terminating null fill the four bytes exactly.
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// Asserts rather than expects, so a test whose agent did not start stops at once and prints the
// harness's error text.
#define START(run, opts) ASSERT_TRUE((run).start(opts)) << (run).error()

TEST(SnmpAgentLifecycle, AnswersAndEndsOnFin)
{
    SnmpAgentRun r;
    START(r, Options{});
    const std::string root = vyrRoot();
    // One request with several varbinds; the maker's description under the root is asked twice so
    // both answers can be compared below.
    std::string out = r.peer("snmpget", r.v2c(),
                             "1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.2.0 1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.2.1.0 "
                             "1.3.6.1.2.1.43.5.1.1.3.1 " + root + ".1.1.0 " + root + ".1.1.0");
    EXPECT_TRUE(has(out, "1.3.6.1.2.1.1.1.0 = STRING: \"VYR USB Device Server 20; SN 29520240312345, HW 1.0,"))
        << out;
    // The trailing newline anchors the end, so a longer OID that merely begins with the expected
    // one does not match.
    EXPECT_TRUE(has(out, "1.3.6.1.2.1.1.2.0 = OID: ." + root + ".1.1\n")) << out;
    EXPECT_TRUE(has(out, "1.3.6.1.2.1.1.5.0 = STRING: \"DS20\"")) << out;
    EXPECT_TRUE(has(out, "1.3.6.1.2.1.2.1.0 = INTEGER: ")) << out;
    EXPECT_TRUE(has(out, "1.3.6.1.2.1.43.5.1.1.3.1 = INTEGER: 3")) << out;
    // The description twice, the same full text.
    std::string descr = "." + root + ".1.1.0 = STRING: \"VYR USB Device Server 20; version ";
    size_t first = out.find(descr);
    ASSERT_NE(first, std::string::npos) << out;
    // Takes the whole first line from the match to its newline, so text beyond the matched prefix
    // is compared as well.
    std::string line1 = out.substr(first, out.find('\n', first) - first);
    // Searching from first + 1 skips the first match and finds the repeated varbind.
    size_t second = out.find(descr, first + 1);
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_EQ(line1, out.substr(second, out.find('\n', second) - second));

    // The engine id: net-snmp's text form of "VYR" and the last three MAC
    // bytes (00:c0:eb:12:34:95).
    out = r.peer("snmpget", r.v2c(), "1.3.6.1.6.3.10.2.1.1.0");
    // The expected value is the fixed prefix followed by each character of the text as hex, built
    // by hexOf.
    EXPECT_TRUE(has(out, "Hex-STRING: 80 00 1F 88 04 " + hexOf("VYR123495"))) << out;
    // The interface table answers.
    out = r.peer("snmpwalk", r.v2c(), "1.3.6.1.2.1.2.2.1.2");
    EXPECT_TRUE(has(out, "STRING: \"eth0\"")) << out;

    EXPECT_EQ(r.ctl("fin"), "ok");
    // Exit code 0 after FIN, and the shutdown line in the output, show the agent ended through its
    // normal stop path.
    EXPECT_EQ(r.waitExit(5000), 0) << r.output();
    EXPECT_TRUE(has(r.output(), "Received TERM or STOP signal...  shutting down...")) << r.output();
    out = r.peer("snmpget", r.v2c(), "1.3.6.1.2.1.1.5.0");
    // With the agent gone, the client gets no answer at all and reports a timeout.
    EXPECT_TRUE(has(out, "Timeout")) << out;
}

// A walk leaves no line per request in the output ("Connection from UDP:
// ..." for each one was noise under every walk).
TEST(SnmpAgentLifecycle, NoOutputLinePerRequest)
{
    SnmpAgentRun r;
    START(r, Options{});
    const std::string out = r.peer("snmpwalk", r.v2c(), "1.3.6.1.2.1.1");
    EXPECT_TRUE(has(out, "1.3.6.1.2.1.1.5.0 = STRING: \"DS20\"")) << out;
    EXPECT_TRUE(
        has(r.peer("snmpget", "-v1 -c " APPLIANCE_SNMP_COMMUNITY, "1.3.6.1.2.1.1.5.0"), "DS20"));
    // The output is read only after both requests have been answered, so any per-request line
    // would already be in it.
    const std::string after = r.output();
    EXPECT_FALSE(has(after, "Connection from")) << after;
}

TEST(SnmpAgentLifecycle, ReloadAppliesNewCommunity)
{
    SnmpAgentRun r;
    START(r, Options{});
    EXPECT_EQ(r.ctl("set snmpv1_community fresh-one"), "ok");
    // Only the first two characters are compared, so any text the commit adds after "ok" is
    // allowed.
    EXPECT_EQ(r.ctl("commit").substr(0, 2), "ok");
    // Saved, but not yet in force.
    EXPECT_TRUE(has(r.peer("snmpget", r.v2c(), "1.3.6.1.2.1.1.5.0"), "DS20"));
    EXPECT_EQ(r.ctl("hup"), "ok");
    std::string out;
    // The hup is acted on by the agent later, so the new community is retried up to 20 times
    // before the check.
    for (int i = 0; i < 20; ++i) {
        out = r.peer("snmpget", r.v2c("fresh-one"), "1.3.6.1.2.1.1.5.0");
        if (has(out, "DS20"))
            break;
    }
    EXPECT_TRUE(has(out, "DS20")) << out;
    out = r.peer("snmpget", r.v2c(), "1.3.6.1.2.1.1.5.0");
    // After the reload the old community is not answered at all, and the client times out instead
    // of getting an error.
    EXPECT_TRUE(has(out, "Timeout")) << out;
    // The reload writes the community into the agent's configuration file under var.
    EXPECT_TRUE(has(readText(r.root() + "/var/snmpd.conf"), "rwcommunity  fresh-one\n"));
    EXPECT_EQ(r.ctl("fin"), "ok");
    EXPECT_EQ(r.waitExit(5000), 0);
}

// Other flags are ignored, and a data word does not make the agent read
// bytes nobody wrote: the next FIN still ends it.
TEST(SnmpAgentLifecycle, OtherMessagesAreIgnored)
{
    SnmpAgentRun r;
    START(r, Options{});
    // Messages other than FIN, one of them with a data word; the agent must still answer
    // afterwards and stop on the FIN that follows.
    EXPECT_EQ(r.ctl("post 0x100 64"), "ok");
    EXPECT_EQ(r.ctl("post 0x10 300"), "ok");
    EXPECT_TRUE(has(r.peer("snmpget", r.v2c(), "1.3.6.1.2.1.1.5.0"), "DS20"));
    EXPECT_EQ(r.ctl("fin"), "ok");
    EXPECT_EQ(r.waitExit(5000), 0) << r.output();
}

// A request that arrives together with FIN is still answered.
TEST(SnmpAgentLifecycle, RequestBeforeFinIsAnswered)
{
    SnmpAgentRun r;
    START(r, Options{});
    // The agent wakes for an ignored message and waits for the mutex; the
    // request and FIN arrive meanwhile and meet in its next select.
    EXPECT_EQ(r.ctl("hold 2000"), "ok");
    EXPECT_EQ(r.ctl("post 0x100 0"), "ok");
    std::string out;
    // No retries (-r 0) and a 4-second timeout, so "DS20" appears only if the single request sent
    // before FIN is answered.
    std::thread client([&] { out = r.peer("snmpget", r.v2c() + " -r 0 -t 4", "1.3.6.1.2.1.1.5.0"); });
    // Gives the request time to reach the agent while the hold keeps it busy, so the request is
    // already waiting when FIN arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(r.ctl("fin"), "ok");
    client.join();
    EXPECT_EQ(r.waitExit(5000), 0);
    EXPECT_TRUE(has(out, "DS20")) << out;
}

TEST(SnmpAgentBinding, ManagementInterfaceOnly)
{
    SnmpAgentRun r;
    START(r, Options{});
    EXPECT_TRUE(has(r.peer("snmpget", r.v2c(), "1.3.6.1.2.1.1.5.0"), "DS20"));
    // The same request over loopback times out, which shows the agent is bound only to the
    // management interface.
    std::string out = r.loopback("snmpget", r.v2c(), "1.3.6.1.2.1.1.5.0");
    EXPECT_TRUE(has(out, "Timeout")) << out;
}

TEST(SnmpAgentBinding, WithoutInterfaceLoopbackAnswers)
{
    SnmpAgentRun r;
    Options o;
    o.env = {"SNMP_HARNESS_NO_IFACE=1"};
    START(r, o);
    std::string out = r.loopback("snmpget", r.v2c(), "1.3.6.1.2.1.1.5.0");
    EXPECT_TRUE(has(out, "DS20")) << out;
}

// The correct privacy passphrase gets the value; a wrong one must not, whatever error the client
// prints.
TEST(SnmpAgentV3, DesPrivacy)
{
    SnmpAgentRun r;
    Options o;
    o.params = {{"admin_pwd", "adminpass1"}, {"admin_hash", "sha"}, {"admin_cipher", "des"},
                {"admin_passphrase", "despass12"}};
    START(r, o);
    std::string out =
        r.peer("snmpget", "-v3 -u Admin -l authPriv -a SHA -A adminpass1 -x DES -X despass12", "1.3.6.1.2.1.1.5.0");
    EXPECT_TRUE(has(out, "DS20")) << out;
    out = r.peer("snmpget", "-v3 -u Admin -l authPriv -a SHA -A adminpass1 -x DES -X wrongpass1",
                 "1.3.6.1.2.1.1.5.0");
    EXPECT_FALSE(has(out, "DS20")) << out;
}

// A wanted text may hold a %key placeholder, which is filled in from the product fixture before
// the comparison.
struct SystemValue {
    const char* oid;  // below the root
    const char* want;
};

TEST(SnmpSystemGroup, ValuesFromTheProduct)
{
    SnmpAgentRun r;
    Options o;
    o.product = "307";
    START(r, o);
    std::string product = readText(std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/product/307");
    // Finds "\nkey=" and returns the text up to the next newline; the value starts at at +
    // strlen(key) + 2, skipping the newline and the '='. A key on the fixture's very first line is
    // not found, because no newline comes before it.
    auto field = [&](const char* key) {
        size_t at = product.find(std::string("\n") + key + "=");
        return product.substr(at + std::strlen(key) + 2, product.find('\n', at + 1) - at - std::strlen(key) - 2);
    };
    const SystemValue table[] = {
        {".2.1.2.0", "STRING: \"%default_name\""},
        {".2.1.4.0", "INTEGER: %hw_project"},
        {".2.1.9.0", "INTEGER: %serial_no"},
        {".2.1.10.0", "INTEGER: %year"},
        {".2.1.11.0", "INTEGER: %month"},
        {".2.1.16.0", "INTEGER: %hw_major"},
        {".2.1.17.0", "INTEGER: %hw_minor"},
        {".2.1.5.0", "INTEGER: 0"},
        {".2.1.33.0", "INTEGER: 0"},
        {".2.2.1.0", "INTEGER: 5"},  // device types "UUUUP"
        {".2.8.1.0", "INTEGER: 0"},
    };
    std::string oids;
    for (const SystemValue& v : table)
        oids += vyrRoot() + v.oid + " ";
    std::string all = r.peer("snmpget", r.v2c(), oids);
    // Each placeholder runs from '%' to the closing quote, or to the end of the string. For
    // example, in "STRING: \"%default_name\"" the key is default_name, and "%default_name" (key
    // length + 1 characters) is replaced with the fixture's value.
    for (const SystemValue& v : table) {
        std::string want = v.want;
        size_t pct = want.find('%');
        if (pct != std::string::npos) {
            size_t end = want.find('"', pct);
            std::string key = want.substr(pct + 1, end == std::string::npos ? std::string::npos : end - pct - 1);
            want.replace(pct, key.size() + 1, field(key.c_str()));
        }
        // The leading dot and the trailing newline make the match cover the whole answer line.
        EXPECT_TRUE(has(all, "." + vyrRoot() + v.oid + " = " + want + "\n")) << v.oid << ": " << all;
    }
    // The six MAC bytes.
    std::string mac = field("ethaddr0");
    std::string out = r.peer("snmpget", r.v2c(), vyrRoot() + ".2.1.3.0");
    std::string hex;
    // Reads the MAC text in steps of 3, as pairs of hex digits with a separator between them, and
    // upper-cases each pair with a following space; for example "00:c0:eb" gives "00 C0 EB ".
    for (size_t i = 0; i < mac.size(); i += 3) {
        hex += char(std::toupper(mac[i]));
        hex += char(std::toupper(mac[i + 1]));
        hex += ' ';
    }
    EXPECT_TRUE(has(out, "Hex-STRING: " + hex)) << out;
}

TEST(SnmpSystemGroup, LongProductNameIsCut)
{
    SnmpAgentRun r;
    Options o;
    o.productLines = {{"product_name", std::string(126, 'N')}};
    START(r, o);
    std::string out = r.peer("snmpget", r.v2c(), vyrRoot() + ".1.1.0");
    // "VYR " is 4 characters, and 123 more make the 127 that are kept of the 130-character name.
    std::string want = "STRING: \"VYR " + std::string(123, 'N') + "\"";
    EXPECT_TRUE(has(out, want)) << out;
}

struct ResetCase {
    const char* what;
    std::string oid;  // below the root, or absolute when it starts with "1.3.6.1.2"
    const char* type;
    const char* value;
    const char* want;  // in the client's output
};

// SETs that change nothing: the agent keeps running and the file stays.
TEST(SnmpSystemGroup, ResetObjectRefusesOrIgnores)
{
    SnmpAgentRun r;
    START(r, Options{});
    const ResetCase cases[] = {
        {"other value", ".2.8.1.0", "i", "7", "INTEGER: 7"},
        {"text value", ".2.8.1.0", "s", "10", "wrongType"},
        {"not an instance", ".2.8.1.1.0", "i", "10", "Reason: "},
        {"prtGeneralReset.2", "1.3.6.1.2.1.43.5.1.1.3.2", "i", "4", "Reason: "},
        {"prtGeneralReset.1", "1.3.6.1.2.1.43.5.1.1.3.1", "i", "4", "notWritable"},
    };
    for (const ResetCase& c : cases) {
        // A leading dot means the OID is below the root; anything else is used as given.
        std::string oid = c.oid[0] == '.' ? vyrRoot() + c.oid : c.oid;
        std::string out = r.peer("snmpset", r.v2c(), oid + " " + c.type + " " + c.value);
        EXPECT_TRUE(has(out, c.want)) << c.what << ": " << out;
    }
    // Waits long enough for a restart to have begun; a waitExit(0) result of -1 is taken to mean
    // the agent still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(r.waitExit(0), -1) << "the agent ended";
    EXPECT_EQ(access((r.root() + "/etc/params.dat").c_str(), F_OK), 0);
    EXPECT_TRUE(has(r.peer("snmpget", r.v2c(), vyrRoot() + ".2.8.1.0"), "INTEGER: 0"));
}

TEST(SnmpSystemGroup, RestartStopsTheTasks)
{
    SnmpAgentRun r;
    START(r, Options{});
    auto t0 = std::chrono::steady_clock::now();
    std::string out = r.peer("snmpset", r.v2c(), vyrRoot() + ".2.8.1.0 i 10");
    EXPECT_TRUE(has(out, "INTEGER: 10")) << out;
    EXPECT_EQ(r.waitExit(10000), 0) << r.output();
    // The SET is answered first and the agent exits only later; at least 900 ms must pass between
    // the request and the exit.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 900);
    EXPECT_EQ(access((r.root() + "/etc/params.dat").c_str(), F_OK), 0);
}

TEST(SnmpSystemGroup, FactoryResetRemovesTheFile)
{
    SnmpAgentRun r;
    Options o;
    o.params = {{"sys_name", "keepme"}, {"admin_pwd", "Initial123"}};
    START(r, o);
    // A copy in the card folder, checked at the end: it must be neither removed nor renamed to
    // .bup.
    std::ofstream(r.root() + "/var/slot1/params.dat") << "sys_name = keepme\n";
    ASSERT_EQ(access((r.root() + "/etc/params.dat").c_str(), F_OK), 0);
    // The reset takes SNMPv3 with authentication (a community is refused:
    // SnmpCommunityCannotReset).
    std::string out =
        r.peer("snmpset", "-v3 -u Admin -l authNoPriv -a MD5 -A 'Initial123'", vyrRoot() + ".2.8.1.0 i 9");
    EXPECT_TRUE(has(out, "INTEGER: 9")) << out;
    EXPECT_EQ(r.waitExit(10000), 0) << r.output();
    EXPECT_NE(access((r.root() + "/etc/params.dat").c_str(), F_OK), 0);
    // No card is mounted in this harness (no SD card task): the card's
    // copy is renamed only on a writable card, so the folder stays as it is.
    EXPECT_EQ(access((r.root() + "/var/slot1/params.dat").c_str(), F_OK), 0);
    EXPECT_NE(access((r.root() + "/var/slot1/params.bup").c_str(), F_OK), 0);
}

// Traps from another thread while the agent reloads again and again, then
// stops: no crash, traps arrive, and sends after the stop are refused.
TEST(SnmpLibraryLock, TrapsDuringReloadAndStop)
{
    SnmpAgentRun r;
    Options o;
    // Traps go to the peer namespace's address as SNMPv1.
    o.params = {{"trapto_1", NetnsHarness::kPeerV4}, {"trapversion_1", "v1"}};
    START(r, o);
    const std::string trapDir = r.root() + "/trapd";
    // The trap receiver runs in the peer namespace and writes what it receives under trapDir.
    pid_t trapd = startSnmptrapd(r.ns().peerNs(), NetnsHarness::kPeerV4, trapDir);
    ASSERT_GT(trapd, 0);
    const std::string trapOut = trapDir + "/snmptrapd.out";
    // Starts 3000 trap sends from another thread, while the loop reloads the agent every 100 ms,
    // ten times, and FIN then stops it.
    EXPECT_EQ(r.ctl("traps 3000"), "ok");
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(r.ctl("hup"), "ok");
    }
    EXPECT_EQ(r.ctl("fin"), "ok");
    EXPECT_EQ(r.waitExit(20000), 0) << r.output();
    std::string out = r.output();
    // The -1 defaults make the checks fail if the summary line cannot be parsed.
    int sent = -1, refused = -1;
    size_t at = out.find("traps sent=");
    ASSERT_NE(at, std::string::npos) << out;
    std::sscanf(out.c_str() + at, "traps sent=%d refused=%d", &sent, &refused);
    EXPECT_GT(sent, 0);
    EXPECT_GT(refused, 0);
    // Each of the 3000 traps is counted exactly once, either as sent or as refused after the stop.
    EXPECT_EQ(sent + refused, 3000);
    // Polls for up to 50 × 20 ms = 1 s for the first trap in the receiver's file before stopping
    // the receiver.
    for (int i = 0; i < 50 && !has(readText(trapOut), "TRAP"); ++i)
        usleep(20000);
    stopProcess(trapd, SIGTERM, 3000);
    // The failure message is cut to 2000 characters of the receiver's output.
    EXPECT_TRUE(has(readText(trapOut), NetnsHarness::kApplianceV4)) << readText(trapOut).substr(0, 2000);
}

}  // namespace
