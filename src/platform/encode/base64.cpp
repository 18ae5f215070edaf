#include "encode.h"
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLine = 80;

struct SixTable {
    uint8_t v[256];
    constexpr SixTable() : v()
    {
        for (int i = 0; i < 256; ++i)
            v[i] = 64;
        for (int i = 0; i < 64; ++i)
            v[(unsigned char)kAlphabet[i]] = (uint8_t)i;
    }
};

}  // namespace

// Value 0..63 of each alphabet character, 64 for every other byte.
constexpr SixTable pr2six;

int base64Encode(const unsigned char* data, int length, char* out, int outSize, int startColumn)
{
    if (!out || outSize <= 0)
        return 0;
    int room = outSize - 1;  // the terminator's place is kept
    int n = 0;
    int line = 0;
    int lineLimit = kLine - 1 - startColumn;
    for (int i = 0; i < length && room - n >= 4; i += 3) {
        int take = length - i < 3 ? length - i : 3;
        uint32_t b0 = data[i];
        uint32_t b1 = take > 1 ? data[i + 1] : 0;
        uint32_t b2 = take > 2 ? data[i + 2] : 0;
        uint32_t w = b0 << 16 | b1 << 8 | b2;
        out[n] = kAlphabet[w >> 18 & 63];
        out[n + 1] = kAlphabet[w >> 12 & 63];
        out[n + 2] = take > 1 ? kAlphabet[w >> 6 & 63] : '=';
        out[n + 3] = take > 2 ? kAlphabet[w & 63] : '=';
        n += 4;
        line += 4;
        if (line > lineLimit && room - n >= 2) {
            out[n++] = '\r';
            out[n++] = '\n';
            line = 0;
            lineLimit = kLine - 1;
        }
    }
    out[n] = 0;
    return n;
}

int base64Decode(const char* text, unsigned char* out, int outSize)
{
    if (!text || !out || outSize <= 0)
        return 0;
    int n = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); n < outSize - 1;
         ++p) {
        uint8_t v = pr2six.v[*p];
        if (v > 63)
            break;
        acc = (acc << 6 | v) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = (unsigned char)(acc >> bits);
        }
    }
    out[n] = 0;
    return n;
}
