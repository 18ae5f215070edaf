#include "notify_fixture.h"
#include "recording_task.h"
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <string>

namespace {

const std::string k200(200, 'm');
const std::string k40(40, 's');
const std::string k100(100, 'o');
const std::string k128(128, 'm');
const std::string k32(32, 's');

struct TextCase {
    const char* name;
    uint32_t event;
    const char* texts[4];
    std::string expect[4];
};

const TextCase kTextCases[] = {
    {"NullTextsBecomeMarks", evDevAttached, {nullptr, nullptr, nullptr, nullptr},
     {"-?-", "-?-", "-?-", "-?-"}},
    {"LongTextsAreCut", evDevConnected, {k200.c_str(), k200.c_str(), k40.c_str(), k100.c_str()},
     {k200.substr(0, 128), k200.substr(0, 128), k40.substr(0, 32), k100.substr(0, 64)}},
    {"ExactCapacityKept", evSdIn, {k128.c_str(), "", k32.c_str(), "l"},
     {k128, "", k32, "l"}},
    {"PowerSupplyNoTexts", evPowerSupply, {"a", "b", "c", "d"}, {"", "", "", ""}},
    {"NetLinkNoTexts", evNetLink, {nullptr, nullptr, nullptr, nullptr}, {"", "", "", ""}},
    {"PowerLimitTextOneOnly", evUsbPowerLimit, {"port 3 off", "b", "c", "d"},
     {"port 3 off", "", "", ""}},
    {"OverheatNullTextOne", evOverheat, {nullptr, nullptr, nullptr, nullptr}, {"-?-", "", "", ""}},
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotifyRingContents : public RingFixture, public ::testing::WithParamInterface<TextCase> {};

TEST_P(NotifyRingContents, SlotHoldsTheTextsTheEventRecords)
{
    const TextCase& c = GetParam();
    fill(NotiRing::kRingSlots);  // the case's post overwrites a slot with old texts
    ASSERT_TRUE(NotiRing::post(c.event, 7, c.texts[0], c.texts[1], c.texts[2], c.texts[3]));
    ASSERT_TRUE(NotiRing::lock());
    const NotiEvent& e = NotiRing::slot(0);
    EXPECT_EQ(e.event, c.event);
    EXPECT_EQ(e.value, 7);
    EXPECT_EQ(std::string(e.text1), c.expect[0]);
    EXPECT_EQ(std::string(e.text2), c.expect[1]);
    EXPECT_EQ(std::string(e.text3), c.expect[2]);
    EXPECT_EQ(std::string(e.text4), c.expect[3]);
    NotiRing::unlock();
}

INSTANTIATE_TEST_SUITE_P(Events, NotifyRingContents, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

class NotifyRingPost : public RingFixture {};

TEST_F(NotifyRingPost, SeventeenthPostReplacesTheFirst)
{
    fill(16);
    ASSERT_TRUE(NotiRing::post(evSdOut, 1700, "x", "y", "z", "w"));
    ASSERT_TRUE(NotiRing::lock());
    EXPECT_EQ(NotiRing::slot(0).event, evSdOut);
    EXPECT_EQ(NotiRing::slot(0).value, 1700);
    EXPECT_EQ(NotiRing::slot(1).value, 1);  // second post still there
    EXPECT_EQ(NotiRing::mailPending(), 0xffffu);
    EXPECT_EQ(NotiRing::trapPending(), 0xffffu);
    NotiRing::unlock();
}

TEST_F(NotifyRingPost, PostAfterConsumerClearedSetsBothBitsAgain)
{
    fill(3);
    ASSERT_TRUE(NotiRing::lock());
    EXPECT_TRUE(NotiRing::takeMailPending(1));
    EXPECT_FALSE(NotiRing::takeMailPending(1));
    NotiRing::clearTrapPending(0x7);
    EXPECT_EQ(NotiRing::mailPending(), 0x5u);
    EXPECT_EQ(NotiRing::trapPending(), 0x0u);
    NotiRing::unlock();
    fill(15);  // wraps: slots 3..15, 0 and 1 written again
    ASSERT_TRUE(NotiRing::lock());
    EXPECT_EQ(NotiRing::mailPending(), 0xffffu);
    EXPECT_EQ(NotiRing::trapPending(), 0xfffbu);
    NotiRing::unlock();
}

TEST_F(NotifyRingPost, DisplacedBackupDescriptorIsClosed)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(NotiRing::post(evParamBackup, fd, nullptr, nullptr, nullptr, nullptr));
    fill(15);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "closed before its slot was reused";
    fill(1);
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(NotifyRingPost, BackupDescriptorTakenByConsumerIsNotClosedAgain)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(NotiRing::post(evParamBackup, fd, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(NotiRing::lock());
    close(NotiRing::slot(0).value);
    NotiRing::slot(0).value = -1;
    NotiRing::unlock();
    int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);  // likely the same number
    fill(16);
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
}

TEST_F(NotifyRingPost, NotificationsOffStoresNothing)
{
    fill(2);
    noti = nullptr;
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(NotiRing::post(evParamBackup, fd, nullptr, nullptr, nullptr, nullptr));
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the poster still owns its descriptor";
    close(fd);
    noti = fakeNotify();
    ASSERT_TRUE(NotiRing::lock());
    EXPECT_EQ(NotiRing::slot(2).value, -1);
    EXPECT_EQ(NotiRing::mailPending(), 0x3u);
    NotiRing::unlock();
    ASSERT_TRUE(NotiRing::post(evSdIn, 42, "", "", "", ""));
    ASSERT_TRUE(NotiRing::lock());
    EXPECT_EQ(NotiRing::slot(2).value, 42) << "a refused post must not advance the ring";
    NotiRing::unlock();
}

TEST_F(NotifyRingPost, SignalWithoutTaskSendsNothing)
{
    notifyTid = -1;
    EXPECT_FALSE(NotiRing::signal(evSdIn, -1));
    EXPECT_FALSE(NotiRing::signal(evMoniLogMail, 3));
}

TEST_F(NotifyRingPost, SignalSendsOneMessageToTheTask)
{
    SeenMessages seen;
    int id = (new RecordingTask("Notify", &seen))->start(0);
    ASSERT_GT(id, 0);
    notifyTid = id;
    EXPECT_TRUE(NotiRing::signal(evDevAttached, -1));
    EXPECT_TRUE(NotiRing::signal(evMoniLogMail, 7));
    std::vector<PipeMsg> got = seen.waitFor(2);
    EXPECT_TRUE(endAllTasks());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].to, id);
    EXPECT_EQ(got[0].flags, unsigned(PM_NOTIFY));
    EXPECT_EQ(uint32_t(got[0].data1), uint32_t(evDevAttached));
    EXPECT_EQ(got[0].data2, -1);
    EXPECT_EQ(got[1].flags, unsigned(PM_NOTIFY));
    EXPECT_EQ(uint32_t(got[1].data1), uint32_t(evMoniLogMail));
    EXPECT_EQ(got[1].data2, 7);
}

TEST_F(NotifyRingPost, ClearPendingMasksWorksWithNotificationsOff)
{
    fill(5);
    noti = nullptr;
    NotiRing::clearPendingMasks();
    noti = fakeNotify();
    ASSERT_TRUE(NotiRing::lock());
    EXPECT_EQ(NotiRing::mailPending(), 0u);
    EXPECT_EQ(NotiRing::trapPending(), 0u);
    NotiRing::unlock();
}

}  // namespace
