#include "ring.h"
#include "task.h"
#include "wallclock.h"
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

// Which of text1..text4 an event records (bit 0 = text1); events not listed
// record all four.
struct TextRule {
    uint32_t events;
    unsigned texts;
};
const TextRule kTextRules[] = {
    {evPowerSupply | evNetLink, 0x0},
    {evUsbPowerLimit | evOverheat, 0x1},
};

unsigned recordedTexts(uint32_t event)
{
    for (const TextRule& r : kTextRules)
        if (event & r.events)
            return r.texts;
    return 0xf;
}

void copyText(char* field, size_t capacity, const char* text, bool recorded)
{
    if (!recorded) {
        field[0] = 0;
        return;
    }
    if (!text)
        text = "-?-";
    size_t n = strnlen(text, capacity - 1);
    std::memcpy(field, text, n);
    field[n] = 0;
}

// The next slot, for the caller to fill (under the ring mutex): a backup
// snapshot the task never read is closed (nobody else will), the slot
// gets its time and waits for a mail, and for a trap unless it was
// carried over from before the start; the index moves on.
NotiEvent& takeNextSlot(NotifyRing& r, time_t at, bool carried)
{
    const int i = r.ringIndex;
    NotiEvent& e = r.slots[i];
    if (e.event == evParamBackup && e.value >= 0)
        ::close(e.value);
    const uint32_t bit = 1u << i;
    r.postedAt[i] = at;
    r.mailPending |= bit;
    r.trapPending = carried ? r.trapPending & ~bit : r.trapPending | bit;
    r.mailInFlight &= ~bit;
    r.carried = carried ? r.carried | bit : r.carried & ~bit;
    r.ringIndex = (i + 1) % NotiRing::kRingSlots;
    return e;
}

}  // namespace

bool NotiRing::post(uint32_t event, int value, const char* text1, const char* text2,
                  const char* text3, const char* text4)
{
    if (!lock())
        return false;
    NotiEvent& e = takeNextSlot(notifyRing(), wallNow(), false);
    unsigned texts = recordedTexts(event);
    e.event = event;
    e.value = value;
    copyText(e.text1, sizeof e.text1, text1, texts & 0x1);
    copyText(e.text2, sizeof e.text2, text2, texts & 0x2);
    copyText(e.text3, sizeof e.text3, text3, texts & 0x4);
    copyText(e.text4, sizeof e.text4, text4, texts & 0x8);
    unlock();
    return true;
}

void NotiRing::putBack(const NotiEvent& event, time_t postedAt)
{
    NotifyRing& r = notifyRing();
    pthread_mutex_lock(&r.mutex);
    takeNextSlot(r, postedAt, true) = event;
    pthread_mutex_unlock(&r.mutex);
}

int NotiRing::unmailed(NotiEvent* events, time_t* postedAt, int max)
{
    NotifyRing& r = notifyRing();
    pthread_mutex_lock(&r.mutex);
    const uint32_t waiting = r.mailPending | r.mailInFlight;
    int n = 0;
    for (int k = 0; k < kRingSlots && n < max; ++k) {
        const int i = (r.ringIndex + k) % kRingSlots;
        if (!(waiting & (1u << i)))
            continue;
        events[n] = r.slots[i];
        postedAt[n] = r.postedAt[i];
        ++n;
    }
    pthread_mutex_unlock(&r.mutex);
    return n;
}

namespace {
// The marks sent by waitSignalsHandled and the last one the task handled.
std::mutex g_markMutex;
std::condition_variable g_markHandled;
int32_t g_marksSent = 0;
int32_t g_lastMarkHandled = 0;
}  // namespace

bool NotiRing::waitSignalsHandled(int ms)
{
    std::unique_lock<std::mutex> l(g_markMutex);
    const int32_t mark = ++g_marksSent;
    l.unlock();
    // The mark goes behind every signal already in the task's pipe; the
    // task answers it once those are handled.
    if (!signal(evSignalsMark, mark))
        return true;
    l.lock();
    return g_markHandled.wait_for(l, std::chrono::milliseconds(ms),
                                  [&] { return g_lastMarkHandled - mark >= 0; });
}

void NotiRing::signalsHandled(int mark)
{
    std::lock_guard<std::mutex> l(g_markMutex);
    if (int32_t(mark) - g_lastMarkHandled > 0)
        g_lastMarkHandled = mark;
    g_markHandled.notify_all();
}

bool NotiRing::signal(uint32_t event, int value)
{
    int tid = notifyTid.load();
    if (tid < 0)
        return false;
    PipeMsg msg{0, PM_NOTIFY, static_cast<int32_t>(event), value};
    Task::postById(tid, &msg);
    return true;
}
