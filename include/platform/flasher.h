// Library: platform.
//
// The firmware update task. An update starts with startUpdate (the web
// upload page and the command mail call it, nothing else creates the task):
// the task checks the file's header, checksum, signature trailer (when a key
// is installed) and compatibility words, writes an accepted system image to
// "/dev/mtdblock1" behind the boot-status word BS_UPDATE, and starts the
// restart (exit code 2).
//
// Progress is published in the statics below for the pages. `state`,
// `error` and `done` are atomics; `info` and `fName` are kept under a small
// mutex and read as copies. At most one update runs: startUpdate claims the
// updater (state 0 or 1 -> 2) in one step under that mutex.
#pragma once
#include "task.h"
#include "update.h"

#include <atomic>
#include <cstddef>
#include <string>

// Flasher::state
enum : int {
    kUpdPrenatal = 0,     // idle, ready for an update
    kUpdFailed = 1,       // refused or failed; Flasher::error says why
    kUpdAlive = 2,        // the task runs
    kUpdVerifying = 3,    // reading the file: checksum and signature
    kUpdWorking = 4,      // writing the image
    kUpdWaitRestart = 5,  // written, the restart task was started
    kUpdRestart = 6,      // written (and, after the task, restarting)
};

// Flasher::error
enum : int {
    kUpdErrWrite = 5,          // "write failed": the flash device refused a write
    kUpdErrFile = 7,           // short header, wrong magic or wrong checksum
    kUpdErrSignature = 8,      // "invalid signature"
    kUpdErrExamine = 101,      // the file cannot be examined or rewound
    kUpdErrIncompatible = 255, // refused by the compatibility test
};

// Flasher::precheck and startUpdate results.
enum : int {
    kUpdCheckNoFile = -9,    // descriptor not positive
    kUpdCheckBusy = -7,      // an update is running
    kUpdCheckShort = -10,    // fewer than 128 header bytes
    kUpdCheckLength = -11,   // the file is shorter than payload length + 128
    kUpdCheckMagic = -12,    // not "NQDF"
};

// With this public key file (PEM, RSA or EC) every update needs a valid
// signature trailer after the payload: "SIG1", a 4-byte big-endian length
// L (1..1024), L bytes of signature (SHA-256 with the key's algorithm over
// the header and the payload), nothing after it.
constexpr const char* kUpdateKeyFile = "/etc/update-pubkey.pem";

class Flasher : public Task {
public:
    ~Flasher() override;
    void run() override;
    unsigned msgHdlr(PipeMsg* msg) override { return msg->flags; }

    using Task::finish;
    // Stores error, closes the file, stores state and ends the thread.
    void finish(int newState, int newError);

    // Acceptance test before an update is started (the mail path): 0 or a
    // kUpdCheck* code. Unless it answers -9 or -7 it resets the statics,
    // reads the header from the start and leaves the position behind it.
    static int precheck(int fd);
    // Compatibility of the header with this product: 0 accepted, 255
    // refused. text (size bytes) receives the version line, or the refusal.
    static int checkCompat(const UpdateHeader& h, char* text, size_t size);
    // The state's text into buf: state 1 gives "Error:%d Done:%d" (only
    // with more than 32 bytes), any other state "Unexpected!?"; a text that
    // does not fit leaves buf empty. Returns the length.
    static int stateText(char* buf, size_t size);

    static std::atomic<int> state;
    static std::atomic<int> error;
    static std::atomic<int> done;  // write progress in percent
    // Copies of the version line (HTML) and of the uploaded file's name
    // ("" for mail updates).
    static std::string info();
    static std::string fName();

    // Hands the open parameter-file copy to the notification task; false
    // when refused (the update then closes it). Tests replace it.
    static bool (*postParamCopy)(int fd);

private:
    friend int startUpdate(int fd, const char* fileName);
    explicit Flasher(int fd);
    void work(int* newState, int* newError);
    void copyParameters();

    unsigned char* buf_ = nullptr;  // copy buffer, allocated by run
    UpdateHeader header_;
    int fd_ = -1;                   // the update file, owned by the task
    bool restart_ = true;
};

// Starts an update of the file fd (ownership passes to the task, also on
// refusal) with the uploaded file's name, or null for a mail update.
// 0 started, -7 another update runs, -9 no descriptor, -1 no thread.
int startUpdate(int fd, const char* fileName);
