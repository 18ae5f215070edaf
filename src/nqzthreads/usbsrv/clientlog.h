// Log lines a client's requests cause. A client can repeat a request as
// fast as it likes: each kind of line is written at most once a second per
// client task, and the next line written says how many were left out.
// Called only in the client's own task (its state is per thread).
#pragma once
#include <cstdint>

enum class ClientLine : uint8_t { UrbMemFault, UrbOutOfMemory, CtrlMemFault, CtrlInMemFault, Count };

// Rate limit of one kind of line: at most one per interval.
class LineLimiter {
public:
    explicit LineLimiter(int64_t intervalMs = 1000) : interval_(intervalMs) {}
    // Whether a line may be written at nowMs; when it may, *suppressed is
    // the number left out since the last one written.
    bool allow(int64_t nowMs, int* suppressed);

private:
    int64_t interval_;
    int64_t last_ = 0;
    bool any_ = false;
    int suppressed_ = 0;
};

// printf-style line of the kind, to the console, rate-limited.
void clientLog(ClientLine kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
