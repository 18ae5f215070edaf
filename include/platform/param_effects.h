// Library: platform.
// What a parameter commit, save and reset do outside the table.
//
// The table calls these hooks for the side effects of changed values: port
// power, relay, fan, display, status LED, syslog forwarder, backup
// notification, SD copy, log lines. The base class is the production
// behaviour; tests hand a table a recording subclass.
#pragma once
#include <functional>

class ParamEffects {
public:
    virtual ~ParamEffects();

    // One monitoring-log line of the given categories; the caller has
    // already tested `monitoring` and `moniflags`.
    virtual void log(unsigned categories, int line, const char* text);

    // Backup notification: whether the notification task runs, an anonymous
    // temporary file, the copy of a file into it, and the hand-over of the
    // descriptor to the notification task (false: the caller closes it).
    virtual bool notifyTaskExists();
    virtual int tempFile();
    virtual bool copyFileToFd(const char* path, int fd);
    virtual bool postBackup(int fd);

    // Board: physical USB ports, port power and LED, relay, fan, status LED.
    virtual int usbPortsPhy();
    virtual void switchPort(int port, bool on);
    virtual void setPortLed(int port, int colour, int rate);
    virtual void setRelay(bool on);
    virtual void fanControl(bool on);
    virtual void showWlanLed();

    // The two-character display: whether there is one, queue/remove a
    // text (flags 8 remove, 0x24 blink), its power-failure dot flags.
    virtual bool hasDisplay();
    virtual void displayShow(const char* text, int flags);
    virtual int displayDotFlags();
    // The active interface's link state into *word; false without one.
    virtual bool linkState(int* word);

    // SD card slot state: 0 no card, 1 mount failed, 2 read-only, 3 writable.
    virtual int sdSlotState();
    // Runs copy under the card lock when sdSlotState() is 3; false (copy not
    // run) when the card is not writable.
    virtual bool onWritableCard(const std::function<void()>& copy);
    // Refreshes the support information file in a directory.
    virtual void writeSupportInfo(const char* dir);
    virtual void syncAll();

    // Syslog forwarder: reload request (PM_RELOAD) to a running one (false when none
    // runs) and the start of a new one.
    virtual bool postSysLogNg();
    virtual void startSysLogNg(bool force);
    // The WebDAV backup after a save or a certificate change.
    // True when a backup started (or a waiting one was told to go now).
    virtual bool startWebDavBackup();
    // Factory reset: every key and certificate deleted, also the card's
    // copies (the next start makes a new device pair).
    virtual void deleteKeys();
};

// The production hooks used by tables built without their own.
ParamEffects& defaultParamEffects();

// The start of the syslog forwarder behind ParamEffects::startSysLogNg:
// installed by the process's composition root; without one nothing starts.
using SysLogNgStarter = bool (*)(bool force);
void setSysLogNgStarter(SysLogNgStarter starter);

// The start of the WebDAV backup behind ParamEffects::startWebDavBackup:
// installed by the process's composition root; without one nothing starts.
using WebDavBackupStarter = bool (*)();
void setWebDavBackupStarter(WebDavBackupStarter starter);
