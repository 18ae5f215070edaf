// Library: net.
// At most one answer per sender address within a window, for a responder
// that answers datagrams whose source it cannot verify: a request with a
// forged source then draws at most one answer per window towards that
// address, however many are sent. Ports do not count (a forger picks any).
// The table holds kSenders addresses; while every one of them was answered
// within the window, a new sender gets no answer either, so the answers of
// one window stay bounded as a whole. One thread (the responder's own).
#pragma once
#include "ip_addr.h"

#include <cstdint>
#include <vector>

class AnswerLimit {
public:
    static constexpr int kSenders = 64;
    static constexpr int64_t kWindowMs = 1000;

    explicit AnswerLimit(int64_t windowMs = kWindowMs) : windowMs(windowMs) {}

    // True when sender may be answered at nowMs (a steady clock in ms): it
    // was not answered less than the window ago, and the table has room.
    bool mayAnswer(const IpAddr& sender, int64_t nowMs) const;
    // Notes an answer sent to sender at nowMs.
    void answered(const IpAddr& sender, int64_t nowMs);

    int64_t windowMs;

private:
    struct Entry {
        IpAddr addr;
        int64_t at = 0;
    };
    bool current(const Entry& e, int64_t nowMs) const { return nowMs - e.at < windowMs; }
    std::vector<Entry> entries_;
};
