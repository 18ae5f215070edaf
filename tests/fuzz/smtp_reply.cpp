// SMTP replies as a server sends them: the input split into reads at the
// positions its first byte chooses, fed to the reply reader; a code is
// always three digits.
// fuzz-libs: notify
#include "mail.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int step = 1 + data[0] % 16;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const int n = int(size - 1);
    SmtpReplyReader r;
    for (int at = 0; at < n; at += step) {
        const int code = r.feed(text + at, n - at < step ? n - at : step);
        if (code >= 0) {
            if (code > 999)
                std::abort();
            break;
        }
    }
    return 0;
}
