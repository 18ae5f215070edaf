// Library: notify.
// The two upload tasks over the WebDAV client. Their waits are members
// with the production values; tests shorten them before start().
#pragma once
#include "webdav.h"

// Uploads one finished monitoring log file under a running number, then
// the index file the next number is taken from.
class WebDavMoni : public WebDav {
public:
    explicit WebDavMoni(int index);
    ~WebDavMoni() override;
    void run() override;

    // How long the task waits for start-up to open the uploads.
    int64_t startWaitTicks = 50;
    int startWaitTries = 60;

    int fileNumber() const { return number_; }
    const char* remoteFile() const { return remote_; }

private:
    char remote_[128] = {};
    int number_;
    int index_;
    bool holds_ = false;  // this task counts in WebDav::incas
};

// Uploads the backup: the parameter file, the certificate files and the
// backup information file, in up to ten passes.
class WebDavBUp : public WebDav {
public:
    explicit WebDavBUp(int delaySeconds);
    ~WebDavBUp() override;
    void run() override;
    // Stores the certificate files that exist and every CA certificate;
    // true when all were stored.
    bool putCertificates();

    // Seconds before passes 2 and 3, and from pass 4 on; ticks of one
    // second.
    int shortDelay = 60;
    int longDelay = 300;
    int64_t secondTicks = 100;

private:
    // One pass; true when everything was stored.
    bool pass();

    int delay_;
    bool holds_ = false;

public:
    // True while the one backup task waits before a pass (its first or a
    // retry): a start request then ends the wait instead of being refused.
    static std::atomic<bool> waiting;
};

// The "immediatly stopped" line of an upload that finds another at work.
void printUploadStopped(const char* task);
