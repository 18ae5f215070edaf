#include "moni.h"
#include "moni_fixture.h"
#include "moni_forward.h"
#include "param_access.h"
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace {

const std::string kOld = "older line\r\n";

struct StartCase {
    const char* name;
    std::set<int> present;  // files left by the last run
    int first;              // file the first line goes into
    int deleted;            // file removed to keep the gap
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class MoniLogRotation : public MoniFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(MoniLogRotation, FirstFileContinuesAtTheGap)
{
    const StartCase& c = GetParam();
    for (int i : c.present)
        writeFile(logPath(i), kOld);
    ASSERT_GT(mprintf(MONI_STA, __FILE__, __LINE__, "start"), 0);
    EXPECT_EQ(readFile(logPath(c.first)), " 03 14:05:09 | STA     | start\r\n");
    EXPECT_FALSE(exists(logPath(c.deleted)));
    for (int i = 0; i < MoniLog::kFiles; ++i) {
        if (i != c.first && i != c.deleted && c.present.count(i)) {
            EXPECT_EQ(readFile(logPath(i)), kOld) << "file " << i;
        }
    }
}

const StartCase kStartCases[] = {
    {"NoFiles", {}, 0, 1},
    {"FiveFilesAndStrayNext", {0, 1, 2, 3, 4, 6}, 5, 6},
    {"AllElevenFiles", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 1},
    {"GapAtTheEnd", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0},
    {"GapAtTheStart", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Start, MoniLogRotation, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

using MoniLogFiles = MoniFixture;

TEST_F(MoniLogFiles, LineThatPassesTheLimitStaysInTheOldFile)
{
    int lines = fillFile();
    EXPECT_EQ(lines, MoniLog::kMaxBytes / 500 + 1);
    std::vector<std::string> old = readLines(logPath(0));
    ASSERT_EQ(int(old.size()), lines);
    EXPECT_EQ(old.back().substr(25, 6), std::to_string(1000000 + lines - 1).substr(1));
    EXPECT_GT(readFile(logPath(0)).size(), size_t(MoniLog::kMaxBytes));
    EXPECT_EQ(readFile(logPath(1)), "") << "the new file starts empty";
    EXPECT_FALSE(exists(logPath(2)));
    mprintf(MONI_STA, __FILE__, __LINE__, "next");
    EXPECT_EQ(readFile(logPath(1)), " 03 14:05:09 | STA     | next\r\n");
    EXPECT_EQ(monilog.bytes, 31);
}

TEST_F(MoniLogFiles, NewFileUnderTheLogLockIsRefused)
{
    mprintf(MONI_STA, __FILE__, __LINE__, "first");
    ASSERT_EQ(pthread_mutex_lock(&moniMutex), 0);
    ::testing::internal::CaptureStdout();
    bool ok = monilog.newFile();
    std::string out = ::testing::internal::GetCapturedStdout();
    pthread_mutex_unlock(&moniMutex);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("recursicve STOP"), std::string::npos);
    EXPECT_EQ(monilog.index, 0);
}

TEST_F(MoniLogFiles, ConcurrentWritersAcrossRotations)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 5000;
    const std::string pad(200, 'p');
    // A descriptor that keeps being opened and closed: a log line written
    // through a stale descriptor number would land here.
    const std::string sentinel = root + "/sentinel";
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            int fd = open(sentinel.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                close(fd);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                mprintf(MONI_UPO, __FILE__, __LINE__, "T%d L%05d %s", t, i, pad.c_str());
        });
    for (auto& w : writers)
        w.join();
    stop = true;
    churn.join();

    EXPECT_EQ(readFile(sentinel), "");
    EXPECT_EQ(monilog.messages, kThreads * kLines);
    // About four files' worth: at least one rotation, however the writers
    // are scheduled (a writer that passes the limit while the next file is
    // still being made only lets the old file grow).
    EXPECT_GE(monilog.index, 1) << "the run must cross a rotation";
    std::map<int, int> next;  // thread -> next expected line
    int total = 0;
    for (int f = 0; f < MoniLog::kFiles; ++f) {
        if (!exists(logPath(f)))
            continue;
        for (const std::string& l : readLines(logPath(f))) {
            int t = -1, i = -1;
            char rest[256] = "";
            ASSERT_EQ(std::sscanf(l.c_str(), " 03 14:05:09 | UPO     | T%d L%05d %255s", &t, &i, rest), 3)
                << "file " << f << ": " << l;
            ASSERT_EQ(rest, pad) << l;
            ASSERT_EQ(l.substr(l.size() - 2), "\r\n");
            ASSERT_EQ(i, next[t]) << "thread " << t << " in file " << f;
            next[t] = i + 1;
            ++total;
        }
    }
    EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
