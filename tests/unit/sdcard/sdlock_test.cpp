// The card lock against the simulated mounter's real bind mounts, and the
// real mounter's failure path: both in a private mount namespace of this
// test process (root only; skipped otherwise).
#include "../../../src/sim/sd_mounter.h"
#include "fat_image.h"
#include "paramdefs.h"
#include "ptable.h"
#include "sd_fixture.h"
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <atomic>

namespace {

bool privateMounts()
{
    static int done = [] {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
            return 0;
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 1 : 0;
    }();
    return done == 1;
}

// Names in a directory, "." and ".." left out.
std::vector<std::string> names(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

const SdSlot& probeOf(const char* name)
{
    static SdSlot p;
    p.kind = 2;
    std::snprintf(p.device, sizeof p.device, "mmcblk0");
    std::snprintf(p.partition, sizeof p.partition, "p1");
    std::snprintf(p.host, sizeof p.host, "mvsdio");
    std::snprintf(p.name, sizeof p.name, "%s", name);
    return p;
}

class SdCardLock : public SdFixture {
protected:
    void SetUp() override
    {
        if (!privateMounts())
            GTEST_SKIP() << "needs root for a private mount namespace";
        SdFixture::SetUp();
        setSdMounter(&sim);
        root.mkdirs("/sim/sd/card");
        root.mkdirs("/dev");
        root.write("/sim/sd/mode", "rw\n");
        root.write("/dev/mmcblk0p1", "");
    }
    void TearDown() override
    {
        if (SND::slots.mounted)
            SND::unmount();
        SdFixture::TearDown();
    }
    SimSdMounter sim;
};

TEST_F(SdCardLock, SavesNeverLandInTheBareMountPoint)
{
    std::atomic<bool> stop{false};
    std::atomic<int> saves{0}, torn{0};
    auto saver = [&] {
        while (!stop) {
            paramTable().save();
            ++saves;
        }
    };
    auto reader = [&] {
        while (!stop) {
            SdSlotView v = sdSlotView();
            if (v.name[0] && std::strcmp(v.name, "SD FIRST CARD") && std::strcmp(v.name, "SD SECOND CARD"))
                ++torn;
        }
    };
    std::thread a(saver), b(saver), c(reader);
    std::string bare = root.path("/var/slot1");
    int strays = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(SND::attach(probeOf(i % 2 ? "SD FIRST CARD" : "SD SECOND CARD")));
        ASSERT_EQ(sdSlotState(), SD_WRITABLE);
        ASSERT_TRUE(SND::unmount());
        strays += int(names(bare).size());
    }
    stop = true;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(strays, 0);
    EXPECT_EQ(names(bare), std::vector<std::string>{});
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(saves.load(), 0);
    // The card itself got the copies.
    EXPECT_NE(root.read("/sim/sd/card/params.dat").find("sys_name"), std::string::npos);
}

struct SimModeCase {
    const char* name;
    const char* mode;
    int state;
};

class SdCardSimModes : public SdCardLock, public testing::WithParamInterface<SimModeCase> {};

TEST_P(SdCardSimModes, ModeGivesTheState)
{
    root.write("/sim/sd/mode", std::string(GetParam().mode) + "\n");
    SND::attach(probeOf("SD X"));
    EXPECT_EQ(sdSlotState(), GetParam().state);
    // A read-only card takes no file.
    if (GetParam().state == SD_READONLY) {
        EXPECT_NE(fatimg::sh("touch '" + root.path("/var/slot1/x") + "' 2>/dev/null"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SdCardSimModes,
                         testing::Values(SimModeCase{"rw", "rw", SD_WRITABLE}, SimModeCase{"ro", "ro", SD_READONLY},
                                         SimModeCase{"bad", "bad", SD_FAILED}),
                         [](const testing::TestParamInfo<SimModeCase>& i) { return std::string(i.param.name); });

TEST_F(SdCardLock, RealMounterFailsWithoutVfat)
{
    setSdMounter(nullptr);
    ASSERT_TRUE(fatimg::make(root.path("/dev/mmcblk0p1"), 2, "-F 12"));
    ASSERT_TRUE(fatimg::make(root.path("/dev/mmcblk0"), 2, "-F 12"));
    EXPECT_FALSE(SND::attach(probeOf("SD REAL")));
    EXPECT_EQ(sdSlotState(), SD_FAILED);
    EXPECT_EQ(names(root.path("/var/slot1")), std::vector<std::string>{});
}

}  // namespace
