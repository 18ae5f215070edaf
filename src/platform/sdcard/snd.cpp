// The SD card task: watches the slot, attaches new cards, restores from a
// card at a cold start and keeps copies on a writable card.
#include "cert.h"
#include "fileutil.h"
#include "param_access.h"
#include "paths.h"
#include "paramdefs.h"
#include "ptable.h"
#include "sdcard.h"
#include "supervisor.h"
#include "supportinfo.h"
#include <sys/stat.h>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr long kSdCardFeature = 0x200000;
constexpr int kStackSize = 0x10000;
constexpr int64_t kRescanTicks = 3000;
constexpr int64_t kSettleTicks = 50;
constexpr int64_t kMsPerTick = 10;
constexpr size_t kCertDirLength = sizeof "/etc/certs" - 1;
const char kCardParams[] = "/var/slot1/params.dat";

// The end of the first scan, for the start-up sequence.
std::mutex g_scanMutex;
std::condition_variable g_scanDone;
bool g_scanPending = false;
// The start-up stopped waiting before the first scan ended: its save may
// have come before a restore, which then saves itself.
bool g_saveAfterRestore = false;

void firstScanDone()
{
    std::lock_guard<std::mutex> g(g_scanMutex);
    if (g_scanPending) {
        g_scanPending = false;
        g_scanDone.notify_all();
    }
}

bool sdFeatureOn()
{
    return (paramInt(pk::sw_features) & kSdCardFeature) && paramOn(pk::autoSync);
}

// Reads at most max characters of a sysfs file; false when missing.
bool readSys(const char* file, char* buf, size_t max)
{
    FILE* f = fopen(sysPath(std::string("/sys/block/mmcblk0/device/") + file).c_str(), "r");
    if (!f)
        return false;
    size_t n = fread(buf, 1, max, f);
    bool ok = !ferror(f);
    fclose(f);
    buf[n] = 0;
    return ok;
}

// The card in the slot, if any.
bool probeCard(SdSlot& probe)
{
    char cid[33] = {}, name[29] = {};
    if (!readSys("cid", cid, sizeof cid - 1) || !cid[0])
        return false;
    if (!readSys("name", name, sizeof name - 1))
        return false;
    size_t n = std::strlen(name);
    if (n > 0)
        name[n - 1] = 0;  // the line end, or the last character of a long name
    probe.kind = 2;
    snprintf(probe.cardId, sizeof probe.cardId, "%s", cid);
    snprintf(probe.name, sizeof probe.name, "SD %s", name);
    snprintf(probe.device, sizeof probe.device, "mmcblk0");
    snprintf(probe.partition, sizeof probe.partition, "p1");
    snprintf(probe.host, sizeof probe.host, "mvsdio");
    return true;
}

// forEachCertFile takes a plain function: the copy's policy for the one
// copy that runs at a time (under the card lock).
bool g_copyKeys = true;

bool copyCertToCard(const char* path)
{
    if (!g_copyKeys && isCardPrivateKey(path))
        return true;
    std::string dest = std::string("/var/slot1") + (path + kCertDirLength);
    return copyFile(sysPath(path).c_str(), sysPath(dest).c_str(), false, nullptr);
}

void scan(bool restore)
{
    SdSlot& slot = SND::slots;
    SdSlot probe;
    bool found = probeCard(probe);
    if (slot.kind != 0) {
        if (found && SND::sameMedium(probe))
            return;
        SND::unmount();
    }
    if (!found || !SND::attach(probe))
        return;
    bool restored = false;
    int state = slot.state.load();
    if (restore && (state == SD_READONLY || state == SD_WRITABLE)) {
        paramTable().load(kCardParams);
        restoreCertsFromSd("/var/slot1");
        restored = true;
        bool late;
        {
            std::lock_guard<std::mutex> g(g_scanMutex);
            late = g_saveAfterRestore;
        }
        // Left unsaved, the restored values would be overwritten on the
        // card by the old file at the next start.
        if (late)
            paramTable().commitAndSave();
    }
    // After a restore the start-up's save writes the restored values to both
    // files; copying the old file now would lose the card's configuration.
    sdCardFullCopy(restored);
}

}  // namespace

bool sdCardFullCopy(bool skipParams, bool copyPrivateKeys)
{
    return withWritableCard([&] {
        if (!skipParams &&
            !copyFile(sysPath("/etc/params.dat").c_str(), sysPath(kCardParams).c_str(), false, nullptr))
            return false;
        g_copyKeys = copyPrivateKeys;
        bool ok = forEachCertFile(copyCertToCard);
        g_copyKeys = true;
        return ok;
    });
}

std::atomic<SND*> mySND{nullptr};

SND::SND(bool rescanAtStart) : Task("SND"), rescan(rescanAtStart) {}

SND::~SND()
{
    if (tid.load() == id()) {
        unmount();
        tid.store(0);
        firstScanDone();
    }
    SND* self = this;
    mySND.compare_exchange_strong(self, nullptr);
}

unsigned SND::msgHdlr(PipeMsg* msg)
{
    if (msg->flags & PM_RELOAD)
        rescan.store(true);
    return msg->flags;
}

void SND::run()
{
    int none = 0;
    if (!tid.compare_exchange_strong(none, id()))
        finish();  // another SD card task runs
    std::string mountPoint = sysPath(slots.path);
    if (mkdir(mountPoint.c_str(), 0755) == 0)
        chmod(mountPoint.c_str(), 0755);
    bool restore = KickOff == 0 && sdFeatureOn();
    for (;;) {
        if (!rescan.exchange(false)) {
            // No news within the interval: look again anyway.
            if (wait(kRescanTicks) == 1)
                rescan.store(true);
            continue;
        }
        scan(restore);
        firstScanDone();
        wait(kSettleTicks);
        restore = false;
    }
}

bool startSdCard()
{
    if (!sdFeatureOn() || SND::tid.load() != 0)
        return false;
    SND* task = new SND(true);
    {
        std::lock_guard<std::mutex> g(g_scanMutex);
        g_scanPending = true;
        g_saveAfterRestore = false;
    }
    if (task->start(kStackSize) < 0) {
        delete task;
        firstScanDone();
        return false;
    }
    mySND = task;
    return true;
}

void reloadSdCard()
{
    // The task looks at the slot again in its own thread.
    if (const int id = SND::tid.load()) {
        Task::postById(id, &pmReload);
    }
}

bool waitSdFirstScan(int64_t ticks)
{
    std::unique_lock<std::mutex> g(g_scanMutex);
    if (g_scanDone.wait_for(g, std::chrono::milliseconds(ticks * kMsPerTick),
                            [] { return !g_scanPending; }))
        return true;
    g_saveAfterRestore = true;
    return false;
}
