// Library: platform.
// The monitoring log: the appliance's operational log.
//
// Lines go into 11 rotating files "/var/moni/monitor/<default name>_NN.log";
// a finished file is shipped (WebDAV upload, mail) when the next one starts.
// System records (start, stop, hourly sensor values) go into four small
// files "/var/moni/sys/Sys<default name>_N.csv".
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdarg>
#include <cstddef>

// Log categories (the moniflags bits).
enum : unsigned {
    MONI_ERR = 0x1,  // "Errors"
    MONI_STA = 0x2,  // "System Status"
    MONI_PAR = 0x4,  // "Parameter changes"
    MONI_UPO = 0x8,  // "USB ports"
    MONI_ACC = 0x10, // "Device access"
};

// One category: its display name is a message id, translated where it is
// shown; the tag marks the category in each line.
struct MoniFlag {
    const char* name;
    unsigned mask;
    const char* tag;
};
constexpr int MoniFlagsCnt = 5;
extern const MoniFlag AllMoniFlags[MoniFlagsCnt];

// True when a line of this category is to be written: `monitoring` is on
// and `moniflags` has the bit. Call sites test it before mprintf.
bool moniEnabled(unsigned category);

// Writes one log line of the given categories; file and line are the
// caller's source position. Returns the line's length, or 0 when no file
// could be opened or the caller already holds the log lock. Never blocks
// on the syslog forwarder.
int mprintf(unsigned categories, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same with the arguments as a va_list.
int vmprintf(unsigned categories, const char* file, int line, const char* format, va_list ap)
    __attribute__((format(printf, 4, 0)));

// Guards the current file; error checking, so a nested use is refused.
extern pthread_mutex_t moniMutex;

class MoniLog {
public:
    static constexpr int kFiles = 11;
    static constexpr int kMaxBytes = 0x200000;  // a file is finished past this
    static constexpr int kLineMax = 512;        // one line with its CR LF

    // Creates the log and record directories (0755) when they are not
    // directories; sets ready. False when one cannot be made.
    bool init();
    // Clears ready, so the next file opened re-creates the directories.
    void disable();
    // Closes the current file; the next line opens a new one.
    void close();
    // Path of log file index (0..10) into buffer.
    static void fileName(int index, char* buffer, size_t size);
    // Finishes the current file and opens the next one; ships the finished
    // file when the active interface is up. True when the new file is open.
    bool newFile();
    // Hands the file before the current one to the WebDAV upload and the
    // log mail, as configured.
    void shipFinished();
    // Appends one system record: kind 0 start, 1 stop, 2 hourly values with
    // the three four-integer records a, b, c. False when nothing or not all
    // of it was written.
    static bool sysRecord(int kind, const int* a = nullptr, const int* b = nullptr,
                          const int* c = nullptr);

    int index = -1;     // current file 0..10, -1 before the first
    int fd = -1;        // current file, -1 when none
    int bytes = 0;      // bytes in the current file
    int messages = 0;   // lines written
    std::atomic<int> ready{0};  // the directories exist

    static std::atomic<int> mailOk;  // log mails delivered
    static std::atomic<int> mailKo;  // log mails failed

private:
    friend int vmprintf(unsigned, const char*, int, const char*, va_list);
    // With moniMutex held: claims the one rotation; false when another
    // thread is rotating.
    bool claimRotation();
    // Opens the next file and makes it current (the caller owns the
    // rotation; locked tells whether it holds moniMutex). Returns the new
    // descriptor or -1; rotated tells whether the index moved on.
    int rotate(bool locked, bool* rotated);

    bool rotating_ = false;  // under moniMutex
};

extern MoniLog monilog;

// The upload of a finished file (index 0..10) that shipFinished starts:
// installed by the composition root; without one nothing is uploaded.
using WebDavMoniStarter = void (*)(int index);
void setWebDavMoniStarter(WebDavMoniStarter starter);

// Error callback for glob(): prints the failing path and lets the search go on.
int globErr(const char* path, int error);
