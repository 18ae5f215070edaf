#include "paths.h"
#include "simboard.h"
#include <gtest/gtest.h>
#include <cstdlib>

namespace {
struct PathCase {
    const char* root;
    const char* path;
    const char* expect;
};

class PathLayer : public ::testing::TestWithParam<PathCase> {
protected:
    void TearDown() override
    {
        unsetenv("APPLIANCE_ROOT");
        reloadApplianceRoot();
    }
};

TEST_P(PathLayer, PrefixesAbsolutePaths)
{
    const PathCase& c = GetParam();
    if (c.root)
        setenv("APPLIANCE_ROOT", c.root, 1);
    else
        unsetenv("APPLIANCE_ROOT");
    reloadApplianceRoot();
    EXPECT_EQ(sysPath(c.path), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Roots, PathLayer,
    ::testing::Values(PathCase{nullptr, "/etc/params.dat", "/etc/params.dat"},
                      PathCase{"", "/var/alive", "/var/alive"},
                      PathCase{"/tmp/r", "/var/alive", "/tmp/r/var/alive"},
                      PathCase{"/tmp/r/", "/dev/gpio", "/tmp/r/dev/gpio"},
                      PathCase{"/tmp/r", "relative", "relative"}),
    [](const ::testing::TestParamInfo<PathCase>& i) { return "case" + std::to_string(i.index); });

TEST(PathSim, SwitchAndStatePath)
{
    setenv("APPLIANCE_ROOT", "/tmp/x", 1);
    reloadApplianceRoot();
    setenv("APPLIANCE_SIM", "1", 1);
    reloadSimBoard();
    EXPECT_TRUE(simBoard());
    EXPECT_EQ(simPath("gpio.state"), "/tmp/x/sim/gpio.state");
    setenv("APPLIANCE_SIM", "0", 1);
    reloadSimBoard();
    EXPECT_FALSE(simBoard());
    unsetenv("APPLIANCE_SIM");
    unsetenv("APPLIANCE_ROOT");
    reloadApplianceRoot();
    reloadSimBoard();
}
}  // namespace
