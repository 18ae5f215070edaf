/*
 * Checks readMemInfo, readCpuStat and diskSpaceKB, which parse /proc-style text files or query a
 * directory and report through out-pointers along with a success flag. The memory and CPU tests
 * point the readers at files written into a TempRoot; one memory test and the disk test use the
 * host.
 */
#include "fileutil.h"
#include "temp_root.h"
#include <gtest/gtest.h>

TEST(UtilsSysInfo, MemInfoAvailableIsFreePlusCached)
{
    TempRoot root;
    root.write("/meminfo",
               "MemTotal:        1000000 kB\nMemFree:          200000 kB\n"
               "MemAvailable:     600000 kB\nBuffers:           10000 kB\n"
               "Cached:           300000 kB\nSwapCached:            0 kB\n");
    unsigned long freeKB = 0, availKB = 0, totalKB = 0;
    ASSERT_TRUE(readMemInfo(&freeKB, &availKB, &totalKB, root.path("/meminfo").c_str()));
    EXPECT_EQ(totalKB, 1000000ul);
    EXPECT_EQ(freeKB, 200000ul);
    // Available is computed as MemFree plus Cached, 200000 + 300000 = 500000, not the MemAvailable
    // line's 600000.
    EXPECT_EQ(availKB, 500000ul);
}

TEST(UtilsSysInfo, MemInfoMissingLineIsFalse)
{
    TempRoot root;
    root.write("/meminfo", "MemTotal: 1000 kB\nMemFree: 200 kB\nCached: 300 kB\n");
    unsigned long a, b, c;
    // A file without the MemAvailable and Buffers lines gives false, and so does a missing file.
    EXPECT_FALSE(readMemInfo(&a, &b, &c, root.path("/meminfo").c_str()));
    EXPECT_FALSE(readMemInfo(&a, &b, &c, root.path("/none").c_str()));
}

TEST(UtilsSysInfo, MemInfoOfTheHost)
{
    unsigned long freeKB = 0, availKB = 0, totalKB = 0;
    ASSERT_TRUE(readMemInfo(&freeKB, &availKB, &totalKB));
    EXPECT_GT(totalKB, 0ul);
    EXPECT_LE(freeKB, totalKB);
}

TEST(UtilsSysInfo, CpuStatOfOneAndTwoCpus)
{
    TempRoot root;
    // user nice system idle iowait irq softirq
    root.write("/stat1", "cpu  10 20 30 400 50 6 7 0 0 0\ncpu0 10 20 30 400 50 6 7 0 0 0\n"
                         "intr 1 2 3\n");
    root.write("/stat2", "cpu  11 22 33 440 55 6 7 0 0 0\ncpu0 1 2 3 40 5 0 0 0 0 0\n"
                         "cpu1 10 20 30 400 50 6 7 0 0 0\n");
    long long b0, t0, b1, t1;
    ASSERT_TRUE(readCpuStat(&b0, &t0, &b1, &t1, root.path("/stat1").c_str()));
    // Busy time sums user, nice, system, irq and softirq, 10+20+30+6+7 = 73; the total adds idle
    // and iowait, 73+400+50 = 523.
    EXPECT_EQ(b0, 10 + 20 + 30 + 6 + 7);
    EXPECT_EQ(t0, b0 + 400 + 50);
    // Without a cpu1 line the second total is -1.
    EXPECT_EQ(t1, -1);
    ASSERT_TRUE(readCpuStat(&b0, &t0, &b1, &t1, root.path("/stat2").c_str()));
    // With two CPUs the first pair comes from the cpu0 line, 1+2+3 = 6 busy and 6+40+5 = 51 total,
    // and the second pair from cpu1.
    EXPECT_EQ(b0, 6);
    EXPECT_EQ(t0, 51);
    EXPECT_EQ(b1, 73);
    EXPECT_EQ(t1, 523);
}

TEST(UtilsSysInfo, DiskSpace)
{
    TempRoot root;
    unsigned long total = 1, free = 1;
    ASSERT_TRUE(diskSpaceKB(root.dir().c_str(), &total, &free));
    EXPECT_GT(total, 0ul);
    EXPECT_LE(free, total);
    EXPECT_FALSE(diskSpaceKB(root.path("/none").c_str(), &total, &free));
    // On a failing path both outputs are set to 0, replacing the 1s stored before.
    EXPECT_EQ(total, 0ul);
    EXPECT_EQ(free, 0ul);
}
