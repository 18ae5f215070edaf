// The boot confirmation's rewrite of the boot-status words. It acts once
// per process, so every case runs in a child of its own.
#include "boot_confirm.h"
#include "fw_fixture.h"

#include <gtest/gtest.h>

using namespace fwtest;

namespace {

constexpr uint32_t kNone = 1;   // the device does not exist
constexpr uint32_t kShort = 2;  // the device holds 2 bytes

bool isWord(uint32_t w)
{
    return w != kNone && w != kShort;
}

struct BootCase {
    const char* name;
    uint32_t w0, w1;          // words before
    int result;
    uint32_t after0, after1;  // words after
    std::vector<std::string> lines;  // printed, in order
};

class BootStatus : public ::testing::TestWithParam<BootCase> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/bootstatus.XXXXXX";
        root = mkdtemp(tmpl);
        mkdir((root + "/dev").c_str(), 0755);
    }
    void TearDown() override { boardtest::removeRoot(root); }
    void put(const std::string& dev, uint32_t w)
    {
        if (w == kShort) {
            ASSERT_TRUE(writeAll(root + dev, "\xA0\xFF"));
        } else if (w != kNone) {
            ASSERT_TRUE(writeAll(root + dev, word(w) + std::string(60, '\x33')));
        }
    }
    std::string root;
};

TEST_P(BootStatus, FirstCallRewritesTheWordsSecondChangesNothing)
{
    const BootCase& c = GetParam();
    put("/dev/mtdblock0", c.w0);
    put("/dev/mtdblock1", c.w1);
    const std::string out = root + "/out.txt";
    int status = boardtest::inChild([&] {
        boardtest::Checks check;
        if (!std::freopen(out.c_str(), "w", stdout))
            return 100;
        setenv("APPLIANCE_ROOT", root.c_str(), 1);
        reloadApplianceRoot();
        check(confirmBoot() == c.result, "result");
        std::fflush(stdout);
        check(!isWord(c.w0) || wordOf(root + "/dev/mtdblock0") == c.after0, "word 0 after the first call");
        check(!isWord(c.w1) || wordOf(root + "/dev/mtdblock1") == c.after1, "word 1 after the first call");
        check(!isWord(c.w0) || readAll(root + "/dev/mtdblock0").substr(4) == std::string(60, '\x33'),
              "the rest of device 0 is untouched");
        // Back to the words of the start: a second call leaves them.
        if (isWord(c.w0))
            writeAll(root + "/dev/mtdblock0", word(c.w0));
        if (isWord(c.w1))
            writeAll(root + "/dev/mtdblock1", word(c.w1));
        check(confirmBoot() == 0, "second result");
        check(!isWord(c.w0) || wordOf(root + "/dev/mtdblock0") == c.w0, "word 0 after the second call");
        check(!isWord(c.w1) || wordOf(root + "/dev/mtdblock1") == c.w1, "word 1 after the second call");
        std::fflush(stdout);
        return check.failed;
    });
    EXPECT_CHILD_PASSES(status);
    std::string printed = readAll(out);
    std::string want;
    for (const std::string& l : c.lines)
        want += l + "\n";
    EXPECT_EQ(printed, want);
}

const char* kOk = "SYSTEM_BOOT_OK";

INSTANTIATE_TEST_SUITE_P(
    Words, BootStatus,
    ::testing::Values(
        BootCase{"FailAndOkAfterAnUpdate", BS_FAIL, BS_OK, 0, BS_OK, BS_BACKUP,
                 {kOk, "/dev/mtdblock0 BS_FAIL->BS_OK", "/dev/mtdblock1 BS_OK->BS_BACKUP"}},
        BootCase{"RunningTheBackup", BS_BACKUP, BS_OK, 0, BS_BACKUP, BS_OK, {kOk}},
        BootCase{"BothOk", BS_OK, BS_OK, 0, BS_OK, BS_BACKUP, {kOk, "/dev/mtdblock1 BS_OK->BS_BACKUP"}},
        BootCase{"AlreadyConfirmed", BS_OK, BS_BACKUP, 0, BS_OK, BS_BACKUP, {kOk}},
        BootCase{"ErasedWord", BS_ERASED, BS_FAIL, 0, BS_ERASED, BS_FAIL,
                 {kOk, "ERROR: BOOT STATUS OF /dev/mtdblock0 = ffffffff not as EXPECTED"}},
        BootCase{"UpdateWord", BS_UPDATE, BS_OK, 0, BS_UPDATE, BS_BACKUP,
                 {kOk, "ERROR: BOOT STATUS OF /dev/mtdblock0 = a0fffff0 not as EXPECTED",
                  "/dev/mtdblock1 BS_OK->BS_BACKUP"}},
        BootCase{"NoBootDevice", kNone, BS_OK, -1, 0, BS_OK, {kOk}},
        BootCase{"NoImageDevice", BS_FAIL, kNone, -1, BS_OK, 0, {kOk, "/dev/mtdblock0 BS_FAIL->BS_OK"}},
        BootCase{"ShortBootDevice", kShort, BS_OK, -1, 0, BS_OK, {kOk}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
