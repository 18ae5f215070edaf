#include "answer_limit.h"

bool AnswerLimit::mayAnswer(const IpAddr& sender, int64_t nowMs) const
{
    bool room = int(entries_.size()) < kSenders;
    for (const Entry& e : entries_) {
        if (!current(e, nowMs))
            room = true;
        else if (e.addr == sender)
            return false;
    }
    return room;
}

void AnswerLimit::answered(const IpAddr& sender, int64_t nowMs)
{
    Entry* slot = nullptr;
    for (Entry& e : entries_) {
        if (e.addr == sender) {
            slot = &e;
            break;
        }
        if (!slot && !current(e, nowMs))
            slot = &e;
    }
    if (!slot) {
        if (int(entries_.size()) >= kSenders)
            return;
        entries_.emplace_back();
        slot = &entries_.back();
    }
    slot->addr = sender;
    slot->at = nowMs;
}
