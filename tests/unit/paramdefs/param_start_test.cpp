#include "paramdefs.h"
#include "param_access.h"
#include "product_features.h"
#include "table_fixture.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <map>
#include <sstream>
#include <thread>

namespace {

// Key -> value of a written parameter file.
std::map<std::string, std::string> fileValues(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find(" = ");
        size_t k = line.find_first_not_of(' ');
        if (eq == std::string::npos || k >= eq)
            continue;
        out[line.substr(k, eq - k)] = line.substr(eq + 3);
    }
    return out;
}

int linesWith(const std::vector<std::string>& lines, const std::string& part)
{
    int n = 0;
    for (const std::string& l : lines)
        n += l.find(part) != std::string::npos;
    return n;
}

TEST(ParamDefsStart, LoadApplyCommitSave)
{
    ProductParams product = productOf("295");
    TempRoot root;
    root.write("etc/params.dat",
               " monitoring = on\n"
               " moniflags = 5\n"
               " dsv_port = 9300\n"
               " admin_pwd = secret123\n"
               " wifi_mode = infra\n"
               " netcon = on\n"
               " crashes = 3\n"
               " button_cnt = 7\n"
               " usb_owner_1 = alice\n"
               " dsvPortNumber = 9\n"
               " sw_features = 1\n"
               " security = 9\n");
    FreshTable t;
    int bits = loadParameters(*t, product);
    EXPECT_EQ(bits & (PT_CHANGED | PT_SAVE), PT_CHANGED | PT_SAVE);

    // The values as read are nobody's change: no "was changed" line.
    const std::vector<std::string>& log = t.effects.lines;
    for (const char* key :
         {"monitoring", "moniflags", "dsv_port", "crashes", "dsvPortNumber", "admin_pwd",
          "wifi_mode", "netcon", "button_cnt", "usb_owner_1", "sw_features", "security"})
        EXPECT_EQ(linesWith(log, key), 0) << key;
    // A value the definitions refuse is skipped.
    EXPECT_EQ(t.get("security")->stored(), "4");

    // The identity wins over stored values.
    EXPECT_EQ(t.get("dsvPortNumber")->stored(), "20");
    EXPECT_EQ(t.get("sw_features")->stored(), std::to_string(featuresOfProduct(295)));
    // Hidden by the model: keeps the file's value for its owner.
    EXPECT_EQ(t.get("wifi_mode")->stored(), "infra");
    EXPECT_EQ(t->find(pk::wifi_mode), nullptr);
    // Volatile values are applied all the same.
    EXPECT_EQ(t.get("button_cnt")->stored(), "7");
    EXPECT_EQ(t.get("usb_owner_1")->stored(), "alice");

    auto saved = fileValues(root.read("etc/params.dat"));
    EXPECT_EQ(saved["dsv_port"], "9300");
    EXPECT_EQ(saved["crashes"], "3");
    EXPECT_EQ(saved["dsvPortNumber"], "20");
    EXPECT_EQ(saved["admin_pwd"], "secret123");
    EXPECT_EQ(saved["moniflags"], "5");
    for (const char* key : {"wifi_mode", "netcon", "button_cnt", "usb_owner_1", "sw_features", "relay_on"})
        EXPECT_EQ(saved.count(key), 0u) << key;
    EXPECT_EQ(int(saved.size()), t->countVisible(PF_VOLATILE));
}

TEST(ParamDefsStart, NoFileWritesTheVisibleDefaults)
{
    ProductParams product = productOf("306");
    TempRoot root;
    FreshTable t;
    // dsvPortNumber moves from 5 to 4: a savable change.
    EXPECT_NE(loadParameters(*t, product) & PT_SAVE, 0);
    auto saved = fileValues(root.read("etc/params.dat"));
    EXPECT_EQ(int(saved.size()), t->countVisible(PF_VOLATILE));
    EXPECT_EQ(saved["ntp_server"], t.get("ntp_server")->stored());
    EXPECT_EQ(saved.count("monitoring"), 0u);
}

TEST(ParamDefsStart, AdjustRunsBeforeTheCommit)
{
    ProductParams product = productOf("295");
    TempRoot root;
    root.write("etc/params.dat", " monitoring = on\n moniflags = 4\n life = 41\n");
    FreshTable t;
    loadParameters(*t, product, [](PTable& table) {
        Param* life = table.ref(pk::life);
        life->setFromString(std::to_string(std::atoi(life->stored().c_str()) + 1).c_str());
    });
    EXPECT_FALSE(t.get("life")->isChanged());
    EXPECT_EQ(fileValues(root.read("etc/params.dat"))["life"], "42");
    // What the start-up changes itself is logged; the values as read are not.
    EXPECT_EQ(linesWith(t.effects.lines, "life was changed"), 1);
    EXPECT_EQ(linesWith(t.effects.lines, "monitoring"), 0);
}

TEST(ParamDefsFile, SaveLoadSaveGivesTheSameBytes)
{
    ProductParams product = productOf("295");
    TempRoot root;
    std::string first;
    {
        FreshTable t;
        applyProduct(*t, product);
        const char* values[][2] = {
            {"trapcommu_1", ""},         {"sys_descr", "Lab rack 3 = top shelf"},
            {"dsv_dscr_20", "Scanner, 2nd floor"}, {"ip_addr", "198.18.0.7"},
            {"ipv6_addr", "2001:db8::7"}, {"ipvlan_addr_3", "198.18.4.0"},
            {"hw_filter_2", "02:00:5e:10:00:01"}, {"ip_filter_5", "198.18.0.0/15"},
            {"ntp_tzone", "CST"},         {"language", "de"},
            {"moniflags", "-7"},          {"dsv_pkalive_7", "_M_W_F_:8:0:17:30:1:1"},
            {"smtp_pwd", "p@ss word"},    {"disp_def", "A1"},
            {"dsv_ppwr_4", "fail"},       {"ntp_server", "198.18.0.1"}};
        for (auto& v : values)
            ASSERT_NE(t->find(v[0])->setFromString(v[1]), 0) << v[0];
        ASSERT_EQ(t->save(), 0);
        first = root.read("etc/params.dat");
    }
    FreshTable t;
    applyProduct(*t, product);
    EXPECT_EQ(t->load(), 1);
    root.write("etc/params.dat", "");
    ASSERT_EQ(t->save(), 0);
    EXPECT_EQ(root.read("etc/params.dat"), first);
    EXPECT_NE(first.find("Lab rack 3 = top shelf"), std::string::npos);
}

TEST(ParamDefsGlobal, SeamReachesTheTable)
{
    PTable& t = paramTable();
    int count = 0;
    t.items(&count);
    EXPECT_EQ(count, 1053);
    EXPECT_EQ(&t, &paramTable());
    EXPECT_TRUE(paramExists(pk::dsv_accctrl_, 3));
    EXPECT_TRUE(paramSet(pk::dsv_port, "9301"));
    EXPECT_EQ(paramInt(pk::dsv_port), 9301);
    EXPECT_FALSE(paramSet(pk::dsv_port, "0"));
    EXPECT_EQ(paramText(pk::ntp_tzone), "CET/CEST (EU)");
    EXPECT_TRUE(paramOn(pk::ipv6));
    EXPECT_FALSE(paramExists("no_such_key"));
    t.ref(pk::dsv_port)->setFromString("9200");
    t.ref(pk::dsv_port)->setChanged(false);
}

TEST(ParamDefsGlobal, FirstUseFromManyThreads)
{
    // Each ctest entry is a process of its own: this is the first use here.
    std::vector<std::thread> threads;
    std::vector<int> counts(8, 0);
    std::vector<PTable*> tables(8, nullptr);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            tables[i] = &paramTable();
            tables[i]->items(&counts[i]);
            paramExists(pk::dsv_port);
        });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(tables[i], tables[0]);
        EXPECT_EQ(counts[i], 1053);
    }
}

}  // namespace

namespace {

// An account name is never empty, whichever path writes it: the parameter
// file at the start or uploaded (both through the reader), a form or a
// command mail (setFromString), SNMP of any version (setBySnmp). An empty
// name would leave the account without a login name, or rename the
// owner's away.
TEST(ParamDefsAccountNames, EmptyNameRefusedOnEveryPath)
{
    const struct {
        const ParamKey<PCharP>& key;
        const char* dflt;
    } names[] = {{pk::admin_name, "Admin"}, {pk::any_name, "User"}, {pk::usbMg_name, "USB Manager"}};
    ProductParams product = productOf("295");
    TempRoot root;
    std::string file;
    for (const auto& n : names)
        file += std::string(" ") + n.key.key + " = \n";
    file += " sys_contact = Hall 3\n";
    root.write("etc/params.dat", file);
    FreshTable t;
    applyProduct(*t, product);
    t->load();
    EXPECT_EQ(t->find(pk::sys_contact)->stored(), "Hall 3");
    for (const auto& n : names) {
        SCOPED_TRACE(n.key.key);
        Param* p = t->find(n.key);
        EXPECT_EQ(p->stored(), n.dflt) << "start-up file";
        EXPECT_EQ(p->setFromString(""), 0);
        EXPECT_EQ(paramRefusal(p, "").why, Refusal::Length);
        EXPECT_EQ(paramRefusal(p, "").min, 1);
        EXPECT_EQ(p->setBySnmp(psnmp::kReserve1, "", psnmp::kOctetStr, 0), psnmp::kWrongLength);
        EXPECT_EQ(p->stored(), n.dflt);
        // A name of one character is a name.
        EXPECT_NE(p->setFromString("A"), 0);
    }
}

}  // namespace

// What the box writes into its own parameter file, handed back to it as an
// upload (a restored backup), loads without one refused line: its empty
// filter rows, empty texts and list keys are values it takes, on every
// model.
class RestoreOwnBackupClean : public ::testing::TestWithParam<const char*> {};

TEST_P(RestoreOwnBackupClean, NoLineRefused)
{
    const ProductParams product = productOf(GetParam());
    TempRoot root;
    FreshTable t;
    applyProduct(*t, product);
    ASSERT_EQ(t->save(), 0);
    const std::string written = root.read("etc/params.dat");
    ASSERT_NE(written.find("ip_filter_2 = \n"), std::string::npos) << written.substr(0, 400);
    root.write("tmp/upload", written);
    int fd = open((root.path() + "/tmp/upload").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ParamReadReport report;
    EXPECT_EQ(t->loadFd(&fd, &report), 1);
    EXPECT_FALSE(report.refusedWhole);
    for (const ParamReadReport::Refused& r : report.refused)
        ADD_FAILURE() << "refused: " << r.key;
}

INSTANTIATE_TEST_SUITE_P(Models, RestoreOwnBackupClean, ::testing::Values("295", "287", "306", "283"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string("model_") + i.param;
                         });
