// Login guessing, counted per source address: after kFreeFailures failed
// logins from one address its further attempts wait, a delay that doubles
// with every failure up to kMaxDelaySeconds. While an address waits, its
// attempts are answered at once without checking the password: no thread
// waits, and other addresses log in as ever. A success from the address,
// or kForgetSeconds without a failure from it, ends the count.
//
// One table for the process (kLoginSources addresses; when full, the one
// that failed longest ago makes room), behind one mutex. Time is the tick
// clock (1/100 s).
#pragma once
#include "ip_addr.h"

#include <cstdint>
#include <mutex>

class LoginDelay {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr int kMaxDelaySeconds = 60;
    static constexpr int kForgetSeconds = 15 * 60;
    static constexpr int kLoginSources = 64;

    // Seconds the address must still wait before an attempt of it is
    // checked; 0 when it may try now.
    int waitSeconds(const IpAddr& from, int64_t now);

    // What a failure from an address leads to.
    struct Failure {
        int failures = 0;            // failures counted for the address
        int waitSeconds = 0;         // the wait now imposed on it (0: none)
        bool episodeStarts = false;  // the first failure that imposed a wait
    };
    Failure failed(const IpAddr& from, int64_t now);

    // A login from the address succeeded: its count ends.
    void succeeded(const IpAddr& from);

    // Forgets every address (tests).
    void reset();

private:
    struct Source {
        IpAddr addr;
        int failures = 0;
        int64_t lastFailure = 0;  // tick of the last failure
        int64_t waitUntil = 0;    // tick before which attempts wait
        bool used = false;
    };
    Source* findLocked(const IpAddr& from, int64_t now);

    std::mutex mutex_;
    Source sources_[kLoginSources];
};

// The process's table, used by the login page.
extern LoginDelay g_loginDelay;
