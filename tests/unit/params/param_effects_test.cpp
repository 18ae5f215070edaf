#include "fixture.h"
#include "paths.h"
#include "sdslot.h"
#include "task.h"
#include <unistd.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A stand-in syslog forwarder: counts the reload messages it receives.
class Forwarder : public Task {
public:
    explicit Forwarder(std::atomic<int>* reloads) : Task("SysLogNg"), reloads_(reloads) {}
    void run() override
    {
        for (;;)
            receive();
    }
    unsigned msgHdlr(PipeMsg* msg) override
    {
        if (msg->flags & PM_HUP)
            ++*reloads_;
        return msg->flags & ~PM_HUP;
    }

private:
    std::atomic<int>* reloads_;
};

template <class P>
bool eventually(P pred)
{
    for (int i = 0; i < 500; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

TEST(ParamEffectsProduction, SyslogReloadReachesARunningForwarder)
{
    ParamEffects& e = defaultParamEffects();
    EXPECT_FALSE(e.postSysLogNg()) << "none runs";
    std::atomic<int> reloads{0};
    auto* f = new Forwarder(&reloads);
    ASSERT_GE(f->start(0), 0);
    EXPECT_TRUE(e.postSysLogNg());
    EXPECT_TRUE(eventually([&] { return reloads.load() == 1; }));
    PipeMsg fin = pmFIN;
    Task::postByName("SysLogNg", &fin);
    EXPECT_TRUE(eventually([] {
        PipeMsg none = {0, 0, 0, 0};
        return Task::postByName("SysLogNg", &none) == 0;
    }));
}

TEST(ParamEffectsProduction, SlotStateAndBackupCopy)
{
    TempRoot root;
    ParamEffects& e = defaultParamEffects();
    SND::slots.state = SD_READONLY;
    EXPECT_EQ(e.sdSlotState(), SD_READONLY);
    SND::slots.state = SD_REMOVED;

    root.write("/etc/params.dat", " dsv_port = 9200\n");
    int fd = e.tempFile();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(e.copyFileToFd(sysPath("/etc/params.dat").c_str(), fd));
    char buf[64] = {};
    ASSERT_EQ(pread(fd, buf, sizeof buf - 1, 0), 17);
    EXPECT_STREQ(buf, " dsv_port = 9200\n");
    close(fd);
}

}  // namespace
