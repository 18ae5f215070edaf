// The slot operations of the SD card task.
#include "fatlabel.h"
#include "notify.h"
#include "paths.h"
#include "product.h"
#include "sdcard.h"
#include "sdslot.h"
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int kBlink = 0x24;
constexpr int kTakeOut = 0x8;
constexpr int kCountLinesUpTo = 3;
constexpr size_t kSourceMax = 15;

struct StateReport {
    uint32_t event;
    uint32_t relay;
    const char* blink;  // queued blinking, the other codes taken out
};

// Index: the new state.
const StateReport kReports[] = {
    {evSdOut, RELAY_SD_OUT, "E4"},               // removed (evSdMissing without a card before)
    {evSdUnusable, RELAY_SD_ERR, "E2"},          // mount failed
    {evSdWriteProtected, RELAY_SD_ERR, "E3"},    // read-only
    {evSdIn, RELAY_SD_IN, nullptr},              // writable
};

void copyText(char* dst, size_t size, const char* src)
{
    snprintf(dst, size, "%s", src);
}

}  // namespace

void SdSlot::setState(int newState)
{
    if (newState < SD_REMOVED || newState > SD_WRITABLE)
        return;
    int old = state.load();
    if (newState == SD_FAILED && old == SD_FAILED)
        return;
    const StateReport& r = kReports[newState];
    uint32_t ev = newState == SD_REMOVED && old == SD_REMOVED ? evSdMissing : r.event;
    SdReports& out = sdReports();
    char h[sizeof host], n[sizeof name], l[sizeof label];
    {
        std::lock_guard<std::mutex> g(sdSlotMutex());
        copyText(h, sizeof h, host);
        copyText(n, sizeof n, name);
        copyText(l, sizeof l, label);
    }
    out.event(ev, h, n, l);
    if (out.displayOn())
        for (const char* code : {"E2", "E3", "E4"})
            out.display(code, r.blink && std::strcmp(code, r.blink) == 0 ? kBlink : kTakeOut);
    out.relay(r.relay);
    state.store(newState);
}

void SdSlot::clearMedium()
{
    std::lock_guard<std::mutex> g(sdSlotMutex());
    kind = 0;
    device[0] = partition[0] = host[0] = name[0] = cardId[0] = label[0] = 0;
    mounted = false;
    staleMount = false;
    state.store(SD_REMOVED);
}

bool SdSlot::unmount()
{
    std::lock_guard<std::mutex> g(sdCardMutex());
    // A record kept by a failed unmount has reported its removal already.
    if (!(state.load() == SD_REMOVED && mounted))
        setState(SD_REMOVED);
    if (mounted) {
        std::string target = sysPath(path);
        Mounter& m = sdMounter();
        // A busy card cannot be unmounted by force: detach it lazily, so the
        // mount point is free for the next card.
        if (m.forceUnmount(target.c_str()) != 0 && m.detach(target.c_str()) != 0)
            return false;
    }
    clearMedium();
    return true;
}

bool SdSlot::sameMedium(const SdSlot& probe) const
{
    return kind == probe.kind && std::strcmp(device, probe.device) == 0 && std::strcmp(host, probe.host) == 0 &&
           std::strcmp(name, probe.name) == 0;
}

bool SdSlot::attach(const SdSlot& probe)
{
    if (kind != 0)
        return false;
    {
        std::lock_guard<std::mutex> g(sdSlotMutex());
        kind = probe.kind;
        copyText(device, sizeof device, probe.device);
        copyText(partition, sizeof partition, probe.partition);
        copyText(host, sizeof host, probe.host);
        copyText(name, sizeof name, probe.name);
    }
    if (!mount(partition) && !mount(""))
        return false;
    std::lock_guard<std::mutex> g(sdSlotMutex());
    copyText(cardId, sizeof cardId, probe.cardId);
    return true;
}

bool SdSlot::mount(const char* suffix)
{
    std::string source = std::string("/dev/") + device + suffix;
    source.resize(std::min<size_t>(source.size(), kSourceMax));
    std::string src = sysPath(source), target = sysPath(path);
    Mounter& m = sdMounter();
    std::lock_guard<std::mutex> g(sdCardMutex());
    bool stale = m.forceUnmount(target.c_str()) == 0;
    int newState = SD_FAILED;
    if (m.mount(src.c_str(), target.c_str(), false) == 0)
        newState = SD_WRITABLE;
    else if (m.mount(src.c_str(), target.c_str(), true) == 0)
        newState = SD_READONLY;
    {
        // The flags are read by other threads through sdSlotView().
        std::lock_guard<std::mutex> s(sdSlotMutex());
        staleMount = staleMount || stale;
        mounted = newState != SD_FAILED;
    }
    if (mounted) {
        applyLabel();
        std::string eap = target + "/802.1x";
        if (newState == SD_WRITABLE && mkdir(eap.c_str(), 0755) == 0)
            chmod(eap.c_str(), 0755);
    }
    setState(newState);
    return mounted;
}

void SdSlot::applyLabel()
{
    int lines = 0;
    std::ifstream parts(sysPath("/proc/partitions"));
    std::string line;
    while (lines < kCountLinesUpTo && std::getline(parts, line))
        if (device[0] && line.find(device) != std::string::npos)
            ++lines;
    char dev[40] = {};
    if (lines == 1)
        snprintf(dev, sizeof dev, "/dev/%s", device);
    else if (lines > 1)
        snprintf(dev, sizeof dev, "/dev/%s%s", device, partition);
    std::string text = std::string(product_params.default_name) + "_SD";
    bool ok = dev[0] && fatLabel(sysPath(dev).c_str(), text.c_str());
    {
        std::lock_guard<std::mutex> g(sdSlotMutex());
        if (ok) {
            copyText(label, sizeof label, text.c_str());
            for (size_t n = std::strlen(label); n > 0 && label[n - 1] == ' '; --n)
                label[n - 1] = 0;
        } else {
            label[0] = 0;
        }
    }
    sync();
}

void SdSlot::reannounce()
{
    int s = state.exchange(SD_REMOVED);
    setState(s);
}
