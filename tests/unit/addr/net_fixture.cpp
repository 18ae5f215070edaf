#include "net_fixture.h"
#include "paramdefs.h"
#include "paths.h"
#include "ptable.h"
#include "product.h"
#include "sim_net.h"
#include "vlan_ops.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every parameter's stored value before the first test: each set-up test
// starts from them, whatever the tests before it in the process set.
class ParamSnapshot : public ::testing::Environment {
public:
    void SetUp() override
    {
        int count = 0;
        Param* const* items = paramTable().items(&count);
        values_.clear();
        for (int i = 0; i < count; ++i)
            values_.emplace_back(items[i], items[i]->stored());
    }
    void restore()
    {
        for (auto& [p, v] : values_) {
            if (p->stored() != v) {
                EXPECT_TRUE(p->set(v.c_str(), -1) || p->stored() == v) << p->name << " " << v;
            }
        }
    }

private:
    std::vector<std::pair<Param*, std::string>> values_;
};
ParamSnapshot* const g_params =
    static_cast<ParamSnapshot*>(::testing::AddGlobalTestEnvironment(new ParamSnapshot));

}  // namespace

void NetSetupTest::SetUp()
{
    NetnsTest::SetUp();
    if (HasFatalFailure())
        return;
    g_params->restore();
    for (const char* c : {"all", "default", "eth0"})
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + c + "/accept_dad") << "0";
    ASSERT_EQ(sh("ip netns exec " + peer_ + " sh -c 'for c in all default peer0; do echo 0 > "
                 "/proc/sys/net/ipv6/conf/$c/accept_dad; done'"),
              0);
    setVlanOps(&simVlanOps());
    setPhyAccess(nullptr);
    ifc.name = "eth0";
    ASSERT_TRUE(ifc.openSocket());
}

void NetSetupTest::TearDown()
{
    setVlanOps(nullptr);
    setPhyAccess(nullptr);
    if (!root_.empty()) {
        std::system(("rm -rf '" + root_ + "'").c_str());
        unsetenv("APPLIANCE_ROOT");
        reloadApplianceRoot();
        readProductParams();
        root_.clear();
    }
    NetnsTest::TearDown();
}

void NetSetupTest::useProduct(const std::string& model)
{
    if (root_.empty()) {
        char tmpl[] = "/tmp/netsetup.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("APPLIANCE_ROOT", root_.c_str(), 1);
        reloadApplianceRoot();
    }
    std::ifstream in(std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/product/" + model);
    ASSERT_TRUE(in.good()) << model;
    rootFile("/proc/product_params", std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(readProductParams());
}

void NetSetupTest::rootFile(const std::string& path, const std::string& text)
{
    const std::string full = root_ + path;
    std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    std::ofstream(full) << text;
}

std::string NetSetupTest::firstLine(const std::string& path)
{
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

std::string NetSetupTest::captureStdout(const std::function<void()>& fn)
{
    std::fflush(stdout);
    char path[] = "/tmp/netsetup-out.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    unlink(path);
    return text;
}
