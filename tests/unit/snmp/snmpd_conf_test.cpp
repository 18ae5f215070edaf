// The agent's configuration file against golden files.
//
// Golden files live in tests/fixtures/snmp/<case>.conf; "@ENTERPRISE@" and
// "@VERSION@" stand for the build's enterprise number and version words.
// SNMP_UPDATE_GOLDEN=1 rewrites them from the writer's output.
#include "build_settings.h"
#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include "snmp_agent.h"
#include "version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Settings = std::vector<std::pair<const char*, const char*>>;

struct ConfCase {
    const char* name;
    Settings settings;
    int flag;          // traps-configured flag after the write
    int trapsOut[2];
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string versionText()
{
    const uint32_t sv = NqzpSystemParams::sys_version;
    char buf[64];
    std::snprintf(buf, sizeof buf, "FW %u, SW %u.%u.%u", unsigned(NqzpSystemParams::linux_version), sv >> 24,
                  (sv >> 16) & 0xff, sv & 0xffff);
    return buf;
}

class SnmpConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&product_params, 0, sizeof product_params);
        std::snprintf(product_params.product_name, sizeof product_params.product_name, "Test Server 4");
        std::snprintf(product_params.default_name, sizeof product_params.default_name, "DS-TEST");
        const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
        std::memcpy(product_params.ethaddr0, mac, 6);
        product_params.hw_project = 287;
        product_params.hw_major = 2;
        product_params.hw_minor = 1;
        product_params.year = 2024;
        product_params.month = 7;
        product_params.serial_no = 42;
        _snmpp = 161;
        table_ = buildParamTable();
        char tmpl[] = "/tmp/snmpconfXXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/snmpd.conf";
        TrapsOut[0] = 5;
        TrapsOut[1] = 5;
    }
    void TearDown() override
    {
        table_->clear();
        delete table_;
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void apply(const Settings& s)
    {
        for (const auto& kv : s) {
            Param* p = table_->ref(kv.first);
            ASSERT_NE(p, nullptr) << kv.first;
            ASSERT_NE(p->setFromString(kv.second), 0) << kv.first << " = " << kv.second;
        }
        table_->commit();
    }
    PTable* table_ = nullptr;
    std::string dir_, path_;
};

const ConfCase kCases[] = {
    // Defaults: SNMPv1 and v3 on, IPv6 on, accounts without passwords are
    // left out, no trap target.
    {"defaults", {}, 0, {-1, -1}},
    // Both accounts with privacy (an empty pass phrase takes the password),
    // read-only community without IPv6, a v1 and a v3 trap target.
    {"full",
     {{"ipv6", "off"},
      {"snmpv1_ronly", "on"},
      {"admin_pwd", "adminpass1"},
      {"admin_cipher", "aes"},
      {"admin_passphrase", "privpass12"},
      {"any_pwd", "userpass1"},
      {"any_hash", "sha"},
      {"any_cipher", "des"},
      {"trapto_1", "198.18.0.1"},
      {"trapversion_1", "v1"},
      {"trapto_2", "198.18.0.3"},
      {"trapversion_2", "v3"},
      {"sys_name", "printroom"},
      {"sys_contact", "ops desk"},
      {"sys_descr", "second floor"}},
     1,
     {0, 0}},
    // No administrator rights: no administrator lines; both v3 trap lines
    // use authNoPriv with the administrator's name and hash.
    {"admin_no_rights",
     {{"admin_rights", "---"},
      {"admin_pwd", "adminpass1"},
      {"admin_cipher", "des"},
      {"any_pwd", "userpass1"},
      {"trapto_1", "198.18.0.1"},
      {"trapversion_1", "v3"},
      {"trapto_2", "198.18.0.3"},
      {"trapversion_2", "v3"}},
     1,
     {0, 0}},
    // An administrator with a password and no cipher: authentication
    // without privacy, for the account and both v3 trap lines.
    {"auth_traps",
     {{"admin_pwd", "adminpass1"},
      {"admin_hash", "sha"},
      {"trapto_1", "198.18.0.1"},
      {"trapversion_1", "v3"},
      {"trapto_2", "198.18.0.3"},
      {"trapversion_2", "v3"}},
     1,
     {0, 0}},
    // An administrator without a password: no account, and its v3 trap
    // target sends without authentication.
    {"v3_trap_no_password", {{"trapto_1", "198.18.0.1"}, {"trapversion_1", "v3"}}, 1, {0, -1}},
    // Blanks, quotes and backslashes are quoted; a trapsink community with a
    // blank drops that line and leaves its target unconfigured; a target
    // with version "---" writes nothing and still counts.
    {"quoting",
     {{"admin_name", "Ad min"},
      {"admin_pwd", "pa'ss\\word"},
      {"admin_cipher", "aes"},
      {"admin_passphrase", "it's \"quoted\""},
      {"any_name", "o'brien"},
      {"any_pwd", "plain-pass"},
      {"snmpv1_community", "pub lic"},
      {"trapcommu_1", "has blank"},
      {"trapto_1", "198.18.0.1"},
      {"trapversion_1", "v1"},
      {"trapto_2", "198.18.0.3"},
      {"trapversion_2", "---"},
      {"trapcommu_2", "x'y\\z"}},
     1,
     {-1, 0}},
    // A double quote in an account name cannot be carried by the access
    // line: the account is left out.
    {"name_with_quote", {{"any_name", "us\"er"}, {"any_pwd", "plain-pass"}}, 0, {-1, -1}},
    // Both versions off: listening address and system lines only.
    {"agent_off", {{"snmpv1", "off"}, {"snmpv3", "off"}, {"ipv6", "off"}}, 0, {-1, -1}},
    // An empty trap address leaves the target unconfigured.
    {"trap_no_address", {{"trapversion_1", "v1"}, {"trapcommu_2", ""}, {"trapto_2", "198.18.0.3"}}, 0, {-1, -1}},
};

TEST_F(SnmpConf, GoldenFiles)
{
    for (const ConfCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        apply(c.settings);
        uint8_t flag = 0;
        ASSERT_EQ(writeSnmpdConf(&flag, *table_, path_.c_str()), 1);
        std::string got = readFile(path_);
        std::string golden = std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/snmp/" + c.name + ".conf";
        const char* update = std::getenv("SNMP_UPDATE_GOLDEN");
        if (update && *update == '1') {
            std::string out = replaceAll(got, versionText(), "@VERSION@");
            out = replaceAll(out, "1.3.6.1.4.1." + std::to_string(APPLIANCE_SNMP_ENTERPRISE) + ".",
                             "1.3.6.1.4.1.@ENTERPRISE@.");
            std::ofstream(golden, std::ios::binary) << out;
        }
        std::string want = replaceAll(readFile(golden), "@VERSION@", versionText());
        want = replaceAll(want, "@ENTERPRISE@", std::to_string(APPLIANCE_SNMP_ENTERPRISE));
        EXPECT_EQ(got, want);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(TrapsOut[0].load(), c.trapsOut[0]);
        EXPECT_EQ(TrapsOut[1].load(), c.trapsOut[1]);
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// The flag is only ever set: a caller's 1 stays when nothing is configured.
TEST_F(SnmpConf, FlagIsNeverCleared)
{
    uint8_t flag = 1;
    ASSERT_EQ(writeSnmpdConf(&flag, *table_, path_.c_str()), 1);
    EXPECT_EQ(flag, 1);
}

// An existing file readable by others is made private and replaced.
TEST_F(SnmpConf, ExistingFileBecomesPrivate)
{
    std::ofstream(path_) << "old content that is longer than the new file will be, surely, by a lot\n";
    chmod(path_.c_str(), 0644);
    uint8_t flag = 0;
    ASSERT_EQ(writeSnmpdConf(&flag, *table_, path_.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(path_).find("old content"), std::string::npos);
}

// A path that cannot be opened: 0, no file, and the flag and TrapsOut keep
// their values.
TEST_F(SnmpConf, UnopenablePathChangesNothing)
{
    apply({{"trapto_1", "198.18.0.1"}, {"trapversion_1", "v1"}});
    std::string bad = dir_ + "/missing/snmpd.conf";
    uint8_t flag = 0;
    EXPECT_EQ(writeSnmpdConf(&flag, *table_, bad.c_str()), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(TrapsOut[0].load(), 5);
    EXPECT_EQ(TrapsOut[1].load(), 5);
    EXPECT_NE(access(bad.c_str(), F_OK), 0);
}

}  // namespace
