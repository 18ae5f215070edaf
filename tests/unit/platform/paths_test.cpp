/*
 * Tests the path layer driven by APPLIANCE_ROOT. sysPath prefixes every absolute path with the
 * root. kernelOrRootPath prefers the root's copy and falls back to the running kernel's file only
 * under /proc and /sys. simPath places simulator files in the root's sim directory. Each test sets
 * the environment, calls the reload function that rereads it, and clears both afterwards so later
 * tests see no root.
 */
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
    // The path functions only see the root as of the last reload, so clearing the variable must be
    // followed by a reload.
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

// An unset or an empty root leaves the path as it is. A trailing slash on the root is not doubled,
// and relative paths are not prefixed.
INSTANTIATE_TEST_SUITE_P(
    Roots, PathLayer,
    ::testing::Values(PathCase{nullptr, "/etc/params.dat", "/etc/params.dat"},
                      PathCase{"", "/var/alive", "/var/alive"},
                      PathCase{"/tmp/r", "/var/alive", "/tmp/r/var/alive"},
                      PathCase{"/tmp/r/", "/dev/gpio", "/tmp/r/dev/gpio"},
                      PathCase{"/tmp/r", "relative", "relative"},
                      // /proc and /sys are prefixed like any other path: the
                      // board's files there are the root's.
                      PathCase{"/tmp/r", "/proc/product_params", "/tmp/r/proc/product_params"},
                      PathCase{"/tmp/r", "/sys/module/usbcore", "/tmp/r/sys/module/usbcore"},
                      PathCase{nullptr, "/proc/meminfo", "/proc/meminfo"}),
    [](const ::testing::TestParamInfo<PathCase>& i) { return "case" + std::to_string(i.index); });

// A path that may name a kernel file: the root's file when the root holds
// it, else, under /proc and /sys only, the running kernel's.
TEST(PathKernelOrRoot, RootCopyFirstThenTheKernel)
{
    char tmpl[] = "/tmp/pathroot.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string root = tmpl;
    // Creates only the files and directories that the first group of cases expects to find in the
    // root.
    ASSERT_EQ(std::system(("mkdir -p " + root + "/proc/sys/vm " + root + "/sys/module/usbcore && touch " + root +
                           "/proc/product_params " + root + "/proc/sys/vm/dirty_expire_centisecs")
                              .c_str()),
              0);
    const struct {
        const char* path;
        std::string expect;
    } cases[] = {
        {"/proc/product_params", root + "/proc/product_params"},
        {"/proc/sys/vm/dirty_expire_centisecs", root + "/proc/sys/vm/dirty_expire_centisecs"},
        {"/sys/module/usbcore", root + "/sys/module/usbcore"},
        {"/proc", root + "/proc"},
        {"/sys", root + "/sys"},
        // Not in the root: the kernel's own.
        {"/proc/meminfo", "/proc/meminfo"},
        {"/proc/net/dev", "/proc/net/dev"},
        {"/sys/class/net/lo", "/sys/class/net/lo"},
        {"/sys/kernel", "/sys/kernel"},
        // Anything else stays in the root, held or not.
        {"/var/alive", root + "/var/alive"},
        {"/procx/y", root + "/procx/y"},
        {"/system", root + "/system"},
        {"relative", "relative"},
    };
    // The root must exist on disk here, since kernelOrRootPath checks what the root holds.
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    for (const auto& c : cases)
        EXPECT_EQ(kernelOrRootPath(c.path), c.expect) << c.path;
    unsetenv("APPLIANCE_ROOT");
    reloadApplianceRoot();
    // Without a root, the kernel's path comes back as given.
    EXPECT_EQ(kernelOrRootPath("/proc/product_params"), "/proc/product_params");
    EXPECT_EQ(std::system(("rm -rf " + root).c_str()), 0);
}

// simPath joins the root, sim and the name. APPLIANCE_SIM set to 1 turns the simulated board on
// and 0 turns it off, each taking effect at reloadSimBoard.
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
