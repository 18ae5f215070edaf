#include "page_sink.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

int StatusSink::printf(const char* format, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    if (size_t(n) < sizeof small) {
        write(small, size_t(n));
        return n;
    }
    std::vector<char> big(size_t(n) + 1);
    va_start(ap, format);
    std::vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    write(big.data(), size_t(n));
    return n;
}
