// The two-character display and its queue of texts.
#include "gpio.h"
#include "gpio_driver.h"
#include "notify.h"
#include "param_access.h"
#include "product.h"
#include "sdslot.h"

#include <cstring>
#include <string>

namespace {
constexpr uint32_t kBeeperFeature = 0x100000;
// State bit set by a HOLD call; while it is set, only HOLD calls reach the display and refresh
// does nothing.
constexpr uint32_t kHeld = 0x10;
}  // namespace

LedDisplay::LedDisplay()
{
    std::memset(entries, 0, sizeof entries);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursive, so a thread already holding the lock may lock it again.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock_, &a);
    pthread_mutexattr_destroy(&a);
}

LedDisplay::~LedDisplay()
{
    pthread_mutex_destroy(&lock_);
}

bool LedDisplay::show(char first, char second, int flags)
{
    pthread_mutex_lock(&lock_);
    bool ok = showLocked(first, second, flags);
    pthread_mutex_unlock(&lock_);
    return ok;
}

bool LedDisplay::showLocked(char first, char second, int flags)
{
    int dots = (flags | int(state)) & (DOT1 | DOT2);
    int32_t w[5] = {};
    // Word 0 holds the first character in the top byte, '.' below it for DOT1, then the second
    // character, then '.' for DOT2; dots from the state's bits are added too.
    w[0] = int32_t(uint32_t(uint8_t(first)) << 24 | uint32_t((dots & DOT1) ? '.' : 0) << 16 |
                   uint32_t(uint8_t(second)) << 8 | uint32_t((dots & DOT2) ? '.' : 0));
    if (flags & BLINK1) {
        w[1] = 11, w[2] = 15, w[3] = 1, w[4] = 200;
    } else if (flags & BLINK2) {
        w[1] = 28, w[2] = 31, w[3] = 1, w[4] = 50;
    }

    // Without a display on the model, every call just succeeds.
    if (!productHas(ModelFeature::LedDisplay))
        return true;
    if ((state & kHeld) && !(flags & HOLD))
        return true;
    bool ok = true;
    // REMOVE never writes the hardware; QUEUE shows the text at once as well as storing it.
    if (!(flags & REMOVE))
        ok = gpio.ioctl(GPIO_SHOW_DISPLAY, w) == 0;
    if (flags & HOLD) {
        queued = 0;
        current = -1;
        state |= kHeld;
    }
    if (!(flags & (QUEUE | REMOVE)))
        return ok;

    int kept = flags & ~(QUEUE | REMOVE);
    // A text already queued only gets new flags or, with REMOVE, is freed; REMOVE of an unknown
    // text and a full queue both return false.
    for (Entry& e : entries) {
        if (e.first && e.first == first && e.second == second) {
            if (flags & REMOVE)
                e.first = 0;
            else
                e.flags = kept;
            return true;
        }
    }
    if (flags & REMOVE)
        return false;
    Entry* free = nullptr;
    for (Entry& e : entries)
        if (!e.first) {
            free = &e;
            break;
        }
    if (!free)
        return false;
    *free = {first, second, kept};
    ++queued;

    std::string list;
    for (const Entry& e : entries) {
        if (!e.first)
            continue;
        // disp_erVals lists the queued texts, e.g. "E5, E7", cut before 63 characters.
        std::string item = (list.empty() ? "" : ", ") + std::string{e.first, e.second};
        if (list.size() + item.size() > 63)
            break;
        list += item;
    }
    paramSet(pk::disp_erVals, list.c_str());
    return ok;
}

uint32_t LedDisplay::supplyInputs()
{
    pthread_mutex_lock(&lock_);
    // Bits 0 and 1, each set for a supply whose status bit reads 0.
    const uint32_t inputs = state & 3;
    pthread_mutex_unlock(&lock_);
    return inputs;
}

bool LedDisplay::refresh()
{
    pthread_mutex_lock(&lock_);
    if (state & kHeld) {
        pthread_mutex_unlock(&lock_);
        return true;
    }
    uint32_t status = 0;
    if (gpio.ioctl(GPIO_GET_STATUS, &status) != 0)
        status = 0;
    // E.g. status 2 gives inputs 1.
    uint32_t inputs = ((status & 1) ? 0 : 1) | ((status & 2) ? 0 : 2);
    if (inputs != (state & 3)) {
        state = (state & ~3u) | inputs;
        if (paramOn(pk::disp_pwr)) {
            // E1 is queued while any status bit is set and removed when both clear; the
            // notification is posted on every change.
            if (status & 3)
                showLocked('E', '1', int(inputs) | QUEUE | BLINK1);
            else
                showLocked('E', '1', REMOVE);
        }
        if (noti.load() && NotiRing::post(evPowerSupply, int(inputs)))
            NotiRing::signal(evPowerSupply, -1);
    }
    if (uint32_t(paramInt(pk::sw_features)) & kBeeperFeature) {
        // The beep repeats on every refresh while the condition lasts.
        if ((inputs != 3 && paramOn(pk::beepPwr)) || (sdSlotState() != 3 && paramOn(pk::beepSDc)))
            gpio.beep(0);
    }
    bool ok;
    int next = -1;
    // Rotation shows the next entry after current; past the last one, disp_def padded to two
    // characters is shown, and current -1 restarts at the first entry.
    for (int i = current + 1; i < 8; ++i)
        if (entries[i].first) {
            next = i;
            break;
        }
    if (next >= 0) {
        ok = showLocked(entries[next].first, entries[next].second, entries[next].flags);
        current = next;
    } else {
        std::string def = paramText(pk::disp_def);
        def.resize(2, ' ');
        ok = showLocked(def[0], def[1], 0);
        current = -1;
    }
    pthread_mutex_unlock(&lock_);
    return ok;
}
