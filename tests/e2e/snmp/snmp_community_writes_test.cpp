// Secrets, access settings and the factory reset over the community:
// net-snmp's snmpset with the default community is refused for each of
// them and nothing changes; the same objects are written over SNMPv3 with
// the administrator's password. Every other object stays writable over the
// community.
#include "snmp_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>

namespace {

using Options = SnmpAgentRun::Options;

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

const char kAdminPwd[] = "Initial123";

struct GuardedCase {
    const char* key;
    const char* oid;  // the instance below the root
    const char* type;
    const char* value;
};

// An object written and the value its key then holds.
struct WriteCase {
    const char* key;
    const char* oid;  // the instance below the root
    const char* type;
    const char* value;
    const char* stored;
};

// SNMPv3 options with authentication (MD5, no privacy).
std::string v3Options(const std::string& user, const std::string& pwd)
{
    return "-v3 -u " + user + " -l authNoPriv -a MD5 -A '" + pwd + "'";
}

std::string v1Options()
{
    return "-v1 -c '" + std::string(APPLIANCE_SNMP_COMMUNITY) + "'";
}

// An agent started with the given parameters; the administrator's password
// is kAdminPwd.
class AgentWithAdmin : public ::testing::Test {
protected:
    void startWith(const std::map<std::string, std::string>& params)
    {
        Options o;
        o.params = params;
        ASSERT_TRUE(r.start(o)) << r.error();
    }
    std::string v3() const { return v3Options("Admin", kAdminPwd); }
    std::string file() { return readText(r.root() + "/etc/params.dat"); }

    // Each object refused over SNMPv2c (notWritable) and SNMPv1 (noSuchName),
    // its value and the parameter file kept.
    template <std::size_t N> void expectCommunityRefuses(const GuardedCase (&cases)[N])
    {
        const std::string before = file();
        for (const GuardedCase& c : cases) {
            SCOPED_TRACE(c.key);
            const std::string was = r.ctl(std::string("get ") + c.key);
            const std::string varbind = vyrRoot() + c.oid + " " + c.type + " " + c.value;
            std::string out = r.peer("snmpset", r.v2c(), varbind);
            EXPECT_TRUE(has(out, "notWritable")) << out;
            // SNMPv1 has no notWritable: the library answers noSuchName.
            out = r.peer("snmpset", v1Options(), varbind);
            EXPECT_TRUE(has(out, "noSuchName")) << out;
            EXPECT_EQ(r.ctl(std::string("get ") + c.key), was);
        }
        EXPECT_EQ(file(), before);
    }

    // Each object written with the given options, held and stored.
    template <std::size_t N>
    void expectWrites(const std::string& options, const WriteCase (&cases)[N])
    {
        for (const WriteCase& c : cases) {
            SCOPED_TRACE(c.key);
            std::string out =
                r.peer("snmpset", options, vyrRoot() + c.oid + " " + c.type + " " + c.value);
            EXPECT_FALSE(has(out, "Error")) << out;
            EXPECT_FALSE(has(out, "Timeout")) << out;
            EXPECT_EQ(r.ctl(std::string("get ") + c.key), std::string("ok ") + c.stored);
            EXPECT_TRUE(has(file(), std::string(c.key) + " = " + c.stored)) << file();
        }
    }

    SnmpAgentRun r;
};

// One object of each kind the community may not write.
const GuardedCase kGuarded[] = {
    {"admin_pwd", ".2.41.12.0", "s", "Owned1234"},
    {"admin_passphrase", ".2.41.16.0", "s", "Phrase1234"},
    {"any_pwd", ".2.41.2.0", "s", "Owned1234"},
    {"snmpv1_community", ".2.7.20.0", "s", "mine"},
    {"snmpv1_ronly", ".2.7.22.0", "i", "1"},
    {"smtp_pwd", ".2.25.8.14.0", "s", "mailpass"},
    {"pop3_pwd", ".2.25.8.8.0", "s", "mailpass"},
    {"wifi_psk", ".2.11.21.0", "s", "wifipass123"},
    {"protection", ".2.40.1.0", "i", "1"},
    {"protection_test", ".2.40.2.0", "i", "0"},
    {"ip_filter_on_1", ".2.40.11.1.2.1.0", "i", "1"},
    {"ip_filter_1", ".2.40.11.1.3.1.0", "s", "198.18.0.9"},
    {"hw_filter_on_1", ".2.40.13.1.2.1.0", "i", "1"},
    {"dsv_accctrl_1", ".2.50.2.1.5.1.0", "i", "0"},
    {"dsv_vendprodIDs_1", ".2.50.2.1.8.1.0", "s", "1234:5678"},
    {"dsv_pkkey_1", ".2.50.2.1.6.1.0", "s", "portkey1"},
};

class SnmpSecretsV2cReadOnly : public AgentWithAdmin {
protected:
    void SetUp() override
    {
        // The administrator as SNMPv3 user, and port 1 with key control, so
        // that every guarded object has a value to keep.
        startWith({{"admin_pwd", kAdminPwd}, {"dsv_accctrl_1", "key"}, {"protection_test", "off"}});
    }
};

TEST_F(SnmpSecretsV2cReadOnly, CommunityWritesNoSecretNorAccessSetting)
{
    expectCommunityRefuses(kGuarded);
}

// One refused object fails the whole SET: the ordinary object beside it is
// not written either.
TEST_F(SnmpSecretsV2cReadOnly, MixedSetChangesNothing)
{
    const std::string before = file();
    std::string out =
        r.peer("snmpset", r.v2c(),
               vyrRoot() + ".2.1.21.0 s Operator " + vyrRoot() + ".2.41.12.0 s Owned1234");
    EXPECT_TRUE(has(out, "notWritable")) << out;
    EXPECT_TRUE(has(out, "Failed object: ." + vyrRoot() + ".2.41.12.0")) << out;
    EXPECT_EQ(r.ctl("get sys_contact"), "ok ");
    EXPECT_EQ(r.ctl("get admin_pwd"), std::string("ok ") + kAdminPwd);
    EXPECT_EQ(file(), before);
    // Alone, the ordinary object is written over the community.
    out = r.peer("snmpset", r.v2c(), vyrRoot() + ".2.1.21.0 s Operator");
    EXPECT_FALSE(has(out, "Error")) << out;
    EXPECT_EQ(r.ctl("get sys_contact"), "ok Operator");
}

TEST_F(SnmpSecretsV2cReadOnly, AuthenticatedV3WritesThem)
{
    const WriteCase cases[] = {
        {"smtp_pwd", ".2.25.8.14.0", "s", "mailpass", "mailpass"},
        {"snmpv1_ronly", ".2.7.22.0", "i", "1", "on"},
        {"ip_filter_on_1", ".2.40.11.1.2.1.0", "i", "1", "on"},
        {"dsv_pkkey_1", ".2.50.2.1.6.1.0", "s", "portkey1", "portkey1"},
        // Last: the agent's user keeps the old password until a reload.
        {"admin_pwd", ".2.41.12.0", "s", "NewPass99", "NewPass99"},
    };
    expectWrites(v3(), cases);
    // Read back masked, over SNMPv3 too.
    std::string out = r.peer("snmpget", v3(), vyrRoot() + ".2.41.12.0");
    EXPECT_TRUE(has(out, "STRING: \"****\"")) << out;
}

// The read-only SNMPv3 user writes nothing at all (the access control's
// answer, before any object is asked).
TEST(SnmpSecretsV2cReadOnlyUser, ReadOnlyV3UserWritesNothing)
{
    SnmpAgentRun r;
    Options o;
    o.params = {{"any_pwd", "UserPass1"}};
    ASSERT_TRUE(r.start(o)) << r.error();
    std::string out =
        r.peer("snmpset", v3Options("User", "UserPass1"), vyrRoot() + ".2.41.2.0 s Owned1234");
    EXPECT_TRUE(has(out, "noAccess") || has(out, "authorizationError")) << out;
    EXPECT_EQ(r.ctl("get any_pwd"), "ok UserPass1");
}

}  // namespace

namespace {

// The settings that decide who gets in, with which rights, how well the
// box is protected and where its secrets go: over SNMPv2c notWritable,
// over SNMPv1 noSuchName, and nothing changes.
const GuardedCase kAccessSettings[] = {
    {"admin_name", ".2.41.11.0", "s", "Intruder"},
    {"any_name", ".2.41.1.0", "s", "Intruder"},
    {"admin_rights", ".2.41.13.0", "i", "1"},
    {"any_rights", ".2.41.3.0", "i", "2"},
    {"admin_hash", ".2.41.14.0", "i", "1"},
    {"admin_cipher", ".2.41.15.0", "i", "1"},
    {"snmpv1", ".2.7.21.0", "i", "0"},
    {"snmpv3", ".2.7.31.0", "i", "0"},
    {"security", ".2.40.20.0", "i", "1"},
    {"sslmethod", ".2.40.21.0", "i", "0"},
    {"http_allowed", ".2.4.21.0", "i", "0"},
    {"ipvlan_mgmt", ".2.43.10.0", "i", "1"},
    {"ipvlan_mgmt_idx", ".2.43.11.0", "i", "3"},
    {"dsv_sec", ".2.50.2.1.2.0", "i", "1"},
    {"dsv_2vlan_1", ".2.50.2.1.9.1.0", "i", "2"},
    {"dsv_hide", ".2.50.2.1.13.0", "i", "1"},
    {"smtp_srv", ".2.25.8.5.0", "s", "198.18.0.1"},
    {"pop3_srv", ".2.25.8.3.0", "s", "198.18.0.1"},
};

// Everything else stays writable over a read-write community.
const WriteCase kOrdinary[] = {
    {"sys_contact", ".2.1.21.0", "s", "Operator", "Operator"},
    {"sys_name", ".2.5.1.0", "s", "printer-hall", "printer-hall"},
    {"ntp_server", ".2.21.2.0", "s", "ntp.example.org", "ntp.example.org"},
    {"dsv_dscr_1", ".2.50.2.1.12.1.0", "s", "'Label printer'", "Label printer"},
    {"dsv_tag_1", ".2.50.2.1.10.1.0", "s", "hall", "hall"},
    {"smtp_port", ".2.25.8.6.0", "i", "587", "587"},
    {"smtp_sender", ".2.25.8.15.0", "s", "box@example.org", "box@example.org"},
    {"bonjour_name", ".2.6.21.1.10.1.0", "s", "'Hall printer'", "Hall printer"},
};

class SnmpCommunityGuardedSet : public AgentWithAdmin {
protected:
    void SetUp() override { startWith({{"admin_pwd", kAdminPwd}}); }
};

TEST_F(SnmpCommunityGuardedSet, CommunityWritesNoAccessSetting)
{
    expectCommunityRefuses(kAccessSettings);
}

TEST_F(SnmpCommunityGuardedSet, CommunityWritesEverythingElse)
{
    expectWrites(r.v2c(), kOrdinary);
}

TEST_F(SnmpCommunityGuardedSet, AuthenticatedV3WritesThemButNoEmptyName)
{
    // An empty account name is refused on every path, SNMPv3 included.
    for (const char* oid : {".2.41.11.0", ".2.41.1.0"}) {
        std::string out = r.peer("snmpset", v3(), vyrRoot() + oid + " s ''");
        EXPECT_TRUE(has(out, "wrongLength") || has(out, "wrongValue")) << out;
    }
    EXPECT_EQ(r.ctl("get admin_name"), "ok Admin");
    EXPECT_EQ(r.ctl("get any_name"), "ok User");
    const WriteCase cases[] = {
        {"security", ".2.40.20.0", "i", "2", "2"},
        {"dsv_sec", ".2.50.2.1.2.0", "i", "1", "on"},
        {"smtp_srv", ".2.25.8.5.0", "s", "mail.example.org", "mail.example.org"},
        {"any_name", ".2.41.1.0", "s", "Operator", "Operator"},
        // Last: the agent's user keeps its old name until a reload.
        {"admin_name", ".2.41.11.0", "s", "Owner", "Owner"},
    };
    expectWrites(v3(), cases);
}

// The factory reset (9 on the reset object) over a community: refused as
// a secret is, the agent runs on and the parameter file stays. SNMPv3 with
// authentication resets (SnmpSystemGroup.FactoryResetRemovesTheFile); the
// restart alone (10) stays open to the community
// (SnmpSystemGroup.RestartStopsTheTasks).
TEST(SnmpCommunityCannotReset, CommunityResetRefused)
{
    SnmpAgentRun r;
    Options o;
    o.params = {{"admin_pwd", kAdminPwd}, {"sys_name", "keepme"}};
    ASSERT_TRUE(r.start(o)) << r.error();
    const std::string before = readText(r.root() + "/etc/params.dat");
    struct Attempt {
        const char* version;
        std::string options;
        const char* want;
    };
    const Attempt attempts[] = {
        {"v2c", r.v2c(), "notWritable"},
        {"v1", v1Options(), "noSuchName"},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.version);
        std::string out = r.peer("snmpset", a.options, vyrRoot() + ".2.8.1.0 i 9");
        EXPECT_TRUE(has(out, a.want)) << out;
    }
    // Together with an ordinary object: nothing of the request is done.
    std::string out = r.peer("snmpset", r.v2c(),
                             vyrRoot() + ".2.1.21.0 s Operator " + vyrRoot() + ".2.8.1.0 i 9");
    EXPECT_TRUE(has(out, "notWritable")) << out;
    EXPECT_EQ(r.ctl("get sys_contact"), "ok ");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(r.waitExit(0), -1) << "the agent ended";
    EXPECT_EQ(readText(r.root() + "/etc/params.dat"), before);
    EXPECT_TRUE(has(r.peer("snmpget", r.v2c(), vyrRoot() + ".2.5.1.0"), "keepme"));
}

}  // namespace
