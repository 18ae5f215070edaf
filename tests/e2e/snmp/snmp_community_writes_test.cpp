// Secrets and access settings over the community: net-snmp's snmpset with
// the default community is refused for each of them and nothing changes;
// the same objects are written over SNMPv3 with the administrator's
// password. Every other object stays writable over the community.
#include "snmp_support.h"

#include <gtest/gtest.h>

#include <string>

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

class SnmpSecretsV2cReadOnly : public ::testing::Test {
protected:
    void SetUp() override
    {
        Options o;
        // The administrator as SNMPv3 user with authentication (MD5, no
        // privacy), and port 1 with key control, so that every guarded
        // object has a value to keep.
        o.params = {{"admin_pwd", kAdminPwd}, {"dsv_accctrl_1", "key"}, {"protection_test", "off"}};
        ASSERT_TRUE(r.start(o)) << r.error();
    }
    std::string v3(const std::string& user = "Admin", const std::string& pwd = kAdminPwd) const
    {
        return "-v3 -u " + user + " -l authNoPriv -a MD5 -A '" + pwd + "'";
    }
    std::string file() { return readText(r.root() + "/etc/params.dat"); }
    SnmpAgentRun r;
};

TEST_F(SnmpSecretsV2cReadOnly, CommunityWritesNoSecretNorAccessSetting)
{
    const std::string before = file();
    for (const GuardedCase& c : kGuarded) {
        SCOPED_TRACE(c.key);
        const std::string was = r.ctl(std::string("get ") + c.key);
        const std::string varbind = vyrRoot() + c.oid + " " + c.type + " " + c.value;
        std::string out = r.peer("snmpset", r.v2c(), varbind);
        EXPECT_TRUE(has(out, "notWritable")) << out;
        // SNMPv1 has no notWritable: the library answers noSuchName.
        out = r.peer("snmpset", "-v1 -c '" + std::string(APPLIANCE_SNMP_COMMUNITY) + "'", varbind);
        EXPECT_TRUE(has(out, "noSuchName")) << out;
        EXPECT_EQ(r.ctl(std::string("get ") + c.key), was);
    }
    EXPECT_EQ(file(), before);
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
    struct V3Case {
        const char* key;
        const char* oid;
        const char* type;
        const char* value;
        const char* stored;
    };
    const V3Case cases[] = {
        {"smtp_pwd", ".2.25.8.14.0", "s", "mailpass", "mailpass"},
        {"snmpv1_ronly", ".2.7.22.0", "i", "1", "on"},
        {"ip_filter_on_1", ".2.40.11.1.2.1.0", "i", "1", "on"},
        {"dsv_pkkey_1", ".2.50.2.1.6.1.0", "s", "portkey1", "portkey1"},
        // Last: the agent's user keeps the old password until a reload.
        {"admin_pwd", ".2.41.12.0", "s", "NewPass99", "NewPass99"},
    };
    for (const V3Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string out = r.peer("snmpset", v3(), vyrRoot() + c.oid + " " + c.type + " " + c.value);
        EXPECT_FALSE(has(out, "Error")) << out;
        EXPECT_FALSE(has(out, "Timeout")) << out;
        EXPECT_EQ(r.ctl(std::string("get ") + c.key), std::string("ok ") + c.stored);
        EXPECT_TRUE(has(file(), std::string(c.key) + " = " + c.stored)) << file();
    }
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
    std::string out = r.peer("snmpset", "-v3 -u User -l authNoPriv -a MD5 -A 'UserPass1'",
                             vyrRoot() + ".2.41.2.0 s Owned1234");
    EXPECT_TRUE(has(out, "noAccess") || has(out, "authorizationError")) << out;
    EXPECT_EQ(r.ctl("get any_pwd"), "ok UserPass1");
}

}  // namespace
