/*
 * Exercises DirList, which scans a directory into a sorted list of names under an optional mutex.
 * A scan takes that mutex and release gives it back. Each test builds a tree under TempRoot, scans
 * it with scanDirsFirst, scanByTime or scan with a sort function, and reads names by index until
 * name returns null. The filter chosen at construction, together with a static extension table
 * filled by addExtension, decides which entries appear; release frees the list, unlocks and also
 * empties that table. Other tests cover removeAll, a second scan that waits for the first release,
 * and scans that leave the working directory alone.
 */
#include "dirlist.h"
#include "temp_root.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> names(const DirList& l)
{
    std::vector<std::string> v;
    // Reads indexes from 0 until name gives null, which the first test shows happens at an index
    // equal to the count.
    for (int i = 0; l.name(i); ++i)
        v.push_back(l.name(i));
    return v;
}

// a.txt b.LOG c.bin .hidden dir1/ zdir/ .hdir/
void makeTree(const TempRoot& root)
{
    // Files and directories are created out of name order, so a sorted result cannot simply follow
    // creation order.
    root.write("/t/b.LOG", "2");
    root.write("/t/a.txt", "1");
    root.write("/t/c.bin", "");
    root.write("/t/.hidden", "h");
    root.mkdirs("/t/zdir");
    root.mkdirs("/t/dir1");
    root.mkdirs("/t/.hdir");
}

}  // namespace

TEST(DirList, DirectoriesFirstThenByName)
{
    TempRoot root;
    makeTree(root);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    DirList l(&m, DirList::noPreDot);
    // noPreDot drops .hidden and .hdir, so the 2 directories followed by the 3 files make a count
    // of 5.
    EXPECT_EQ(l.scanDirsFirst(root.path("/t").c_str()), 5);
    EXPECT_EQ(names(l), (std::vector<std::string>{"dir1", "zdir", "a.txt", "b.LOG", "c.bin"}));
    EXPECT_EQ(l.name(5), nullptr);
    // Both negative and past-the-end indexes give null.
    EXPECT_EQ(l.name(-1), nullptr);
    l.release();
    // After release the count is -1, which differs from the 0 that a scan of a missing directory
    // gives.
    EXPECT_EQ(l.count(), -1);
}

TEST(DirList, NewestChangeFirst)
{
    TempRoot root;
    root.write("/t/old", "1");
    // Whole-second sleeps give the three files distinct change times, so newest-first order is
    // fixed.
    sleep(1);
    root.write("/t/mid", "1");
    sleep(1);
    root.write("/t/new", "1");
    // A null mutex is accepted here.
    DirList l(nullptr, DirList::noPreDot);
    ASSERT_EQ(l.scanByTime(root.path("/t").c_str()), 3);
    EXPECT_EQ(names(l), (std::vector<std::string>{"new", "mid", "old"}));
}

struct FilterCase {
    const char* name;
    DirList::Filter filter;
    std::vector<std::string> want;
};

void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.name;
}

class DirListFilters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(DirListFilters, Entries)
{
    TempRoot root;
    makeTree(root);
    DirList l(nullptr, GetParam().filter);
    // Extensions are static and shared by every DirList. They are given without a dot, and b.LOG
    // still matches "log", so the match ignores case.
    DirList::addExtension("txt");
    DirList::addExtension("log");
    l.scanDirsFirst(root.path("/t").c_str());
    EXPECT_EQ(names(l), GetParam().want);
}

// Dot entries stay out under every filter. extFilter keeps only listed extensions and drops
// directories, while dirOrExtFilter keeps both.
INSTANTIATE_TEST_SUITE_P(
    , DirListFilters,
    ::testing::Values(
        FilterCase{"noPreDot", DirList::noPreDot, {"dir1", "zdir", "a.txt", "b.LOG", "c.bin"}},
        FilterCase{"dirFilter", DirList::dirFilter, {"dir1", "zdir"}},
        FilterCase{"fileFilter", DirList::fileFilter, {"a.txt", "b.LOG", "c.bin"}},
        FilterCase{"extFilter", DirList::extFilter, {"a.txt", "b.LOG"}},
        FilterCase{"dirOrExtFilter", DirList::dirOrExtFilter, {"dir1", "zdir", "a.txt", "b.LOG"}}),
    [](const ::testing::TestParamInfo<FilterCase>& i) { return i.param.name; });

TEST(DirList, ReleaseEmptiesTheExtensionTable)
{
    TempRoot root;
    makeTree(root);
    DirList l(nullptr, DirList::extFilter);
    // With only "bin" listed, c.bin is the single match.
    ASSERT_TRUE(DirList::addExtension("bin"));
    EXPECT_EQ(l.scanDirsFirst(root.path("/t").c_str()), 1);
    l.release();
    // release emptied the extension table, so the same filter now matches nothing.
    EXPECT_EQ(l.scanDirsFirst(root.path("/t").c_str()), 0);
}

TEST(DirList, ExtensionTableHoldsThirtyOneEntriesOfSevenCharacters)
{
    DirList l(nullptr, DirList::extFilter);
    // This release empties the table, so the count of 31 below starts from zero.
    l.release();
    // An 8-character extension is refused, so entries are at most seven characters long.
    EXPECT_FALSE(DirList::addExtension("eightchr"));
    // Duplicates are accepted and each takes a slot; the 32nd add fails, so the table holds 31.
    for (int i = 0; i < 31; ++i)
        EXPECT_TRUE(DirList::addExtension("e")) << i;
    EXPECT_FALSE(DirList::addExtension("e"));
    // Releasing again leaves the static table empty for later tests.
    l.release();
}

TEST(DirList, MissingDirectoryGivesZeroAndKeepsTheLockUntilRelease)
{
    TempRoot root;
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    DirList l(&m, DirList::noPreDot);
    // A missing directory gives 0, yet the mutex stays held; a default mutex already locked gives
    // EBUSY from trylock until release unlocks it.
    EXPECT_EQ(l.scan(root.path("/none").c_str(), alphasort), 0);
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    l.release();
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
}

TEST(DirList, RemoveAll)
{
    TempRoot root;
    makeTree(root);
    DirList l(nullptr, DirList::noPreDot);
    // Only the empty file goes; directories survive either way.
    EXPECT_TRUE(l.removeAll(root.path("/t").c_str(), true));
    EXPECT_EQ(l.scanDirsFirst(root.path("/t").c_str()), 4);
    EXPECT_EQ(names(l), (std::vector<std::string>{"dir1", "zdir", "a.txt", "b.LOG"}));
    l.release();
    // With false, non-empty files are removed too, which leaves only dir1 and zdir.
    EXPECT_TRUE(l.removeAll(root.path("/t").c_str(), false));
    EXPECT_EQ(l.scanDirsFirst(root.path("/t").c_str()), 2);
    l.release();
    // For the empty dir1, removeAll reports false.
    EXPECT_FALSE(l.removeAll(root.path("/t/dir1").c_str(), false));
    struct stat st;
    // The dot file .hidden is still present after both passes.
    EXPECT_EQ(stat(root.path("/t/.hidden").c_str(), &st), 0);
}

TEST(DirList, SecondScanWaitsForRelease)
{
    TempRoot root;
    makeTree(root);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    DirList first(&m, DirList::noPreDot);
    ASSERT_EQ(first.scanDirsFirst(root.path("/t").c_str()), 5);
    std::atomic<int> secondCount{-2};
    std::thread t([&] {
        DirList second(&m, DirList::dirFilter);
        secondCount = second.scanDirsFirst(root.path("/t").c_str());
        second.release();
    });
    // After 300 ms secondCount is still -2, which shows the second scan waiting on the mutex that
    // the first one holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(secondCount.load(), -2);
    first.release();
    t.join();
    // Once released, the second scan runs with dirFilter and sees the 2 directories.
    EXPECT_EQ(secondCount.load(), 2);
}

TEST(DirList, WorkingDirectoryStaysWhileAnotherThreadScans)
{
    TempRoot root;
    // Two hundred files make each scan long enough to overlap many of the watcher's checks.
    for (int i = 0; i < 200; ++i)
        root.write("/t/f" + std::to_string(i), "x");
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> moved{0};
    std::thread watcher([&] {
        char now[PATH_MAX];
        // The working directory is shared by all threads of a process, so any moment in which it
        // differs from before is counted.
        while (!stop)
            if (!getcwd(now, sizeof now) || std::string(now) != before)
                ++moved;
    });
    for (int i = 0; i < 50; ++i) {
        DirList l(nullptr, DirList::noPreDot);
        EXPECT_EQ(l.scanByTime(root.path("/t").c_str()), 200);
    }
    stop = true;
    watcher.join();
    EXPECT_EQ(moved.load(), 0);
}
