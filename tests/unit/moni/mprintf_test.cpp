#include "moni.h"
#include "moni_fixture.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <gmock/gmock.h>

using ::testing::HasSubstr;

namespace {

class MoniLogWrite : public MoniFixture {};

TEST_F(MoniLogWrite, FirstLineOpensFileWithItsModes)
{
    int n = mprintf(MONI_STA, __FILE__, __LINE__, "System status: device %s is up.", "TestBox");
    const std::string expect = " 03 14:05:09 | STA     | System status: device TestBox is up.\r\n";
    EXPECT_EQ(n, int(expect.size()));
    EXPECT_EQ(readFile(logPath(0)), expect);
    struct stat st;
    ASSERT_EQ(stat(logPath(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((root + "/var/moni/monitor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((root + "/var/moni/sys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(monilog.messages, 1);
    EXPECT_EQ(monilog.bytes, n);
}

TEST_F(MoniLogWrite, LinesAppendInOrder)
{
    mprintf(MONI_ERR | MONI_ACC, __FILE__, __LINE__, "one");
    mprintf(0, __FILE__, __LINE__, "two %d", 2);
    EXPECT_EQ(readFile(logPath(0)),
              " 03 14:05:09 | ERR ACC | one\r\n 03 14:05:09 |         | two 2\r\n");
}

TEST_F(MoniLogWrite, LongTextMakesExactly512Bytes)
{
    std::string text(1000, 'x');
    EXPECT_EQ(mprintf(MONI_ERR, __FILE__, __LINE__, "%s", text.c_str()), 512);
    std::string file = readFile(logPath(0));
    ASSERT_EQ(file.size(), 512u);
    EXPECT_EQ(file.substr(510), "\r\n");
}

TEST_F(MoniLogWrite, NoDirectoryPrintsDiagnosticsAndReturnsZero)
{
    writeFile(root + "/var/moni", "a plain file where the directory should be");
    ::testing::internal::CaptureStdout();
    int n = mprintf(MONI_ERR, "usb.cpp", 77, "lost %d", 1);
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 0);
    EXPECT_THAT(out, HasSubstr("mprintf(0x1,usb.cpp,77,lost %d,...\n"));
    EXPECT_THAT(out, HasSubstr(" no hd, no file\n"));
    EXPECT_EQ(monilog.fd, -1);
}

TEST_F(MoniLogWrite, NestedUseIsRefused)
{
    ASSERT_EQ(pthread_mutex_lock(&moniMutex), 0);
    ::testing::internal::CaptureStdout();
    int n = mprintf(MONI_ERR, __FILE__, __LINE__, "inside");
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    pthread_mutex_unlock(&moniMutex);
    EXPECT_EQ(n, 0);
    EXPECT_THAT(out, HasSubstr("recursive STOP\n"));
    EXPECT_FALSE(exists(logPath(0)));
    EXPECT_GT(mprintf(MONI_ERR, __FILE__, __LINE__, "after"), 0) << "the lock was not left taken";
}

TEST_F(MoniLogWrite, ShortWriteLeavesCountersAndKeepsTheFile)
{
    ASSERT_GT(mprintf(MONI_ERR, __FILE__, __LINE__, "first"), 0);
    int messages = monilog.messages, bytes = monilog.bytes;
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    pthread_mutex_lock(&moniMutex);
    int file = monilog.fd;
    monilog.fd = full;
    pthread_mutex_unlock(&moniMutex);
    EXPECT_GT(mprintf(MONI_ERR, __FILE__, __LINE__, "second"), 0);
    EXPECT_EQ(monilog.messages, messages);
    EXPECT_EQ(monilog.bytes, bytes);
    pthread_mutex_lock(&moniMutex);
    EXPECT_EQ(monilog.fd, full) << "a failed write does not start a new file";
    monilog.fd = file;
    pthread_mutex_unlock(&moniMutex);
    close(full);
}

TEST_F(MoniLogWrite, DisabledLogRecreatesDirectoriesForTheNextFile)
{
    ASSERT_GT(mprintf(MONI_STA, __FILE__, __LINE__, "before"), 0);
    monilog.close();
    monilog.disable();
    ASSERT_EQ(system(("rm -rf '" + root + "/var/moni'").c_str()), 0);
    ASSERT_GT(mprintf(MONI_STA, __FILE__, __LINE__, "after"), 0);
    EXPECT_TRUE(exists(root + "/var/moni/sys"));
    EXPECT_EQ(readFile(logPath(1)), " 03 14:05:09 | STA     | after\r\n");
}

}  // namespace
