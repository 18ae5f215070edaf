#include "moni.h"
#include "moni_fixture.h"
#include "moni_forward.h"
#include "moni_standin.h"
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <string>
#include "param_access.h"
#include "recording_task.h"

namespace {

class MoniLogForward : public MoniFixture {
protected:
    void SetUp() override
    {
        MoniFixture::SetUp();
        forwarderStandinStall(false);
        forwarderStandinStart();
        forwarderStandinClear();
        paramSet("syslogng", "on");
    }
    void TearDown() override
    {
        forwarderStandinStall(false);
        forwarderStandinStop();
        MoniForwardLine l;
        while (moniForwardPop(&l)) {
        }
        forwarderStandinClear();
        MoniFixture::TearDown();
    }
};

TEST_F(MoniLogForward, LinesGoOutInFileOrder)
{
    int first = __LINE__ + 1;
    mprintf(MONI_STA, __FILE__, __LINE__, "one");
    mprintf(MONI_ERR, __FILE__, __LINE__, "two");
    std::vector<MoniForwardLine> got = forwarderStandinLines(2, 2000);
    ASSERT_EQ(got.size(), 2u);
    std::vector<std::string> file = readLines(logPath(0));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].pri, 13);
        EXPECT_STREQ(got[i].tag, "TestBox");
        EXPECT_EQ(got[i].number, first + i);
        EXPECT_EQ(got[i].taskId, 0) << "written outside any task";
        EXPECT_EQ(std::string(got[i].text, got[i].length), file[i]);
    }
}

TEST_F(MoniLogForward, LineOfATaskCarriesItsId)
{
    SeenMessages seen;
    std::atomic<int> written{0};
    int id = (new RecordingTask("USBSRV", &seen, [&](RecordingTask*) {
                 written = mprintf(MONI_UPO, __FILE__, __LINE__, "from a task");
             }))->start(0);
    ASSERT_GT(id, 0);
    std::vector<MoniForwardLine> got = forwarderStandinLines(1, 2000);
    EXPECT_TRUE(endAllTasks());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GT(written.load(), 0);
    EXPECT_EQ(got[0].taskId, id);
}

TEST_F(MoniLogForward, NothingWhileSyslogOffOrForwarderGone)
{
    paramSet("syslogng", "off");
    mprintf(MONI_STA, __FILE__, __LINE__, "not forwarded");
    forwarderStandinStop();
    paramSet("syslogng", "on");
    mprintf(MONI_STA, __FILE__, __LINE__, "no forwarder");
    MoniForwardLine l;
    EXPECT_FALSE(moniForwardPop(&l));
    EXPECT_TRUE(forwarderStandinLines().empty());
    EXPECT_EQ(readLines(logPath(0)).size(), 2u);
}

TEST_F(MoniLogForward, StalledForwarderDropsOnlyFromTheForwarding)
{
    forwarderStandinStall(true);
    unsigned long dropped = moniForwardDropped();
    constexpr int kExtra = 40;
    for (int i = 0; i < kMoniForwardSlots + kExtra; ++i)
        ASSERT_GT(mprintf(MONI_UPO, __FILE__, __LINE__, "line %d", i), 0);
    EXPECT_EQ(readLines(logPath(0)).size(), size_t(kMoniForwardSlots + kExtra));
    EXPECT_EQ(moniForwardDropped() - dropped, static_cast<unsigned long>(kExtra));
    forwarderStandinStall(false);
    std::vector<MoniForwardLine> got = forwarderStandinLines(kMoniForwardSlots, 5000);
    ASSERT_EQ(got.size(), size_t(kMoniForwardSlots));
    for (int i = 0; i < kMoniForwardSlots; ++i)
        ASSERT_EQ(std::string(got[i].text, got[i].length).substr(25),
                  "line " + std::to_string(i) + "\r\n");
}

}  // namespace

namespace {

// The queue on its own: the forwarder stand-in is not running here.
class MoniLogForwardQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        MoniForwardLine l;
        while (moniForwardPop(&l)) {
        }
        drainCounter();
    }
    static void drainCounter()
    {
        uint64_t n;
        while (read(moniForwardFd(), &n, sizeof n) == sizeof n) {
        }
    }
    static bool readable()
    {
        pollfd p{moniForwardFd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }
    static MoniForwardLine make(int n)
    {
        MoniForwardLine l{};
        l.pri = 13;
        l.number = n;
        l.length = std::snprintf(l.text, sizeof l.text, "line %d\r\n", n);
        return l;
    }
};

TEST_F(MoniLogForwardQueue, DescriptorWakesTheForwarder)
{
    EXPECT_FALSE(readable());
    ASSERT_TRUE(moniForwardPush(make(1)));
    EXPECT_TRUE(readable());
}

TEST_F(MoniLogForwardQueue, OrderKeptAcrossManyWraps)
{
    constexpr int kBatch = kMoniForwardSlots - 56;  // never full, wraps every pass
    int pushed = 0, next = 0;
    for (int pass = 0; pass < 7; ++pass) {
        for (int i = 0; i < kBatch; ++i)
            ASSERT_TRUE(moniForwardPush(make(pushed++)));
        MoniForwardLine l;
        while (moniForwardPop(&l)) {
            ASSERT_EQ(l.number, next++);
            ASSERT_EQ(std::string(l.text, l.length), "line " + std::to_string(l.number) + "\r\n");
        }
    }
    EXPECT_EQ(next, pushed);
}

}  // namespace
