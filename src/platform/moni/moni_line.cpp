#include "moni_line.h"
#include "moni.h"
#include <cstdio>
#include <cstring>

int formatMoniLine(char* out, const struct tm* t, unsigned categories, const char* format,
                   va_list ap)
{
    // Text and its NUL fill all but the last byte; CR LF then replace the NUL.
    constexpr int kTextEnd = MoniLog::kLineMax - 1;
    int n = std::snprintf(out, kTextEnd, " %02d %02d:%02d:%02d |", t ? t->tm_mday : 0,
                          t ? t->tm_hour : 0, t ? t->tm_min : 0, t ? t->tm_sec : 0);
    int tags = 0;
    for (const MoniFlag& f : AllMoniFlags) {
        if (!(categories & f.mask))
            continue;
        n += std::snprintf(out + n, kTextEnd - n, " %s", f.tag);
        ++tags;
    }
    // One or no tag: pad so the text column stays where two tags put it.
    for (; tags < 2; ++tags)
        n += std::snprintf(out + n, kTextEnd - n, "    ");
    n += std::snprintf(out + n, kTextEnd - n, " | ");
    int start = n;
    int len = std::vsnprintf(out + n, kTextEnd - n, format, ap);
    if (len > 0)
        n += len < kTextEnd - n ? len : kTextEnd - n - 1;
    for (int i = start; i < n; ++i) {
        unsigned char c = out[i];
        if (c < 0x20 || c == 0x7f)
            out[i] = ' ';
    }
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}
