// The update task in the process: refusals, texts, the claim of the
// updater and the parameter copy. (A full write and restart run in the
// harness tests.)
#include "fw_fixture.h"
#include "notify.h"
#include "param_access.h"
#include "product.h"
#include "supervisor.h"
#include "version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace fwtest;

namespace {

std::string versionLine()
{
    return std::string("Version: ") + NqzpSystemParams::sys_version_str + "  &#10143; ";
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> maker;
    int truncateTo;       // -1: whole file
    bool zeroIdentity;    // no identity file: product record all zero
    int error;
    const char* info;
};

class FlasherRefusal : public UpdateRoot, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FlasherRefusal, EndsInStateOneAndLeavesDeviceAndDisplayAlone)
{
    const RefusalCase& c = GetParam();
    std::string path = make("u.bin", c.maker);
    if (c.truncateTo >= 0) {
        ASSERT_EQ(truncate(path.c_str(), c.truncateTo), 0);
    }
    if (c.zeroIdentity)
        std::memset(&product_params, 0, sizeof product_params);
    const std::string before = readAll(device);
    const int fds = openFds();
    const int shutdowns = shutDowns.load();
    SimGpioBoard::get().clearRequests();

    runUpdate(path, "u.bin");

    EXPECT_EQ(Flasher::state.load(), kUpdFailed);
    EXPECT_EQ(Flasher::error.load(), c.error);
    EXPECT_EQ(Flasher::info(), c.info);
    EXPECT_EQ(Flasher::done.load(), 0);
    EXPECT_TRUE(readAll(device) == before) << "the device was written";
    EXPECT_FALSE(displayShowed('D', 'L'));
    EXPECT_EQ(shutDowns.load(), shutdowns);
    EXPECT_EQ(openFds(), fds) << "the file is closed";
}

INSTANTIATE_TEST_SUITE_P(
    Files, FlasherRefusal,
    ::testing::Values(
        RefusalCase{"OtherProduct", {"--compat", "287:1.0", "--payload-size", "3000"}, -1, false, 255,
                    "incompatible software"},
        RefusalCase{"OtherHardware", {"--compat", "295:1.1", "--payload-size", "3000"}, -1, false, 255,
                    "incompatible software"},
        RefusalCase{"TypeFw", {"--type", "fw", "--compat", "295:1.0", "--payload-size", "3000"}, -1, false, 255,
                    "incompatible type:1719074816"},
        RefusalCase{"TypeSw", {"--type", "sw", "--compat", "295:1.0", "--payload-size", "3000"}, -1, false, 255,
                    "incompatible type:1937178624"},
        RefusalCase{"ZeroedIdentityAgainstUnusedWords", {"--compat", "295:1.0", "--payload-size", "3000"}, -1,
                    true, 255, "incompatible software"},
        RefusalCase{"OnePayloadBitFlipped", {"--compat", "295:1.0", "--payload-size", "40000", "--flip-bit",
                                             "200001"}, -1, false, 7, ""},
        RefusalCase{"WrongChecksum", {"--compat", "295:1.0", "--payload-size", "3000", "--checksum", "0x1234"},
                    -1, false, 7, ""},
        RefusalCase{"WrongMagic", {"--magic", "NQDX", "--compat", "295:1.0", "--payload-size", "3000"}, -1,
                    false, 7, ""},
        RefusalCase{"ShortHeader", {"--compat", "295:1.0", "--payload-size", "3000"}, 100, false, 7, ""},
        RefusalCase{"PayloadShorterThanItsLength", {"--compat", "295:1.0", "--payload-size", "40000"}, 20000,
                    false, 7, ""},
        RefusalCase{"LengthNearFourGiB", {"--compat", "295:1.0", "--payload-size", "72", "--length",
                                          "0xFFFFFFF0"}, -1, false, 7, ""}),
    [](const auto& i) { return std::string(i.param.name); });

using FlasherAccepted = UpdateRoot;

// An accepted file whose image cannot be written: the version line with the
// name as the pages show it, the display taken, error 5, no restart.
TEST_F(FlasherAccepted, NameIsEscapedInTheVersionLineAndAWriteFailureIsReported)
{
    std::string path = make("u.bin", {"--compat", "295:1.0", "--version", "20.1.17", "--payload-size", "3000"});
    blockDevice();
    const int shutdowns = shutDowns.load();
    const int exitCode = Task::global_return;
    SimGpioBoard::get().clearRequests();
    runUpdate(path, "<b>x&y.bin");
    EXPECT_EQ(Flasher::state.load(), kUpdFailed);
    EXPECT_EQ(Flasher::error.load(), kUpdErrWrite);
    EXPECT_EQ(Flasher::info(), versionLine() + "&lt;b&gt;x&amp;y.bin");
    EXPECT_EQ(Flasher::fName(), "<b>x&y.bin");
    EXPECT_TRUE(displayShowed('D', 'L'));
    EXPECT_EQ(shutDowns.load(), shutdowns);
    EXPECT_EQ(Task::global_return, exitCode);
}

TEST_F(FlasherAccepted, MailUpdateShowsTheFileVersion)
{
    std::string path = make("u.bin", {"--compat", "295:1.0", "--version", "20.1.17", "--payload-size", "10"});
    blockDevice();
    runUpdate(path, nullptr);
    EXPECT_EQ(Flasher::info(), versionLine() + "20.1.17");
    EXPECT_EQ(Flasher::fName(), "");
}

TEST_F(FlasherAccepted, LongNameIsCutToTheInfoSize)
{
    std::string path = make("u.bin", {"--compat", "295:1.0", "--payload-size", "10"});
    blockDevice();
    runUpdate(path, std::string(400, '<').c_str());
    const std::string info = Flasher::info();
    EXPECT_LE(info.size(), 255u);
    EXPECT_EQ(info.compare(0, versionLine().size(), versionLine()), 0);
    EXPECT_EQ(info.compare(info.size() - 4, 4, "&lt;"), 0) << "no entity is cut";
}

struct TextCase {
    const char* name;
    int state;
    size_t size;
    const char* text;
};

class FlasherStateText : public ::testing::TestWithParam<TextCase> {};

TEST_P(FlasherStateText, TextForTheStateAndTheBuffer)
{
    const TextCase& c = GetParam();
    Flasher::state = c.state;
    Flasher::error = 255;
    Flasher::done = 40;
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    int n = Flasher::stateText(buf, c.size);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(n, int(std::strlen(c.text)));
    Flasher::state = kUpdPrenatal;
    Flasher::error = 0;
    Flasher::done = 0;
}

INSTANTIATE_TEST_SUITE_P(
    States, FlasherStateText,
    ::testing::Values(TextCase{"FailedWith33Bytes", kUpdFailed, 33, "Error:255 Done:40"},
                      TextCase{"FailedWith32Bytes", kUpdFailed, 32, ""},
                      TextCase{"Idle", kUpdPrenatal, 64, "Unexpected!?"},
                      TextCase{"Working", kUpdWorking, 64, "Unexpected!?"},
                      TextCase{"UnexpectedDoesNotFit", kUpdVerifying, 12, ""},
                      TextCase{"UnexpectedJustFits", kUpdVerifying, 13, "Unexpected!?"}),
    [](const auto& i) { return std::string(i.param.name); });

using FlasherStart = UpdateRoot;

TEST_F(FlasherStart, BusyStartClosesTheDescriptor)
{
    std::string path = make("u.bin", {"--compat", "295:1.0", "--payload-size", "10"});
    for (int running : {kUpdAlive, kUpdWorking, kUpdWaitRestart, kUpdRestart}) {
        Flasher::state = running;
        const int fds = openFds();
        int fd = openRead(path);
        EXPECT_EQ(startUpdate(fd, "u.bin"), kUpdCheckBusy);
        EXPECT_EQ(openFds(), fds);
        EXPECT_EQ(Flasher::state.load(), running);
    }
    Flasher::state = kUpdPrenatal;
    EXPECT_EQ(startUpdate(-1, nullptr), kUpdCheckNoFile);
}

class FlasherParamCopy : public UpdateRoot {
protected:
    void SetUp() override
    {
        UpdateRoot::SetUp();
        ASSERT_TRUE(writeAll(root + "/etc/params.dat", kParams));
        path = make("u.bin", {"--compat", "295:1.0", "--payload-size", "10"});
        blockDevice();
        clearRing();
    }
    void TearDown() override
    {
        noti = nullptr;
        paramSet(pk::notibup_, 1, "off");
        paramSet(pk::notibup_, 2, "off");
        Flasher::postParamCopy = saved;
        clearRing();
        UpdateRoot::TearDown();
    }
    // Takes the backup events out of the ring; their descriptors.
    static std::vector<int> takeBackups()
    {
        std::vector<int> fds;
        Notify* n = noti.load();
        noti = reinterpret_cast<Notify*>(&ringOwner);
        if (NotiRing::lock()) {
            for (int i = 0; i < NotiRing::kRingSlots; ++i) {
                if (!NotiRing::takeMailPending(i))
                    continue;
                NotiRing::takeTrapPending(i);
                NotiEvent& e = NotiRing::slot(i);
                if (e.event == evParamBackup) {
                    fds.push_back(e.value);
                    e.value = -1;
                }
            }
            NotiRing::unlock();
        }
        noti = n;
        return fds;
    }
    static void clearRing()
    {
        for (int fd : takeBackups())
            close(fd);
    }
    static std::string readFd(int fd)
    {
        std::string s;
        char b[512];
        ssize_t n;
        while ((n = read(fd, b, sizeof b)) > 0)
            s.append(b, size_t(n));
        return s;
    }

    static constexpr const char* kParams = "hostname=flasher\nnotibup_1=on\n";
    static inline long ringOwner = 0;
    std::string path;
    bool (*saved)(int) = Flasher::postParamCopy;
};

TEST_F(FlasherParamCopy, BackupOnPostsTheFileToTheRing)
{
    for (int index : {1, 2}) {
        paramSet(pk::notibup_, index, "on");
        paramSet(pk::notibup_, 3 - index, "off");
        noti = reinterpret_cast<Notify*>(&ringOwner);
        runUpdate(path, "u.bin");
        std::vector<int> fds = takeBackups();
        ASSERT_EQ(fds.size(), 1u) << "notibup_" << index;
        EXPECT_EQ(readFd(fds[0]), kParams);
        close(fds[0]);
    }
}

TEST_F(FlasherParamCopy, NothingWithoutNotificationsOrBackupSwitch)
{
    const int fds = openFds();
    paramSet(pk::notibup_, 1, "on");
    noti = nullptr;
    runUpdate(path, "u.bin");
    EXPECT_TRUE(takeBackups().empty());
    paramSet(pk::notibup_, 1, "off");
    noti = reinterpret_cast<Notify*>(&ringOwner);
    runUpdate(path, "u.bin");
    EXPECT_TRUE(takeBackups().empty());
    EXPECT_EQ(openFds(), fds);
}

TEST_F(FlasherParamCopy, RefusedHandOverClosesTheCopy)
{
    static std::atomic<int> offered{-1};
    Flasher::postParamCopy = [](int fd) {
        offered = fd;
        return false;
    };
    paramSet(pk::notibup_, 1, "on");
    noti = reinterpret_cast<Notify*>(&ringOwner);
    const int fds = openFds();
    runUpdate(path, "u.bin");
    EXPECT_GE(offered.load(), 0);
    EXPECT_EQ(openFds(), fds);
    EXPECT_EQ(Flasher::error.load(), kUpdErrWrite) << "the update went on";
}

// Two uploads at the same moment: one update runs, the other is told so,
// and no descriptor is left open. The running task is held in its
// parameter copy until both starts have answered.
using FlasherStartTogether = FlasherParamCopy;

TEST_F(FlasherStartTogether, OneTaskRunsTheOtherIsToldItIsBusy)
{
    static std::atomic<bool> release{false};
    static std::atomic<int> inCopy{0};
    Flasher::postParamCopy = [](int) {
        ++inCopy;
        while (!release.load())
            usleep(200);
        return false;
    };
    paramSet(pk::notibup_, 1, "on");
    noti = reinterpret_cast<Notify*>(&ringOwner);
    const int fds = openFds();
    for (int round = 0; round < 100; ++round) {
        int a = openRead(path), b = openRead(path);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        release = false;
        inCopy = 0;
        std::atomic<int> ready{0};
        int ra = 1, rb = 1;
        auto go = [&ready](int fd, int* r) {
            ++ready;
            while (ready.load() < 2) {
            }
            *r = startUpdate(fd, "u.bin");
        };
        std::thread ta(go, a, &ra), tb(go, b, &rb);
        ta.join();
        tb.join();
        EXPECT_TRUE((ra == 0 && rb == kUpdCheckBusy) || (ra == kUpdCheckBusy && rb == 0))
            << "round " << round << ": " << ra << " " << rb;
        release = true;
        ASSERT_TRUE(waitUpdateEnded());
        EXPECT_EQ(inCopy.load(), 1);
        EXPECT_EQ(Flasher::error.load(), kUpdErrWrite);
    }
    EXPECT_EQ(openFds(), fds);
}

}  // namespace
