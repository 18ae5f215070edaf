#include "moni_forward.h"
#include <sys/eventfd.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// One producer at a time (writers hold the log lock), so the producer side
// needs no lock of its own; consumers are serialised by popMutex.
struct ForwardQueue {
    MoniForwardLine slots[kMoniForwardSlots];
    std::atomic<unsigned> head{0};  // next slot to write
    std::atomic<unsigned> tail{0};  // next slot to read
    std::atomic<unsigned long> dropped{0};
    std::mutex popMutex;
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

ForwardQueue& queue()
{
    // Never destroyed: a line may be logged while the process ends.
    static ForwardQueue* q = new ForwardQueue;
    return *q;
}

std::atomic<bool> g_forwarderAlive{false};

}  // namespace

bool syslogForwarderAlive()
{
    return g_forwarderAlive.load(std::memory_order_acquire);
}

void setSyslogForwarderAlive(bool alive)
{
    g_forwarderAlive.store(alive, std::memory_order_release);
}

bool moniForwardPush(const MoniForwardLine& line)
{
    ForwardQueue& q = queue();
    unsigned head = q.head.load(std::memory_order_relaxed);
    if (head - q.tail.load(std::memory_order_acquire) >= kMoniForwardSlots) {
        q.dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    MoniForwardLine& s = q.slots[head % kMoniForwardSlots];
    int n = line.length < 0 ? 0 : line.length > (int)sizeof s.text ? (int)sizeof s.text : line.length;
    s.pri = line.pri;
    s.tag = line.tag;
    s.number = line.number;
    s.taskId = line.taskId;
    s.ticks = line.ticks;
    s.wall = line.wall;
    s.length = n;
    std::memcpy(s.text, line.text, n);
    q.head.store(head + 1, std::memory_order_release);
    uint64_t one = 1;
    if (q.efd >= 0 && ::write(q.efd, &one, sizeof one) < 0) {
        // The counter cannot overflow in practice; the forwarder also
        // drains on its periodic wake-up.
    }
    return true;
}

bool moniForwardPop(MoniForwardLine* out)
{
    ForwardQueue& q = queue();
    std::lock_guard<std::mutex> l(q.popMutex);
    unsigned tail = q.tail.load(std::memory_order_relaxed);
    if (tail == q.head.load(std::memory_order_acquire))
        return false;
    const MoniForwardLine& s = q.slots[tail % kMoniForwardSlots];
    *out = s;
    q.tail.store(tail + 1, std::memory_order_release);
    return true;
}

int moniForwardFd()
{
    return queue().efd;
}

unsigned long moniForwardDropped()
{
    return queue().dropped.load(std::memory_order_relaxed);
}

void moniForwardCountDrop()
{
    queue().dropped.fetch_add(1, std::memory_order_relaxed);
}
