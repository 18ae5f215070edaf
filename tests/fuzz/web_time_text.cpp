// The time text of the time page ("now", a form field): read as local time
// in a zone with daylight saving time, as the page reads it before it sets
// the clock.
// fuzz-libs: jvd
// fuzz-include: src/nqzthreads/jvd
#include "product_pages.h"

#include <cstdlib>
#include <ctime>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool zoned = [] {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        return true;
    }();
    (void)zoned;
    const std::string text(reinterpret_cast<const char*>(data), size);
    long long seconds = 0;
    if (localTimeFromText(text.c_str(), &seconds) && text.find('\0') == std::string::npos) {
        // What scanned sets a time the zone can show again.
        time_t t = time_t(seconds);
        struct tm back;
        if (!localtime_r(&t, &back))
            std::abort();
    }
    return 0;
}
