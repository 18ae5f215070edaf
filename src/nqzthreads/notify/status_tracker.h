// The progress of a client task as the pages show it: a state number into a
// fixed list of message ids, the wall time it was set, and its text in the
// reader's language.
//
// Any thread may set and read. The number and the time are atomics each:
// a reader may see a new number with the time of the one before.
#pragma once
#include "catalogue.h"
#include "wallclock.h"

#include <atomic>
#include <ctime>

class StatusTracker {
public:
    // ids: count message ids, kept (not copied); invalid: the untranslated
    // text of a number out of range.
    constexpr StatusTracker(const char* const* ids, int count, const char* invalid)
        : ids_(ids), count_(count), invalid_(invalid)
    {
    }

    bool valid(int s) const { return s >= 0 && s < count_; }
    // s, with the time now.
    void set(int s)
    {
        state_.store(s);
        time_.store(wallNow());
    }
    // s; the time moves only when s differs from the state on record.
    void change(int s)
    {
        if (state_.exchange(s) != s)
            time_.store(wallNow());
    }
    // Back to 0 with no time, as at the program's start.
    void reset()
    {
        state_.store(0);
        time_.store(0);
    }
    int state() const { return state_.load(); }
    time_t time() const { return time_.load(); }
    // The state's text, translated on every call (two pages may be read in
    // two languages), and its time into *when when given; for a number out
    // of range the invalid text and time 0.
    const char* text(time_t* when) const
    {
        const int s = state_.load();
        if (!valid(s)) {
            if (when)
                *when = 0;
            return invalid_;
        }
        if (when)
            *when = time_.load();
        return getmuText(ids_[s]);
    }

private:
    const char* const* ids_;
    int count_;
    const char* invalid_;
    std::atomic<int> state_{0};
    std::atomic<time_t> time_{0};
};
