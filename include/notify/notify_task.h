// Library: notify.
// The notification task: it reads the event ring of notify.h and sends the
// event mails and SNMP traps, polls the mailbox for command mails and mails
// the monitoring log.
//
// The object itself is the notification task: its Mail base sends every
// mail, its Task base runs the loop. The ring operations are NotiRing's
// (notify.h) and need no object.
#pragma once
#include "iobuffer.h"
#include "mail.h"
#include "notify.h"
#include "task.h"
#include "trap_sender.h"
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Event mails delivered and failed, per recipient slot 1 and 2 (the
// notification task counts, the pages read).
extern std::atomic<int> NotieSOk[2];
extern std::atomic<int> NotieSKo[2];

class Notify : public Mail, public Task {
public:
    // Traps go to `traps` (none: nowhere); the task only sends them when
    // trapsConfigured.
    explicit Notify(bool trapsConfigured, TrapSender* traps = nullptr);
    ~Notify() override;

    // ---- the task (notify library) ----
    // Zeroes the mail counters, ends at once when another notification task
    // runs, else draws the TAN and runs the loop until pmFIN or a command
    // mail's reboot. `noti` and `notifyTid` are this task's only while it
    // runs: they are cleared on every way out.
    void run() override;
    // PM_NOTIFY: evPop3Now makes the poll due; a trap-worthy event sends
    // the pending traps at once; evMoniLogMail marks log file `value` (0..10,
    // negative: all finished files) for mailing. PM_RELOAD (its record's
    // reload): reread the configuration. Returns the flags, so that both
    // end the task's wait.
    unsigned msgHdlr(PipeMsg* msg) override;
    // The orderly end's last mail pass: asks the running task for one pass
    // (the events the ring holds are mailed) and waits at most ms for it to
    // end. True when it ended in time or no notification task runs.
    static bool lastMailPass(int ms);
    // The orderly end, after the last mail pass: when the task mails events,
    // those still waiting for a mail (pending, or in a mail not delivered:
    // the pass ran out of time or its mail failed) go into the pending-mails
    // file (pending_mails.h) for the next start. Nothing when none waits.
    static void keepUnmailed();
    // The task's start, before notifications are on: the events of the
    // pending-mails file go back into the ring as waiting for a mail (their
    // times and order kept, ahead of this start's events) and the file is
    // removed. When no recipient is set, or the file is unusable, they are
    // dropped with one log line.
    void restorePendingMails();
    // Set by lastMailPass: an orderly end is under way, so a mail that
    // fails keeps its slots in flight for keepUnmailed.
    static std::atomic<bool> ending;
    // Whether the last configuration step of a task had events on (kept
    // after the task ends).
    static std::atomic<bool> eventMailsOn;
    // Waits on the pipe for ticks; returns early once a command is set or
    // the mailbox poll is due.
    void sleepFor(int64_t ticks);
    // The configuration step: pop3On, eventsOn and `noti`; the restart traps
    // and mail on the first step that finds anything enabled. True when
    // events are on, else pop3On.
    bool readConfig(bool& pop3On, bool& eventsOn, bool& restartAnnounced);
    // Its rule for events: traps configured, or a recipient (mailto_) whose
    // notisys_, notiusb_ or notistat_ is on.
    static bool eventsWanted(bool trapsConfigured);
    // The daily status report: rereads a stale schedule, else sends the
    // report inside its 10-minute window (and marks the schedule stale).
    void checkDailyStatus();

    // ---- command mails (notify library) ----
    // Answers or applies one command mail whose headers were read. Replies
    // go only to a configured recipient (mailto_1/2) that sent the mail;
    // "set parameters" and "update dsv" act on the current TAN whoever
    // sent them. False when the message was refused or failed.
    bool handleMail(PopMsg& msg) override;
    // The help text that follows the status header of a help reply.
    static void helpText(ioBuffer& body);
    // The text of a fetchBody failure.
    static const char* updateErrorText(int code);

    // ---- SNMP traps (notify library) ----
    // With evRestart: the cold- or warm-start traps. Otherwise every pending
    // trap of the ring that the switches allow. False when the pass could
    // not run (no traps configured, agent not up, lock not had): the
    // allowed bits then stay pending (without traps configured the mask is
    // cleared).
    bool sendTraps(uint32_t events, int value);
    // The variables of ring slot e (read with the ring lock held).
    static TrapVarList trapVarbinds(const NotiEvent& e, bool v3);
    // Event number and untranslated text of an event (its text formatted
    // with the slot's user where it has one, at most 126 characters).
    static int trapNumber(uint32_t event);
    static std::string trapText(const NotiEvent& e);
    // The enterprise subtree of the traps: 1.3.6.1.4.1.<number>.2.51.
    static std::vector<uint32_t> trapBase();

    // Periods in ticks: the wait before the first pass, the loop's sleep
    // and the daily-status check period. Tests shorten them.
    int64_t startWaitTicks = 1000;
    int64_t loopTicks = 3000;
    int64_t statusTicks = 36000;

    // ---- notification mails (notify library) ----
    // What an event mail is made of: subject, its recipient (slot 0/1 of
    // mailto_), body, attachment (empty: none) and its name.
    struct EventMail {
        char subject[256] = "";
        char eventText[128] = "";
        std::string to;  // empty: no mail
        int slot = 0;
        ioBuffer body;
        ioBuffer attach;
        char attachName[64] = "";
        ~EventMail();
    };
    // The event bits of e that recipient (0/1) gets: those of the
    // categories its switches (notisys_, notiusb_, notisdcard_, notistat_,
    // notibup_) have on.
    static uint32_t eventsFor(uint32_t events, int recipient);
    // One mail per recipient for the OR of event bits, each with only the
    // events its switches allow (so a parameter backup goes only where
    // notibup_ is on) and a subject naming every category it carries. The
    // ring's pending slots of those events are read for both and cleared
    // after; the backup file is read once. False when neither got a mail.
    static bool composeEventMails(uint32_t events, EventMail (&mails)[2]);
    // Recipient's mail of composeEventMails: false without a subject or an
    // address. backup: the file to attach when the recipient takes backups.
    static bool composeEventMail(uint32_t events, int recipient, const ioBuffer& backup, bool backupWithheld,
                                 EventMail& m);
    // The mails of composeEventMails, each sent on its own: true when every
    // mail composed was delivered (also when none was), false when one
    // failed.
    bool sendEventMail(uint32_t events);
    // Mails monitoring-log file index (0..10), or all finished files
    // (negative). True when the server accepted it.
    bool sendMoniLog(int index);

    // Texts of the mails and of the command-mail replies.
    static void usbDeviceList(ioBuffer& body);
    static void statusBody(ioBuffer& body, const char* eventText);
    static void fullStatus(ioBuffer& body, bool paramsOnly);
    // Sections of the event mail; each takes the ring lock for its pass.
    // Called alone, a section clears the pending bits of the slots it
    // wrote; within composeEventMails the slots are fixed and cleared once.
    static void usbEventsBody(ioBuffer& body);
    static void powerSupplyBody(ioBuffer& body);
    static void networkLinkBody(ioBuffer& body);
    static void sdCardBody(ioBuffer& body);
    static void overheatBody(ioBuffer& body);
    static void usbPowerBody(ioBuffer& body);
    // The first usable pending backup into attach (emptied when none);
    // every pending backup descriptor is closed and set to -1. Over a link
    // without TLS the file is withheld: body gets a line saying so.
    static void paramBackupAttachment(ioBuffer& body, ioBuffer& attach, bool linkSecure);

    // Body limit of the all-files log mail (newest files that fit).
    static int moniAllLimit;

    bool trapsConfigured;
    // Where the traps go: the record's sender (the SNMP agent's library),
    // or one that sends nothing. Never null.
    TrapSender* const trapSender;
    // Log files to mail: bit i for file index i (0..10), kMoniAll for all
    // finished files. A second file finished before the next pass is
    // mailed too, oldest index first.
    static constexpr uint32_t kMoniAll = 1u << 11;
    uint32_t moniPending = 0;
    // Bit 0: reread the configuration; bit 1: mail the monitoring log;
    // bit 2: a last mail pass was asked for (the orderly end).
    uint32_t commands = 0;
    // The daily-status time: minute, hour and tm_wday (7: every day).
    bool scheduleStale = true;
    struct tm schedule {};

protected:
    // Seams of the task body: the mails, the mailbox poll and the reboot.
    // Tests record them. mailEvents: false when a mail was not delivered.
    virtual bool mailEvents(uint32_t events) { return sendEventMail(events); }
    virtual bool mailMoniLog(int index) { return sendMoniLog(index); }
    virtual bool pollMailbox() { return pop3Session(); }
    // Starts the shutdown task for a reboot, 1 s ahead.
    virtual void startReboot();
    // Hands a checked update file to the update task (restart flag set);
    // startUpdate's result. The descriptor is the task's from here on.
    virtual int startUpdateTask(int fd);
    // One pass of the loop after its sleep: configuration, log mails,
    // event mail, daily status, pending traps.
    void loopPass();

    bool pop3On_ = false;
    bool eventsOn_ = false;
    bool restartAnnounced_ = false;
    int64_t nextStatusCheck_ = INT64_MIN;
    // The last-pass request being served (its ticket) and the one to answer
    // once the pass that started after it ends.
    int lastPassAsked_ = 0;

private:
    bool trapPass();
    bool inTrapPass_ = false;
    bool trapAgain_ = false;
    // A signals mark served inside a trap pass: answered when the pass ends.
    bool markDue_ = false;
    int dueMark_ = 0;
};
