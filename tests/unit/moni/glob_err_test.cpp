/*
 * Calls globErr with a newly made directory and EACCES, as glob would on a read error. It checks
 * that globErr returns 0, so the search goes on, and that it prints one report line with the path,
 * code and error text to stdout.
 */
#include "moni.h"
#include <gtest/gtest.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

TEST(MoniLogGlobErr, ReportsAndLetsTheSearchGoOn)
{
    // A directory the scan cannot read: glob() calls back and goes on.
    char tmpl[] = "/dev/shm/globerr.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string locked = std::string(tmpl) + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(globErr(locked.c_str(), EACCES), 0);
    // stdout may be buffered, so it is flushed before the capture ends.
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, " 528 globErr(" + locked + ",13) Permission denied\n");
    // The directories are removed innermost first; rmdir fails on a directory that isn't empty.
    rmdir(locked.c_str());
    rmdir(tmpl);
}

}  // namespace
