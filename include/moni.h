// The monitoring log: the appliance's operational log.
#pragma once

// Log categories (the moniflags bits).
enum : unsigned {
    MONI_ERR = 0x1,  // "Errors"
    MONI_STA = 0x2,  // "System Status"
    MONI_PAR = 0x4,  // "Parameter changes"
    MONI_UPO = 0x8,  // "USB ports"
    MONI_ACC = 0x10, // "Device access"
};

// Writes one log line of the given categories; file and line are the
// caller's source position. Returns the line's length, or 0. Callers test
// the `monitoring` switch and the `moniflags` mask first.
int mprintf(unsigned categories, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
