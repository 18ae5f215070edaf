#include "notify_task_fixture.h"
#include "mail.h"
#include "notify_services.h"
#include "param_access.h"
#include "process_state.h"
#include "paramdefs.h"
#include "ptable.h"

#include <chrono>
#include <thread>

TaskRecord g_task;

void TaskRecord::clear()
{
    std::lock_guard<std::mutex> l(m);
    mails.clear();
    moniMails.clear();
    polls = reboots = 0;
    delivered = true;
    hookOn = 0;
    hook = nullptr;
}

std::vector<uint32_t> TaskRecord::mailsSeen()
{
    std::lock_guard<std::mutex> l(m);
    return mails;
}

int TaskRecord::pollsSeen()
{
    std::lock_guard<std::mutex> l(m);
    return polls;
}

bool RecordingNotify::mailEvents(uint32_t events)
{
    std::function<void()> hook;
    bool delivered;
    {
        std::lock_guard<std::mutex> l(g_task.m);
        g_task.mails.push_back(events);
        if (events & g_task.hookOn)
            hook = g_task.hook;
        delivered = g_task.delivered;
    }
    if (hook)
        hook();
    return delivered;
}

bool RecordingNotify::mailMoniLog(int index)
{
    std::lock_guard<std::mutex> l(g_task.m);
    g_task.moniMails.push_back(index);
    return true;
}

bool RecordingNotify::pollMailbox()
{
    std::lock_guard<std::mutex> l(g_task.m);
    ++g_task.polls;
    return false;
}

void RecordingNotify::startReboot()
{
    std::lock_guard<std::mutex> l(g_task.m);
    ++g_task.reboots;
}

bool RecordingTraps::acquire(int)
{
    if (const int ms = acquireDelayMs.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard<std::mutex> l(m_);
    held_ = up;
    return held_;
}

void RecordingTraps::release()
{
    std::lock_guard<std::mutex> l(m_);
    held_ = false;
}

void RecordingTraps::easyTrap(int generic, int specific)
{
    std::lock_guard<std::mutex> l(m_);
    if (held_)
        sent_.push_back({'e', generic, specific, {}});
}

void RecordingTraps::v1Trap(int generic, int specific, const TrapVarList& vars)
{
    std::lock_guard<std::mutex> l(m_);
    if (held_)
        sent_.push_back({'1', generic, specific, vars});
}

void RecordingTraps::v3Trap(const TrapVarList& vars)
{
    std::lock_guard<std::mutex> l(m_);
    if (held_)
        sent_.push_back({'3', 0, 0, vars});
}

void RecordingTraps::count(int n)
{
    std::lock_guard<std::mutex> l(m_);
    counted_ += n;
}

std::vector<SentTrap> RecordingTraps::taken()
{
    std::lock_guard<std::mutex> l(m_);
    std::vector<SentTrap> out;
    out.swap(sent_);
    return out;
}

int RecordingTraps::counted()
{
    std::lock_guard<std::mutex> l(m_);
    return counted_;
}

namespace {

// Settings these tests change beyond the mail fixture's, with their values
// before the first test.
struct Key {
    const char* name;
    int index;
};
const Key kTaskKeys[] = {
    {"pop3", 0},         {"pop3_poll", 0},   {"notistat_d", 0}, {"notistat_h", 0},  {"notistat_tm", 0},
    {"trapversion_", 1}, {"trapversion_", 2}, {"trapusb", 0},   {"trapsys", 0},     {"trap_sdcard", 0},
    {"life", 0},         {"monitoring", 0},
};
std::vector<std::string>& taskDefaults()
{
    static std::vector<std::string> d = [] {
        std::vector<std::string> v;
        for (const Key& k : kTaskKeys)
            v.push_back(paramText(k.name, k.index));
        return v;
    }();
    return d;
}

}  // namespace

void TaskFixture::SetUp()
{
    MailFixture::SetUp();
    const std::vector<std::string>& d = taskDefaults();
    for (size_t i = 0; i < d.size(); ++i)
        paramSet(kTaskKeys[i].name, d[i].c_str(), kTaskKeys[i].index);
    paramSet(pk::monitoring, "off");
    // No change left pending for the task's next commit: the settings put
    // back above (or an earlier test's) would otherwise ask for a reboot.
    int count = 0;
    Param* const* items = paramTable().items(&count);
    for (int i = 0; i < count; ++i)
        items[i]->setChanged(false);
    noti = nullptr;
    notifyTid = -1;
    Mail::nextPop = 0;
    KickOff = -1;
    g_task.clear();
    notifyService().announceSd = nullptr;
    Notify::ending = false;
    Notify::eventMailsOn = false;
}

void TaskFixture::TearDown()
{
    g_task.clear();
    KickOff = -1;
    MailFixture::TearDown();
}

bool TaskFixture::waitUntil(const std::function<bool()>& pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
