// Library: net.
// The IP/MAC access filter ("protection"): while it is on, only the listed
// IPv4/IPv6 networks and MAC addresses reach the appliance; the rest is
// dropped at the configured level (the USB server ports, all TCP, all).
// The rules go into chain "INPUT" of table "filter", for IPv4 and, with
// `ipv6` on, for IPv6. A test mode switches an unconfirmed filter off at
// the next start.
//
// applyIpFilter runs once in the start-up address set-up, flushInputChains
// at the orderly end, both in the main thread; neither is re-entrant. The
// tables are the kernel's, through libip4tc and libip6tc, unless a test
// installs its own (setFilterTables) before the call.
#pragma once
#include <cstddef>

// One family's table "filter" through one handle at a time. init takes a
// handle; append, flush and commit work on it; free releases it (also after
// a failed step; free without a handle does nothing). False: the step
// failed, error() says why.
class FilterTable {
public:
    virtual ~FilterTable() = default;
    // "IPv4" or "IPv6", for log lines.
    virtual const char* family() const = 0;
    virtual bool init() = 0;
    // entry: a complete kernel entry of this family (header, match,
    // target) of size bytes.
    virtual bool append(const char* chain, const void* entry, size_t size) = 0;
    virtual bool flush(const char* chain) = 0;
    virtual bool commit() = 0;
    virtual void free() = 0;
    virtual const char* error() const = 0;
};

// The kernel's tables through libip4tc and libip6tc.
FilterTable& ip4FilterTable();
FilterTable& ip6FilterTable();
// The tables used from now on; null puts back the kernel's.
void setFilterTables(FilterTable* v4, FilterTable* v6);

// Applies the test-mode rule and installs the rules of the parameters
// (accept rules first, then one drop rule per family). True when rules
// were installed. Changes it makes to `protection` and `protection_test`
// are saved at once with their changed marks cleared.
bool applyIpFilter();

// Flushes "INPUT" of both families: true when both were flushed and
// committed.
bool flushInputChains();
