// The SD card task and its slot: card states and their reports, probing,
// the label device, unmounting and the task's own rules.
#include "fat_image.h"
#include "notify.h"
#include "sd_fixture.h"
#include <sys/mount.h>

namespace {

// Fixture for tests that drive the whole SD card task; it adds nothing to SdFixture.
class SdCardTask : public SdFixture {};

// Partition node that the task tries first. The mount-order test expects it before the whole
// device /dev/mmcblk0, and the label test builds a FAT image at both.
constexpr const char* kPart = "/dev/mmcblk0p1";

// One inserted-card scenario: mount results to script, whether reports have a display, and the
// state, event codes, relay codes and display texts expected, plus whether the slot gets the
// copied files.
struct StateCase {
    const char* name;
    // The unusable case lists two failures in each vector because the task tries read-write, then
    // read-only, on the partition and again on the whole device.
    std::vector<int> rw, ro;  // scripted mount results
    bool display;
    int state;
    std::vector<uint32_t> events;
    std::vector<uint32_t> relays;
    std::vector<std::string> shown;
    // True when /etc/params.dat and the 802.1x certificate written before the scan turn up under
    // /var/slot1, which only the writable cases expect.
    bool copied;
};

class SdSlotStates : public SdFixture, public testing::WithParamInterface<StateCase> {};

TEST_P(SdSlotStates, InsertedCardIsReported)
{
    const StateCase& c = GetParam();
    // Scripted results are set before the task starts, so the first scan already mounts against
    // them.
    mounter.rwResults.assign(c.rw.begin(), c.rw.end());
    mounter.roResults.assign(c.ro.begin(), c.ro.end());
    reports.withDisplay = c.display;
    root.write("/etc/params.dat", "sys_name = X\n");
    root.write("/etc/certs/802.1x/0a1b2c3d.0", "CA");
    insert();
    startTask();
    EXPECT_EQ(sdSlotState(), c.state);
    EXPECT_EQ(reports.eventCodes(), c.events);
    EXPECT_EQ(reports.relays, c.relays);
    EXPECT_EQ(reports.shown, c.shown);
    EXPECT_EQ(root.read("/var/slot1/params.dat") == "sys_name = X\n", c.copied);
    EXPECT_EQ(root.read("/var/slot1/802.1x/0a1b2c3d.0") == "CA", c.copied);
    // The last event carries the host name and the slot name, which is "SD " followed by the
    // card's name text.
    if (!reports.events.empty()) {
        EXPECT_EQ(reports.events.back().host, "mvsdio");
        EXPECT_EQ(reports.events.back().name, "SD SD32G");
    }
    // A rescan of the same card reports nothing new.
    reports.clear();
    // Nothing can be waited for when nothing should happen, so a fixed 100 ms pause gives the task
    // time to rescan before the check that no events arrived.
    rescan();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(reports.eventCodes().empty());
}

// Display texts for a writable card, where all three are "out". A fault blinks one of them: E2 for
// an unusable card, E3 for write protection and E4 for a pulled card.
const std::vector<std::string> kAllOut{"E2 out", "E3 out", "E4 out"};

INSTANTIATE_TEST_SUITE_P(
    Cards, SdSlotStates,
    testing::Values(
        StateCase{"writable", {0}, {}, true, SD_WRITABLE, {evSdIn}, {RELAY_SD_IN}, kAllOut, true},
        StateCase{"write_protected",
                  {-EROFS},
                  {0},
                  true,
                  SD_READONLY,
                  {evSdWriteProtected},
                  {RELAY_SD_ERR},
                  {"E2 out", "E3 blink", "E4 out"},
                  false},
        // Partition, then whole device; reported once.
        StateCase{"unusable",
                  {-EINVAL, -EINVAL},
                  {-EINVAL, -EINVAL},
                  true,
                  SD_FAILED,
                  {evSdUnusable},
                  {RELAY_SD_ERR},
                  {"E2 blink", "E3 out", "E4 out"},
                  false},
        StateCase{"no_display", {0}, {}, false, SD_WRITABLE, {evSdIn}, {RELAY_SD_IN}, {}, true}),
    [](const testing::TestParamInfo<StateCase>& i) { return std::string(i.param.name); });

// Every mount attempt fails with EINVAL. Calls are filtered by the "mount" prefix (rfind at 0),
// which drops the forced unmounts, so the rw/ro pair must come first for the partition and then
// for the whole device.
TEST_F(SdCardTask, UnusableCardTriesPartitionThenWholeDevice)
{
    mounter.rwDefault = mounter.roDefault = -EINVAL;
    insert();
    startTask();
    std::string target = root.path("/var/slot1");
    std::vector<std::string> mounts;
    for (const std::string& c : mounter.calls())
        if (c.rfind("mount", 0) == 0)
            mounts.push_back(c);
    EXPECT_EQ(mounts, (std::vector<std::string>{"mount-rw " + root.path(kPart) + " " + target,
                                                "mount-ro " + root.path(kPart) + " " + target,
                                                "mount-rw " + root.path("/dev/mmcblk0") + " " + target,
                                                "mount-ro " + root.path("/dev/mmcblk0") + " " + target}));
}

// Without insert() the first scan finds no card, so the task must neither report nor try any
// mount.
TEST_F(SdCardTask, NoCardMeansNoEventAndAnIdleTask)
{
    startTask();
    EXPECT_EQ(sdSlotState(), SD_REMOVED);
    EXPECT_TRUE(reports.eventCodes().empty());
    EXPECT_EQ(mounter.count("mount"), 0u);
}

// Removal is handled on the task's thread, so the test waits for the slot view's kind to drop to
// 0. It then checks the single out event, the E4 blink, a forced unmount of /var/slot1 as the last
// call, and an emptied name.
TEST_F(SdCardTask, PulledCardIsUnmountedAndReported)
{
    insert();
    startTask();
    ASSERT_EQ(sdSlotState(), SD_WRITABLE);
    reports.clear();
    pull();
    rescan();
    ASSERT_TRUE(until([] { return sdSlotView().kind == 0; }));
    EXPECT_EQ(reports.eventCodes(), std::vector<uint32_t>{evSdOut});
    EXPECT_EQ(reports.relays, std::vector<uint32_t>{RELAY_SD_OUT});
    EXPECT_EQ(reports.shown, (std::vector<std::string>{"E2 out", "E3 out", "E4 blink"}));
    EXPECT_EQ(mounter.calls().back(), "force " + root.path("/var/slot1"));
    EXPECT_EQ(sdSlotView().name[0], 0);
}

// The second insert gives a card with a different identity. One rescan must report the old card
// out and the new one in, three events in all, and show the new name.
TEST_F(SdCardTask, AnotherCardReplacesTheFirst)
{
    insert("11\n", "FIRST\n");
    startTask();
    insert("22\n", "SECOND\n");
    rescan();
    ASSERT_TRUE(until([this] { return reports.eventCodes().size() == 3; }));
    EXPECT_STREQ(sdSlotView().name, "SD SECOND");
    EXPECT_EQ(reports.eventCodes(), (std::vector<uint32_t>{evSdIn, evSdOut, evSdIn}));
}

// Reannounce with no task and no card yields evSdMissing, not silence.
TEST_F(SdCardTask, ReannounceWithoutCardReportsMissing)
{
    SND::reannounce();
    EXPECT_EQ(reports.eventCodes(), std::vector<uint32_t>{evSdMissing});
}

// Reannounce repeats the current card's event without remounting or changing its state.
TEST_F(SdCardTask, ReannounceRepeatsTheCurrentState)
{
    insert();
    startTask();
    reports.clear();
    SND::reannounce();
    EXPECT_EQ(reports.eventCodes(), std::vector<uint32_t>{evSdIn});
    EXPECT_EQ(sdSlotState(), SD_WRITABLE);
}

// Sysfs texts for one probe: the cid and name files under /sys/block/mmcblk0/device, and the slot
// name expected from them.
struct ProbeCase {
    const char* name;
    const char* cid;   // null: no file
    const char* text;  // null: no file
    const char* slotName;  // null: no card
};

class SdSlotProbe : public SdFixture, public testing::WithParamInterface<ProbeCase> {};

TEST_P(SdSlotProbe, SysfsTextsGiveTheCard)
{
    const ProbeCase& c = GetParam();
    if (c.cid)
        root.write("/sys/block/mmcblk0/device/cid", c.cid);
    if (c.text)
        root.write("/sys/block/mmcblk0/device/name", c.text);
    startTask();
    SdSlotView v = sdSlotView();
    // A card needs a non-empty cid and a name file; if either is missing or the cid is empty, the
    // slot stays at kind 0 and no mount is attempted.
    if (!c.slotName) {
        EXPECT_EQ(v.kind, 0);
        EXPECT_EQ(mounter.count("mount"), 0u);
    } else {
        EXPECT_EQ(v.kind, 2);
        EXPECT_STREQ(v.name, c.slotName);
        // The card id follows the cid text, capped at 32 characters. "0353\n" is 5 characters and
        // expects 5, while the plain 33-character cid, newline included, expects 32.
        EXPECT_EQ(std::strlen(v.cardId), std::min<size_t>(std::strlen(c.cid), 32));
    }
}

// long_name shows the slot name's limit. "SD " plus the first 27 characters of the 36-character
// text makes the 30-character "SD ABCDEFGHIJKLMNOPQRSTUVWXYZ0".
INSTANTIATE_TEST_SUITE_P(
    Texts, SdSlotProbe,
    testing::Values(ProbeCase{"empty_cid", "", "SD32G\n", nullptr}, ProbeCase{"missing_cid", nullptr, "X\n", nullptr},
                    ProbeCase{"missing_name", "0353\n", nullptr, nullptr},
                    ProbeCase{"plain", "0353445353443332478036b2a9014f00\n", "SD32G\n", "SD SD32G"},
                    ProbeCase{"long_name", "0353\n", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n",
                              "SD ABCDEFGHIJKLMNOPQRSTUVWXYZ0"}),
    [](const testing::TestParamInfo<ProbeCase>& i) { return std::string(i.param.name); });

// /proc/partitions text and the product's default name decide which node, if any, gets the volume
// label, and what label the record keeps.
struct LabelCase {
    const char* name;
    const char* partitions;
    const char* defaultName;
    const char* labelled;  // image that gets the label, null: none
    const char* label;     // the record's label
};

class SdSlotLabel : public SdFixture, public testing::WithParamInterface<LabelCase> {};

TEST_P(SdSlotLabel, LabelGoesToTheDeviceThePartitionsName)
{
    const LabelCase& c = GetParam();
    root.mkdirs("/dev");
    ASSERT_TRUE(fatimg::make(root.path("/dev/mmcblk0"), 2, "-F 12"));
    ASSERT_TRUE(fatimg::make(root.path(kPart), 2, "-F 12"));
    root.write("/proc/partitions", c.partitions);
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "%s", c.defaultName);
    insert();
    // Standard output is captured and thrown away only to keep the label tool's output out of the
    // test log.
    testing::internal::CaptureStdout();
    startTask();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sdSlotState(), SD_WRITABLE);
    EXPECT_STREQ(sdSlotView().label, c.label);
    // Only the node named by labelled may carry the label; the other must read back an empty
    // LABEL.
    for (const char* dev : {"/dev/mmcblk0", kPart}) {
        bool expect = c.labelled && std::strcmp(dev, c.labelled) == 0;
        EXPECT_EQ(fatimg::blkid(root.path(dev), "LABEL"), expect ? c.label : "") << dev;
    }
}

// With only the whole device listed the label goes to mmcblk0; once mmcblk0p1 is listed it goes to
// the partition. A header alone labels nothing.
const char kOneLine[] = "major minor  #blocks  name\n\n 179        0   31166976 mmcblk0\n";
const char kTwoLines[] = "major minor  #blocks  name\n\n 179        0   31166976 mmcblk0\n 179        1   31162880 mmcblk0p1\n";

// The label is the default name plus "_SD": "DS20" gives "DS20_SD". "DS2000000" would make a
// 12-character label, one more than a FAT volume label holds, so nothing is labelled and the
// record's label stays empty.
INSTANTIATE_TEST_SUITE_P(
    Devices, SdSlotLabel,
    testing::Values(LabelCase{"whole_device", kOneLine, "DS20", "/dev/mmcblk0", "DS20_SD"},
                    LabelCase{"partition", kTwoLines, "DS20", kPart, "DS20_SD"},
                    LabelCase{"no_line", "major minor  #blocks  name\n", "DS20", nullptr, ""},
                    LabelCase{"name_too_long", kTwoLines, "DS2000000", nullptr, ""}),
    [](const testing::TestParamInfo<LabelCase>& i) { return std::string(i.param.name); });

// The slot's own mount and unmount, called as the task calls them.
class SdSlotMount : public SdFixture {
protected:
    // Builds a probed slot of kind 2 for mmcblk0p1 on host mvsdio and attaches it, which mounts it
    // as the task would. A failing ASSERT here returns from fill only, not from the calling test.
    void fill()
    {
        SdSlot probe;
        probe.kind = 2;
        std::snprintf(probe.device, sizeof probe.device, "mmcblk0");
        std::snprintf(probe.partition, sizeof probe.partition, "p1");
        std::snprintf(probe.host, sizeof probe.host, "mvsdio");
        std::snprintf(probe.name, sizeof probe.name, "SD X");
        ASSERT_TRUE(SND::attach(probe));
    }
};

TEST_F(SdSlotMount, MountOverAStaleMountIsMarked)
{
    // A forced unmount that succeeds before the mount means something was already mounted on the
    // target, so the slot is marked stale and still mounted.
    mounter.forceResults = {0};
    fill();
    EXPECT_TRUE(SND::slots.staleMount);
    EXPECT_TRUE(SND::slots.mounted);
}

// Scripted forced-unmount and lazy-detach results, the expected return of unmount(), and whether
// the slot is emptied (kind 0, not mounted).
struct UnmountCase {
    const char* name;
    std::vector<int> force, detach;
    bool result;
    bool cleared;
};

class SdSlotUnmount : public SdSlotMount, public testing::WithParamInterface<UnmountCase> {};

// The slot state reads REMOVED in every case, even when both unmounts fail and the slot keeps its
// kind and mount flag.
TEST_P(SdSlotUnmount, BusyCardIsDetached)
{
    const UnmountCase& c = GetParam();
    fill();
    mounter.forceResults.assign(c.force.begin(), c.force.end());
    mounter.detachResults.assign(c.detach.begin(), c.detach.end());
    EXPECT_EQ(SND::unmount(), c.result);
    EXPECT_EQ(SND::slots.kind == 0, c.cleared);
    EXPECT_EQ(SND::slots.mounted, !c.cleared);
    EXPECT_EQ(sdSlotState(), SD_REMOVED);
}

// A successful force needs no detach. EBUSY falls back to detach, which succeeds. When detach also
// fails, unmount() returns false and the slot is kept.
INSTANTIATE_TEST_SUITE_P(Results, SdSlotUnmount,
                         testing::Values(UnmountCase{"forced", {0}, {}, true, true},
                                         UnmountCase{"busy_detached", {-EBUSY}, {0}, true, true},
                                         UnmountCase{"both_fail", {-EBUSY}, {-EINVAL}, false, false}),
                         [](const testing::TestParamInfo<UnmountCase>& i) { return std::string(i.param.name); });

// Both read-write and read-only mounts forbid setuid, device nodes and execution; MS_RDONLY is set
// only for read-only.
TEST(SdSlotMountFlags, RemovableMediumRunsNothing)
{
    for (bool ro : {false, true}) {
        unsigned long f = Mounter::mountFlags(ro);
        EXPECT_EQ(f & (MS_NOSUID | MS_NODEV | MS_NOEXEC), static_cast<unsigned long>(MS_NOSUID | MS_NODEV | MS_NOEXEC));
        EXPECT_EQ((f & MS_RDONLY) != 0, ro);
    }
}

// A second task, started while the first is running, must end on its own. The first keeps its tid
// and card, and the one forced unmount is the first mount's stale check, so the card was never
// unmounted.
TEST_F(SdCardTask, SecondTaskEndsAtOnceAndTheFirstKeepsTheCard)
{
    insert();
    startTask();
    int first = SND::tid;
    SND* second = new SND(true);
    ASSERT_GT(second->start(0x10000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(SND::tid, first);
    EXPECT_EQ(sdSlotState(), SD_WRITABLE);
    EXPECT_EQ(mounter.count("force"), 1u);  // the first mount's stale test only
}

// Stopping the task unmounts the card with a forced unmount as its last call and leaves the state
// REMOVED.
TEST_F(SdCardTask, EndOfTheTaskUnmounts)
{
    insert();
    startTask();
    stopTask();
    EXPECT_EQ(sdSlotState(), SD_REMOVED);
    EXPECT_EQ(mounter.calls().back(), "force " + root.path("/var/slot1"));
}

// With autoSync off no task starts, and waitSdFirstScan(0) still returns true instead of waiting
// for a scan. With autoSync on, a feature mask of "0" also prevents the start.
TEST_F(SdCardTask, NoTaskWithoutTheFeatureOrAutoSync)
{
    paramSet(pk::autoSync, "off");
    EXPECT_FALSE(startSdCard());
    EXPECT_TRUE(waitSdFirstScan(0));
    paramSet(pk::autoSync, "on");
    paramSet(pk::sw_features, "0");
    EXPECT_FALSE(startSdCard());
}

}  // namespace
