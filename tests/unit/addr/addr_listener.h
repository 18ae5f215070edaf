// A task that counts the address-change and reload messages it receives.
#pragma once
#include "task.h"
#include <unistd.h>
#include <atomic>

class AddrListener : public Task {
public:
    AddrListener() : Task("AddrListener") {}
    void run() override
    {
        for (;;)
            receive();
    }
    unsigned msgHdlr(PipeMsg* msg) override
    {
        if (msg->flags & PM_ADDRCHG)
            changes.fetch_add(1);
        if (msg->flags & PM_HUP)
            hups.fetch_add(1);
        if (msg->flags & kMark)
            marks.fetch_add(1);
        return msg->flags;
    }

    // Starts a listener; it ends with PM_FIN and deletes itself.
    static AddrListener* launch()
    {
        changes.store(0);
        hups.store(0);
        auto* l = new AddrListener;
        if (l->start(0) < 0) {
            delete l;
            return nullptr;
        }
        return l;
    }
    // Waits up to two seconds for at least n messages; returns the count.
    static int awaitChanges(int n)
    {
        for (int i = 0; i < 200 && changes.load() < n; ++i)
            usleep(10000);
        return changes.load();
    }
    static void stop(AddrListener* l)
    {
        if (l)
            Task::postById(l->id(), &pmFIN);
    }

    // Messages arrive in order: a marker posted after the calls under test
    // is seen after every message they posted. Returns false on time-out.
    static bool drain(AddrListener* l)
    {
        marks.store(0);
        PipeMsg mark{0, kMark, 0, 0};
        if (Task::postById(l->id(), &mark) != 0)
            return false;
        for (int i = 0; i < 200 && marks.load() == 0; ++i)
            usleep(10000);
        return marks.load() > 0;
    }

    static constexpr uint32_t kMark = 0x40000000;
    static inline std::atomic<int> changes{0};
    static inline std::atomic<int> hups{0};
    static inline std::atomic<int> marks{0};
};
