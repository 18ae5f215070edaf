// Volume labels written onto FAT images made by mkfs.fat, read back by blkid
// and checked by fsck.fat.
#include "fat_image.h"
#include "fatlabel.h"
#include "wallclock.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <sstream>

using namespace fatimg;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// 2024-05-17 13:45:58 UTC: FAT time 28093, date 22705.
constexpr time_t kClock = 1715953558;
constexpr unsigned kFatTime = 28093, kFatDate = 22705;

struct Kind {
    const char* name;
    int mib;
    const char* opts;
};
const Kind kFat12{"fat12", 2, "-F 12"};
const Kind kFat16{"fat16", 32, "-F 16"};
const Kind kFat32{"fat32", 40, "-F 32 -s 1"};

class FatLabelTest : public testing::Test {
protected:
    void SetUp() override { wallClockFix(kClock); }
    void TearDown() override { wallClockRelease(); }
    std::string image() const { return dir.path + "/card.img"; }
    bool label(const std::string& text, std::string* out = nullptr)
    {
        CaptureStdout();
        bool ok = fatLabel(image().c_str(), text.c_str());
        std::string o = GetCapturedStdout();
        if (out)
            *out = o;
        return ok;
    }
    int fsck() { return sh("fsck.fat -n '" + image() + "' >/dev/null 2>&1"); }
    Dir dir;
};

struct WriteCase {
    Kind kind;
    const char* oldLabel;  // mkfs.fat -n, null for none
};

class FatLabelWrite : public FatLabelTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(FatLabelWrite, BootSectorAndRootEntryCarryTheLabel)
{
    const WriteCase& c = GetParam();
    std::string opts = c.kind.opts;
    if (c.oldLabel)
        opts += std::string(" -n ") + c.oldLabel;
    ASSERT_TRUE(make(image(), c.kind.mib, opts));
    ASSERT_TRUE(label("ABCDEFGHIJK"));
    EXPECT_EQ(blkid(image(), "LABEL_FATBOOT"), "ABCDEFGHIJK");
    EXPECT_EQ(blkid(image(), "LABEL"), "ABCDEFGHIJK");
    EXPECT_EQ(fsck(), 0);
    std::vector<Entry> entries = volumeEntries(image());
    ASSERT_EQ(entries.size(), 1u);  // replaced, not added
    EXPECT_EQ(entries[0].time, kFatTime);
    EXPECT_EQ(entries[0].date, kFatDate);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatLabelWrite,
                         testing::Values(WriteCase{kFat12, nullptr}, WriteCase{kFat16, nullptr},
                                         WriteCase{kFat32, nullptr}, WriteCase{kFat12, "OLD"},
                                         WriteCase{kFat16, "OLD"}, WriteCase{kFat32, "OLD"}),
                         [](const testing::TestParamInfo<WriteCase>& i) {
                             return std::string(i.param.kind.name) + (i.param.oldLabel ? "_relabel" : "_new");
                         });

TEST_F(FatLabelTest, ShortLabelIsPaddedAndLongNamesBeforeTheFreeEntryAreSkipped)
{
    ASSERT_TRUE(make(image(), 2, "-F 12"));
    ASSERT_EQ(sh("cd '" + dir.path + "' && echo x > 'a long file name.txt' && mcopy -i card.img "
                 "'a long file name.txt' ::/ "),
              0);
    ASSERT_TRUE(label("DS20_SD"));
    EXPECT_EQ(blkid(image(), "LABEL"), "DS20_SD");
    EXPECT_EQ(fsck(), 0);
    EXPECT_NE(out("mdir -i '" + image() + "' ::/").find("a long file name.txt"), std::string::npos);
    std::vector<Entry> entries = volumeEntries(image());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "DS20_SD    ");
}

// A boot sector edit that a checker refuses; the image stays as it was.
struct RefuseCase {
    const char* name;
    Kind kind;
    long offset;
    int width;  // 1, 2 or 4 bytes
    uint32_t value;
};

class FatLabelRefuse : public FatLabelTest, public testing::WithParamInterface<RefuseCase> {};

TEST_P(FatLabelRefuse, NothingIsWritten)
{
    const RefuseCase& c = GetParam();
    ASSERT_TRUE(make(image(), c.kind.mib, c.kind.opts));
    if (c.width == 1)
        writeAt(image(), c.offset, {uint8_t(c.value)});
    else if (c.width == 2)
        put16(image(), c.offset, c.value);
    else
        put32(image(), c.offset, c.value);
    std::string before = out("sha256sum < '" + image() + "'");
    EXPECT_FALSE(label("ABCDEFGHIJK"));
    EXPECT_EQ(out("sha256sum < '" + image() + "'"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, FatLabelRefuse,
    testing::Values(RefuseCase{"sector_size_0", kFat12, 11, 2, 0}, RefuseCase{"sector_size_1000", kFat12, 11, 2, 1000},
                    RefuseCase{"cluster_size_0", kFat12, 13, 1, 0}, RefuseCase{"three_fats", kFat16, 16, 1, 3},
                    RefuseCase{"root_entries_17", kFat16, 17, 2, 17}, RefuseCase{"fat_too_small", kFat16, 22, 2, 1},
                    RefuseCase{"total_sectors_0", kFat12, 19, 2, 0}, RefuseCase{"fat32_no_root", kFat32, 44, 4, 0},
                    RefuseCase{"fat16_too_many_clusters", kFat16, 13, 1, 0x01}),
    [](const testing::TestParamInfo<RefuseCase>& i) { return std::string(i.param.name); });

TEST_F(FatLabelTest, TwelveCharactersAreRefusedWithTheMessage)
{
    ASSERT_TRUE(make(image(), 2, "-F 12 -n OLD"));
    std::string before = content(image());
    std::string out;
    EXPECT_FALSE(label("ABCDEFGHIJKL", &out));
    EXPECT_EQ(out, "makelabel: labels can be no longer than 11 characters\n");
    EXPECT_EQ(content(image()), before);
}

TEST_F(FatLabelTest, MissingDeviceIsRefused)
{
    EXPECT_FALSE(label("X"));
}

TEST_F(FatLabelTest, Fat16WithoutExtendedRecordGetsOne)
{
    ASSERT_TRUE(make(image(), 32, "-F 16"));
    writeAt(image(), 38, std::vector<uint8_t>(16 + 8, 0));  // signature, id, label, type
    ASSERT_TRUE(label("ABC"));
    std::vector<uint8_t> ext = readAt(image(), 38, 24);
    EXPECT_EQ(ext[0], 0x29);
    EXPECT_EQ(std::vector<uint8_t>(ext.begin() + 1, ext.begin() + 5), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(std::string(ext.begin() + 5, ext.begin() + 16), "ABC        ");
    EXPECT_EQ(std::string(ext.begin() + 16, ext.end()), "FAT16   ");
    EXPECT_EQ(fsck(), 0);
}

TEST_F(FatLabelTest, BrokenFat32InfoSectorIsCorrectedInTheSameRun)
{
    ASSERT_TRUE(make(image(), 40, "-F 32 -s 1"));
    long info = long(get16(image(), 48)) * 512;
    put32(image(), info, 0x12345678);
    put16(image(), info + 510, 0x0000);
    std::string out;
    ASSERT_TRUE(label("ABC", &out));
    EXPECT_NE(out.find("FSINFO sector has bad magic number(s):\n"
                       "  Offset 0: 0x12345678 != expected 0x41615252\n"
                       "  Offset 510: 0x0000 != expected 0xaa55\n"
                       "  Auto-correcting it.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(get32(image(), info), 0x41615252u);
    EXPECT_EQ(get32(image(), info + 484), 0x61417272u);
    EXPECT_EQ(get16(image(), info + 510), 0xaa55u);
    EXPECT_EQ(get32(image(), info + 488), 0xffffffffu);
    EXPECT_EQ(get32(image(), info + 492), 2u);
    EXPECT_EQ(fsck(), 0);
    EXPECT_EQ(blkid(image(), "LABEL"), "ABC");
}

TEST_F(FatLabelTest, DifferingFat32BackupIsListedAndThenOverwrittenByTheCopy)
{
    ASSERT_TRUE(make(image(), 40, "-F 32 -s 1"));
    long backup = long(get16(image(), 50)) * 512;
    writeAt(image(), backup + 100, {0xAB});
    writeAt(image(), backup + 300, {0xCD});
    // cmp -l prints 1-based offsets and octal values of the two sectors.
    std::string a = dir.path + "/boot", b = dir.path + "/backup";
    ASSERT_EQ(sh("dd if='" + image() + "' of='" + a + "' bs=512 count=1 2>/dev/null && dd if='" + image() + "' of='" +
                 b + "' bs=512 count=1 skip=" + std::to_string(backup / 512) + " 2>/dev/null"),
              0);
    std::istringstream cmp(out("cmp -l '" + a + "' '" + b + "'"));
    std::string oracle;
    unsigned pos, v1, v2;
    while (cmp >> std::dec >> pos >> std::oct >> v1 >> v2) {
        char item[32];
        snprintf(item, sizeof item, "%s%u:%02x/%02x", oracle.empty() ? "" : ", ", pos - 1, v1, v2);
        oracle += item;
    }
    ASSERT_FALSE(oracle.empty());
    std::string out;
    ASSERT_TRUE(label("ABC", &out));
    EXPECT_NE(out.find("There are differences between boot sector and its backup.\n"
                       "Differences: (offset:original/backup)\n  " +
                       oracle + "\n  Not automatically fixing this.\n"),
              std::string::npos)
        << out << "\noracle: " << oracle;
    EXPECT_EQ(readAt(image(), 0, 512), readAt(image(), backup, 512));
}

TEST_F(FatLabelTest, ManyDifferencesWrapBefore79Columns)
{
    ASSERT_TRUE(make(image(), 40, "-F 32 -s 1"));
    long backup = long(get16(image(), 50)) * 512;
    writeAt(image(), backup + 100, std::vector<uint8_t>(40, 0xEE));
    std::string out;
    ASSERT_TRUE(label("ABC", &out));
    size_t from = out.find("Differences: (offset:original/backup)\n");
    ASSERT_NE(from, std::string::npos);
    size_t end = out.find("  Not automatically fixing this.", from);
    std::string list = out.substr(from, end - from);
    size_t lines = 0, start = list.find('\n') + 1;
    while (start < list.size()) {
        size_t nl = list.find('\n', start);
        EXPECT_LE(nl - start, 78u) << list;
        EXPECT_EQ(list.compare(start, 2, "  "), 0);
        start = nl + 1;
        ++lines;
    }
    EXPECT_GT(lines, 1u);
}

TEST_F(FatLabelTest, SmallFat32WarnsAsTheCheckerDoes)
{
    ASSERT_TRUE(make(image(), 20, "-F 32 -s 1"));
    std::string checker = out("fsck.fat -n '" + image() + "' 2>&1");
    std::string out;
    ASSERT_TRUE(label("ABC", &out));
    size_t at = out.find("Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,\n");
    ASSERT_NE(at, std::string::npos) << out;
    std::string warning = out.substr(at, out.find("systems.\n", at) + 9 - at);
    EXPECT_NE(checker.find(warning), std::string::npos) << checker << "\n---\n" << warning;
}

struct BackupCase {
    const char* name;
    const char* opts;
    const char* lines;
};

class FatLabelNoBackup : public FatLabelTest, public testing::WithParamInterface<BackupCase> {};

TEST_P(FatLabelNoBackup, IsReported)
{
    ASSERT_TRUE(make(image(), 40, GetParam().opts));
    ASSERT_EQ(get16(image(), 50), 0u);
    std::string out;
    ASSERT_TRUE(label("ABC", &out));
    EXPECT_NE(out.find(GetParam().lines), std::string::npos) << out;
    EXPECT_EQ(blkid(image(), "LABEL"), "ABC");
}

INSTANTIATE_TEST_SUITE_P(
    Reserved, FatLabelNoBackup,
    testing::Values(
        BackupCase{"two_reserved", "-F 32 -s 1 -R 2 -b 0",
                   "There is no backup boot sector.\nAnd there is no space for creating one!\n"},
        BackupCase{"room_for_one", "-F 32 -s 1 -b 0", "There is no backup boot sector.\n  Auto-creating backup boot block.\n"}),
    [](const testing::TestParamInfo<BackupCase>& i) { return std::string(i.param.name); });

TEST_F(FatLabelTest, NoFsinfoSectorIsReported)
{
    ASSERT_TRUE(make(image(), 40, "-F 32 -s 1"));
    put16(image(), 48, 0);
    std::string out;
    ASSERT_TRUE(label("ABC", &out));
    EXPECT_NE(out.find("No FSINFO sector\n  Not automatically creating it.\n"), std::string::npos) << out;
}

// A root directory without a free entry: the boot sector alone is labelled.
struct FullCase {
    const char* name;
    Kind kind;
    const char* extra;
};

class FatLabelFullRoot : public FatLabelTest, public testing::WithParamInterface<FullCase> {};

TEST_P(FatLabelFullRoot, OnlyTheBootSectorIsLabelled)
{
    const FullCase& c = GetParam();
    ASSERT_TRUE(make(image(), c.kind.mib, std::string(c.kind.opts) + " " + c.extra));
    unsigned entries = get16(image(), 17);
    if (!entries)
        entries = get16(image(), 11) * readAt(image(), 13, 1)[0] / 32;
    std::string files;
    for (unsigned i = 0; i < entries; ++i)
        files += " F" + std::to_string(i);
    ASSERT_EQ(sh("cd '" + dir.path + "' && for f in" + files + "; do : > $f; done && mcopy -i card.img" + files +
                 " ::/"),
              0);
    ASSERT_TRUE(label("NEWLABEL"));
    EXPECT_EQ(blkid(image(), "LABEL_FATBOOT"), "NEWLABEL");
    // A checker would move the label out of the boot sector again; the
    // card still mounts and works.
    EXPECT_EQ(blkid(image(), "LABEL"), "");
}

INSTANTIATE_TEST_SUITE_P(Roots, FatLabelFullRoot,
                         testing::Values(FullCase{"fat16_small_root", kFat16, "-r 16"},
                                         FullCase{"fat32_first_cluster", kFat32, ""}),
                         [](const testing::TestParamInfo<FullCase>& i) { return std::string(i.param.name); });

}  // namespace
