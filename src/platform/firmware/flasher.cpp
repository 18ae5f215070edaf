// The update task, its start and its published state.
#include "flasher.h"
#include "catalogue.h"
#include "encode.h"
#include "fileutil.h"
#include "flash_device.h"
#include "gpio.h"
#include "image_writer.h"
#include "notify.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "shutdown.h"
#include "update_check.h"
#include "version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
constexpr size_t kInfoSize = 256;

// Guards the texts and every claim or reset of the updater. The task
// itself changes `state` only while it holds the claim (2 and up).
std::mutex g_mutex;
char g_info[kInfoSize];
std::string g_fName;

void setInfo(const char* text)
{
    std::lock_guard<std::mutex> l(g_mutex);
    std::snprintf(g_info, sizeof g_info, "%s", text);
}

// The statics as a new update finds them; g_mutex held.
void resetLocked()
{
    Flasher::error = 0;
    Flasher::done = 0;
    g_info[0] = 0;
    g_fName.clear();
}

bool postToRing(int fd)
{
    if (!noti.load() || !NotiRing::post(evParamBackup, fd))
        return false;
    NotiRing::signal(evParamBackup, -1);
    return true;
}
}  // namespace

std::atomic<int> Flasher::state{kUpdPrenatal};
std::atomic<int> Flasher::error{0};
std::atomic<int> Flasher::done{0};
bool (*Flasher::postParamCopy)(int fd) = postToRing;

std::string Flasher::info()
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_info;
}

std::string Flasher::fName()
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_fName;
}

Flasher::Flasher(int fd) : Task("Flasher"), fd_(fd) {}

Flasher::~Flasher()
{
    std::free(buf_);
    if (fd_ >= 0)
        close(fd_);
    int written = kUpdWaitRestart;
    state.compare_exchange_strong(written, kUpdRestart);
}

void Flasher::finish(int newState, int newError)
{
    error = newError;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    state = newState;
    Task::finish();
}

void Flasher::run()
{
    int newState = kUpdPrenatal, newError = 0;
    work(&newState, &newError);
    finish(newState, newError);
}

void Flasher::work(int* newState, int* newError)
{
    setInfo("");
    struct stat st;
    if (fstat(fd_, &st) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
        *newState = kUpdPrenatal;
        *newError = kUpdErrExamine;
        return;
    }
    buf_ = static_cast<unsigned char*>(std::malloc(kUpdateChunk));
    if (!buf_) {
        *newState = kUpdPrenatal;
        *newError = kUpdErrExamine;
        return;
    }

    state = kUpdVerifying;
    const int verdict = verifyUpdateFile(fd_, &header_, buf_, kUpdateChunk, kUpdateKeyFile);
    if (verdict != 0) {
        if (verdict == kUpdErrSignature)
            setInfo("invalid signature");
        *newState = kUpdFailed;
        *newError = verdict;
        return;
    }

    char text[kInfoSize];
    const int compat = checkCompat(header_, text, sizeof text);
    error = compat;
    if (compat != 0) {
        setInfo(text);
        *newState = kUpdFailed;
        *newError = kUpdErrIncompatible;
        return;
    }
    size_t len = std::strlen(text);
    const std::string name = fName();
    if (!name.empty()) {
        // The name was chosen by whoever uploaded the file; the pages show
        // info as HTML.
        htmlEscape(name.c_str(), text + len, int(sizeof text - len));
    } else {
        std::snprintf(text + len, sizeof text - len, "%d.%d.%d", header_.major, header_.minor, header_.patchLevel());
    }
    setInfo(text);

    copyParameters();

    state = kUpdWorking;
    // Only an accepted file takes the display: the hold lasts until the
    // process ends.
    if (gpio.display)
        gpio.display->show('D', 'L', LedDisplay::HOLD | LedDisplay::BLINK1);
    lseek(fd_, off_t(kUpdateHeaderSize), SEEK_SET);
    const int written = writeSystemImage(fd_, header_, buf_, kUpdateChunk);
    state = written;
    if (written != kUpdRestart) {
        // Reported, never restarted: the device holds a partial image
        // behind the erased word, which the boot loader does not take.
        *newState = kUpdFailed;
        *newError = kUpdErrWrite;
        return;
    }
    if (restart_)
        requestShutdown(3);
    *newState = kUpdWaitRestart;
    *newError = 0;
}

void Flasher::copyParameters()
{
    if (!noti.load() || !(paramOn(pk::notibup_, 1) || paramOn(pk::notibup_, 2)))
        return;
    int fd = tempFile();
    if (fd < 0)
        return;
    if (!copyFileToFd(sysPath("/etc/params.dat").c_str(), fd, nullptr) || lseek(fd, 0, SEEK_SET) != 0 ||
        !postParamCopy(fd))
        close(fd);
}

int Flasher::checkCompat(const UpdateHeader& h, char* text, size_t size)
{
    std::snprintf(text, size, "%s: %s  &#10143; ", getmuText("Version"), NqzpSystemParams::sys_version_str);
    if (!isUpdateFile(h)) {
        std::snprintf(text, size, "incompatible");
        return kUpdErrIncompatible;
    }
    if (h.typeWord() == kTypeRtfs) {
        const uint8_t hardware = uint8_t(product_params.hw_major * 16 + product_params.hw_minor);
        if (h.isCompatible(product_params.hw_project, hardware))
            return 0;
        std::snprintf(text, size, "incompatible software");
        return kUpdErrIncompatible;
    }
    std::snprintf(text, size, "incompatible type:%d", int(h.typeWord()));
    return kUpdErrIncompatible;
}

int Flasher::stateText(char* buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    buf[0] = 0;
    int n;
    if (state.load() == kUpdFailed) {
        if (size <= 32)
            return 0;
        n = std::snprintf(buf, size, "Error:%d Done:%d", error.load(), done.load());
    } else {
        n = std::snprintf(buf, size, "Unexpected!?");
    }
    if (n < 0 || size_t(n) >= size) {
        buf[0] = 0;
        return 0;
    }
    return n;
}

int Flasher::precheck(int fd)
{
    if (fd <= 0)
        return kUpdCheckNoFile;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        if (state.load() > kUpdFailed)
            return kUpdCheckBusy;
        state = kUpdPrenatal;
        resetLocked();
    }
    UpdateHeader h;
    if (lseek(fd, 0, SEEK_SET) != 0 || !readFull(fd, &h, sizeof h))
        return kUpdCheckShort;
    struct stat st;
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < uint64_t(h.payloadLength()) + kUpdateHeaderSize)
        return kUpdCheckLength;
    if (!isUpdateFile(h))
        return kUpdCheckMagic;
    return 0;
}

int startUpdate(int fd, const char* fileName)
{
    if (fd <= 0)
        return kUpdCheckNoFile;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        if (Flasher::state.load() > kUpdFailed) {
            close(fd);
            return kUpdCheckBusy;
        }
        Flasher::state = kUpdAlive;
        resetLocked();
        if (fileName)
            g_fName = fileName;
    }
    Flasher* f = new Flasher(fd);
    f->restart_ = true;
    if (f->start(0x8000) < 0) {
        delete f;  // closes fd
        std::lock_guard<std::mutex> l(g_mutex);
        Flasher::state = kUpdPrenatal;
        return -1;
    }
    return 0;
}
