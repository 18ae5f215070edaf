// STAND-IN until the monitoring log exists: lines go to standard output.
// Replaced in place by the monitoring log.
#include "moni.h"
#include <cstdarg>
#include <cstdio>

int mprintf(unsigned categories, const char*, int, const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    printf("moni[%#x] %s\n", categories, buf);
    return n < 0 ? 0 : n;
}
