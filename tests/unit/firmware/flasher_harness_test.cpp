// A whole update in the test-only harness: written image and restart,
// progress of a large image, a device that runs full.
#include "../platform/board_fixture.h"
#include "fw_fixture.h"
#include "netns_harness.h"
#include "version.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

using namespace fwtest;

namespace {

class FlasherHarness : public ::testing::Test {
protected:
    void SetUp() override
    {
        // On tmpfs: the image is written with a synchronous write per chunk.
        char tmpl[] = "/dev/shm/flasherharness.XXXXXX";
        root = mkdtemp(tmpl);
        for (const char* d : {"/proc", "/etc", "/dev", "/sim", "/var", "/tmp"})
            mkdir((root + d).c_str(), 0755);
        ASSERT_TRUE(writeAll(root + "/proc/product_params", readAll(boardtest::fixtureDir() + "/product/295")));
        ASSERT_TRUE(net.up());
    }
    void TearDown() override
    {
        net.down();
        boardtest::removeRoot(root);
    }
    // Runs argv in the appliance namespace; its exit code (-1 on a
    // time-out or a signal) and its output in out.
    int run(const std::vector<std::string>& argv, std::string* out)
    {
        const std::string log = root + "/harness.out";
        pid_t pid = net.start(argv, {"APPLIANCE_ROOT=" + root, "APPLIANCE_SIM=1"}, log);
        if (pid < 0)
            return -1;
        int status = waitForExit(pid, 120000);
        *out = readAll(log);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::vector<int> values(const std::string& out, const std::string& key)
    {
        std::vector<int> v;
        size_t at = out.find(key + ":");
        if (at == std::string::npos)
            return v;
        std::istringstream line(out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1));
        int x;
        while (line >> x)
            v.push_back(x);
        return v;
    }

    std::string root;
    NetnsHarness net;
};

// The states seen (a fast one may be missed) in the order of a good update.
bool statesInOrder(std::vector<int> seen)
{
    if (!seen.empty() && seen.front() == kUpdPrenatal)
        seen.erase(seen.begin());
    const int order[] = {kUpdAlive, kUpdVerifying, kUpdWorking, kUpdRestart, kUpdWaitRestart, kUpdRestart};
    size_t i = 0;
    for (int s : seen) {
        while (i < 6 && order[i] != s)
            ++i;
        if (i == 6)
            return false;
        ++i;
    }
    return !seen.empty() && seen.back() == kUpdRestart;
}

TEST_F(FlasherHarness, GoodFileIsWrittenBehindTheUpdateWordAndRestarts)
{
    const std::string file = root + "/u.bin";
    ASSERT_TRUE(makeUpdate(file, {"--type", "RTFS", "--version", "20.1.17", "--compat", "295:1.0", "--payload-size",
                                  "4194304"}));
    std::string out;
    EXPECT_EQ(run({FLASHER_HARNESS, file, "u.bin"}, &out), 2) << out;
    EXPECT_TRUE(statesInOrder(values(out, "states"))) << out;
    EXPECT_NE(out.find("result state=6 error=0 done=100\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("info: Version: ") + NqzpSystemParams::sys_version_str + "  &#10143; u.bin\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("NQZP_TYPE_INITRAMFS written to :/dev/mtdblock1 size:4194432 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("NQZP_TYPE_INITRAMFS write BootStatus /dev/mtdblock1 = BS_UPDATE \n"), std::string::npos)
        << out;
    const std::string dev = readAll(root + "/dev/mtdblock1");
    EXPECT_EQ(dev.substr(0, 4), word(BS_UPDATE));
    EXPECT_TRUE(dev.substr(4) == readAll(file)) << "the device holds the file behind the word";
}

// 30 MiB: a percentage computed in 32 bits would overflow on the way.
TEST_F(FlasherHarness, ProgressOfALargeImageRisesToHundred)
{
    const std::string file = root + "/big.bin";
    ASSERT_TRUE(makeUpdate(file, {"--compat", "295:1.0", "--payload-size", "31457280", "--pattern", "zero"}));
    std::string out;
    EXPECT_EQ(run({FLASHER_HARNESS, file}, &out), 2) << out;
    std::vector<int> done = values(out, "done");
    ASSERT_GE(done.size(), 3u) << out;
    EXPECT_EQ(done.front(), 0);
    EXPECT_EQ(done.back(), 100);
    for (size_t i = 1; i < done.size(); ++i)
        EXPECT_GT(done[i], done[i - 1]) << out;
    for (int d : done)
        EXPECT_GE(d, 0);
}

// "/dev/mtdblock1" on a 64 KiB tmpfs of the harness's own mount namespace:
// the image write runs out of space in the middle.
TEST_F(FlasherHarness, WriteFailureIsReportedAndNeverRestarts)
{
    const std::string file = root + "/u.bin";
    ASSERT_TRUE(makeUpdate(file, {"--compat", "295:1.0", "--payload-size", "1048576"}));
    const std::string script = "mount -t tmpfs -o size=64k tmpfs " + root + "/dev || exit 99; " +
                               FLASHER_HARNESS + " " + file + " u.bin; rc=$?; head -c 4 " + root +
                               "/dev/mtdblock1 > " + root + "/word.bin; exit $rc";
    std::string out;
    EXPECT_EQ(run({"sh", "-c", script}, &out), 0) << out;
    EXPECT_NE(out.find("result state=1 error=5 done="), std::string::npos) << out;
    std::vector<int> done = values(out, "done");
    ASSERT_FALSE(done.empty());
    EXPECT_LT(done.back(), 100);
    EXPECT_EQ(out.find("NQZP_TYPE_INITRAMFS written"), std::string::npos) << out;
    EXPECT_EQ(readAll(root + "/word.bin"), word(BS_ERASED));
    EXPECT_EQ(access((root + "/dev/mtdblock1").c_str(), F_OK), -1) << "the device was on the harness's tmpfs";
}

TEST_F(FlasherHarness, RefusesTheHostNamespace)
{
    std::string cmd = std::string("APPLIANCE_ROOT=") + root + " APPLIANCE_SIM=1 " + FLASHER_HARNESS + " " + root +
                      "/none.bin 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(std::string(buf, n).find("refusing to run in the host's network namespace"), std::string::npos);
}

}  // namespace
