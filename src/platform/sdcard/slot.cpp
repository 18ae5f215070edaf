// The slot operations of the SD card task.
#include "fatlabel.h"
#include "notify.h"
#include "paths.h"
#include "product.h"
#include "sdcard.h"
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

void SND::setState(int newState)
{
    if (newState < SD_REMOVED || newState > SD_WRITABLE)
        return;
    int old = slots.state.load();
    if (newState == SD_FAILED && old == SD_FAILED)
        return;
    const StateReport& r = kReports[newState];
    uint32_t ev = newState == SD_REMOVED && old == SD_REMOVED ? evSdMissing : r.event;
    SdReports& out = sdReports();
    char h[sizeof slots.host], n[sizeof slots.name], l[sizeof slots.label];
    {
        std::lock_guard<std::mutex> g(sdSlotMutex());
        copyText(h, sizeof h, slots.host);
        copyText(n, sizeof n, slots.name);
        copyText(l, sizeof l, slots.label);
    }
    out.event(ev, h, n, l);
    if (out.displayOn())
        for (const char* code : {"E2", "E3", "E4"})
            out.display(code, r.blink && std::strcmp(code, r.blink) == 0 ? kBlink : kTakeOut);
    out.relay(r.relay);
    slots.state.store(newState);
}

void SND::clearMedium()
{
    std::lock_guard<std::mutex> g(sdSlotMutex());
    slots.kind = 0;
    slots.device[0] = slots.partition[0] = slots.host[0] = 0;
    slots.name[0] = slots.cardId[0] = slots.label[0] = 0;
    slots.mounted = false;
    slots.staleMount = false;
    slots.state.store(SD_REMOVED);
}

bool SND::unmount()
{
    std::lock_guard<std::mutex> g(sdCardMutex());
    // A record kept by a failed unmount has reported its removal already.
    if (!(slots.state.load() == SD_REMOVED && slots.mounted))
        setState(SD_REMOVED);
    if (slots.mounted) {
        std::string target = sysPath(slots.path);
        Mounter& m = sdMounter();
        // A busy card cannot be unmounted by force: detach it lazily, so the
        // mount point is free for the next card.
        if (m.forceUnmount(target.c_str()) != 0 && m.detach(target.c_str()) != 0)
            return false;
    }
    clearMedium();
    return true;
}

bool SND::sameMedium(const SdSlot& probe)
{
    return slots.kind == probe.kind && std::strcmp(slots.device, probe.device) == 0 &&
           std::strcmp(slots.host, probe.host) == 0 && std::strcmp(slots.name, probe.name) == 0;
}

bool SND::attach(const SdSlot& probe)
{
    if (slots.kind != 0)
        return false;
    {
        std::lock_guard<std::mutex> g(sdSlotMutex());
        slots.kind = probe.kind;
        copyText(slots.device, sizeof slots.device, probe.device);
        copyText(slots.partition, sizeof slots.partition, probe.partition);
        copyText(slots.host, sizeof slots.host, probe.host);
        copyText(slots.name, sizeof slots.name, probe.name);
    }
    if (!mount(slots.partition) && !mount(""))
        return false;
    std::lock_guard<std::mutex> g(sdSlotMutex());
    copyText(slots.cardId, sizeof slots.cardId, probe.cardId);
    return true;
}

bool SND::mount(const char* suffix)
{
    std::string source = std::string("/dev/") + slots.device + suffix;
    source.resize(std::min<size_t>(source.size(), kSourceMax));
    std::string src = sysPath(source), target = sysPath(slots.path);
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
        slots.staleMount = slots.staleMount || stale;
        slots.mounted = newState != SD_FAILED;
    }
    if (slots.mounted) {
        applyLabel();
        std::string eap = target + "/802.1x";
        if (newState == SD_WRITABLE && mkdir(eap.c_str(), 0755) == 0)
            chmod(eap.c_str(), 0755);
    }
    setState(newState);
    return slots.mounted;
}

void SND::applyLabel()
{
    int lines = 0;
    std::ifstream parts(sysPath("/proc/partitions"));
    std::string line;
    while (lines < kCountLinesUpTo && std::getline(parts, line))
        if (slots.device[0] && line.find(slots.device) != std::string::npos)
            ++lines;
    char dev[40] = {};
    if (lines == 1)
        snprintf(dev, sizeof dev, "/dev/%s", slots.device);
    else if (lines > 1)
        snprintf(dev, sizeof dev, "/dev/%s%s", slots.device, slots.partition);
    std::string text = std::string(product_params.default_name) + "_SD";
    bool ok = dev[0] && fatLabel(sysPath(dev).c_str(), text.c_str());
    {
        std::lock_guard<std::mutex> g(sdSlotMutex());
        if (ok) {
            copyText(slots.label, sizeof slots.label, text.c_str());
            for (size_t n = std::strlen(slots.label); n > 0 && slots.label[n - 1] == ' '; --n)
                slots.label[n - 1] = 0;
        } else {
            slots.label[0] = 0;
        }
    }
    sync();
}

void SND::reannounce()
{
    int s = slots.state.exchange(SD_REMOVED);
    setState(s);
}
