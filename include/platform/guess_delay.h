// Library: platform.
//
// Guessing of secrets, counted per source and account: after kFreeFailures
// failed checks of one account from one source, further checks of it from
// that source wait, a delay that doubles with every failure up to
// kMaxDelaySeconds. While a source waits its attempts are answered at
// once without checking: no thread waits. A success ends the count of its
// own account at that source only; kForgetSeconds without a failure end
// any count.
//
// A source is an IPv4 address (an IPv4-mapped IPv6 one counts as IPv4) or
// the /64 prefix of an IPv6 address: one host has a whole /64 to itself.
//
// The table holds kSources counts. When it is full, a failure from a
// source not in it takes the place of the count with the fewest failures
// (the oldest of those) and carries that count on; until then a source
// not in the table waits as long as that count does. A guesser who moves
// to fresh addresses therefore finds the counts it left, whatever the
// number of its addresses.
//
// Thread-safe: one mutex per table. Time is the tick clock (1/100 s),
// given by the caller.
#pragma once
#include "ip_addr.h"

#include <cstdint>
#include <mutex>
#include <string>

class GuessDelay {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr int kMaxDelaySeconds = 60;
    static constexpr int kForgetSeconds = 15 * 60;
    static constexpr int kSources = 256;

    // Seconds the account must still wait at the source before an attempt
    // of it is checked; 0 when it may try now.
    int waitSeconds(const IpAddr& from, int account, int64_t now);

    // What a failure leads to.
    struct Failure {
        int failures = 0;            // failures counted for the source and account
        int waitSeconds = 0;         // the wait now imposed (0: none)
        bool episodeStarts = false;  // the failure that began this source's waiting
    };
    Failure failed(const IpAddr& from, int account, int64_t now);

    // A check of the account from the source succeeded: its count ends.
    void succeeded(const IpAddr& from, int account);

    // Forgets every count.
    void reset();

    // The source an address counts as: IPv4, or the IPv6 /64 (the host bits
    // zero). Family 0 for an address that counts nowhere.
    static IpAddr sourceOf(const IpAddr& from);
    // The source as a log shows it: "198.18.0.1", "2001:db8::/64".
    static std::string sourceText(const IpAddr& from);

private:
    // A source in 16 bytes: IPv4 in the mapped form, IPv6 its /64.
    struct Key {
        uint8_t b[16];
        int account;
        bool operator==(const Key& o) const;
    };
    static bool keyOf(const IpAddr& from, int account, Key* out);
    struct Entry {
        Key key{};
        int failures = 0;
        int64_t lastFailure = 0;  // tick of the last failure
        int64_t waitUntil = 0;    // tick before which attempts wait
        bool used = false;
    };
    // The entry of source and account, null when there is none; entries
    // quiet for kForgetSeconds are freed on the way.
    Entry* findLocked(const Key& key, int64_t now);
    // A free entry, null when the table is full.
    Entry* freeLocked(int64_t now);
    // The entry with the fewest failures, the oldest of those.
    Entry* weakestLocked();

    std::mutex mutex_;
    Entry entries_[kSources];
    bool fullLogged_ = false;  // a full table's first carried wait was reported
};
