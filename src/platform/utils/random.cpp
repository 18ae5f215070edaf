#include "strutil.h"
#include <sys/random.h>
#include <cerrno>
#include <cstdint>

char Tan[17] = "----------------";

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned kChars = sizeof kAlphabet - 1;  // 62
// Bytes at or above this would favour the first characters.
constexpr unsigned kLimit = 256 / kChars * kChars;  // 248

void fillRandom(uint8_t* p, size_t n)
{
    while (n) {
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += r;
        n -= (size_t)r;
    }
}

}  // namespace

void randomText(char* buf, int n)
{
    uint8_t pool[64];
    size_t avail = 0;
    size_t pos = 0;
    for (int i = 0; i < n;) {
        if (pos == avail) {
            fillRandom(pool, sizeof pool);
            avail = sizeof pool;
            pos = 0;
        }
        uint8_t b = pool[pos++];
        if (b < kLimit)
            buf[i++] = kAlphabet[b % kChars];
    }
}

void newTan(char* buf)
{
    char* out = buf ? buf : Tan;
    randomText(out, 16);
    out[16] = 0;
}
