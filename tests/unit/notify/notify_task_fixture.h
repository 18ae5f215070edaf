// The notification task's tests: a Notify whose mails, mailbox poll and
// reboot are recorded instead of done, a recording trap sender, and the
// settings these tests change put back after each test.
#pragma once
#include "mail_fixture.h"
#include "notify_task.h"
#include "trap_sender.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// What the recording task did; outlives the task (a started task deletes
// itself when it ends).
struct TaskRecord {
    std::mutex m;
    std::vector<uint32_t> mails;  // the event bits of each event mail
    std::vector<int> moniMails;   // the file index of each log mail
    int polls = 0;
    int reboots = 0;
    // What the recorded mails report: delivered or not.
    bool delivered = true;
    // Runs inside the mail of these events (as if during delivery).
    uint32_t hookOn = 0;
    std::function<void()> hook;

    void clear();
    std::vector<uint32_t> mailsSeen();
    int pollsSeen();
};
extern TaskRecord g_task;

class RecordingNotify : public Notify {
public:
    RecordingNotify(bool traps, TrapSender* sender) : Notify(traps, sender) {}
    using Notify::loopPass;
    bool eventsOn() const { return eventsOn_; }
    bool pop3On() const { return pop3On_; }
    void requestCommit(uint32_t bits) { commitRequest = bits; }
    void configure() { readConfig(pop3On_, eventsOn_, restartAnnounced_); }

protected:
    bool mailEvents(uint32_t events) override;
    bool mailMoniLog(int index) override;
    bool pollMailbox() override;
    void startReboot() override;
};

// One trap call as the sender saw it.
struct SentTrap {
    char kind;  // 'e' easy trap, '1' SNMPv1, '3' SNMPv3
    int generic;
    int specific;
    TrapVarList vars;
};

class RecordingTraps : public TrapSender {
public:
    bool acquire(int timeoutMs) override;
    void release() override;
    void easyTrap(int generic, int specific) override;
    void v1Trap(int generic, int specific, const TrapVarList& vars) override;
    void v3Trap(const TrapVarList& vars) override;
    void count(int n) override;

    std::vector<SentTrap> taken();
    int counted();
    bool up = true;
    // An agent slow to hand over its library (each acquire waits this long).
    std::atomic<int> acquireDelayMs{0};

private:
    std::mutex m_;
    std::vector<SentTrap> sent_;
    int counted_ = 0;
    bool held_ = false;
};

class TaskFixture : public MailFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Waits up to ms for pred; true when it held.
    static bool waitUntil(const std::function<bool()>& pred, int ms = 5000);

    RecordingTraps traps;
};
