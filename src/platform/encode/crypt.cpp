// The password crypt form: the traditional DES crypt of each 8-character
// chunk with the product's fixed salt.
//
// OpenSSL 3 marks the DES routines deprecated; this file is their only user.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "encode.h"
#include "product_settings.h"
#include <openssl/des.h>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kChunk = 8;
constexpr int kChunkForm = 11;

// The 11 characters after the salt of one chunk's DES crypt.
bool hashChunk(const char* chunk, int n, char* out11)
{
    char key[kChunk + 1] = {};
    std::memcpy(key, chunk, (size_t)n);
    char result[14] = {};  // DES_fcrypt writes 13 characters and a terminator
    if (!DES_fcrypt(key, kCryptSalt, result))
        return false;
    std::memcpy(out11, result + 2, kChunkForm);
    return true;
}

}  // namespace

bool cryptHash(const char* password, int length, char* out)
{
    int n = length ? length : (int)std::strlen(password);
    if (n < 0 || n > kCryptMaxPassword)
        return false;
    std::memcpy(out, kCryptSalt, 2);
    char* at = out + 2;
    for (int i = 0; i < n; i += kChunk) {
        int take = n - i < kChunk ? n - i : kChunk;
        if (!hashChunk(password + i, take, at))
            return false;
        at += kChunkForm;
    }
    *at = 0;
    return true;
}

char* cryptNew(const char* password, int length)
{
    if (!password || length < 1 || length > kCryptMaxPassword)
        return nullptr;
    // One byte more than the bare form for its terminator.
    size_t size = (size_t)((length - 1) / kChunk) * kChunkForm + 13 + 1;
    char* out = static_cast<char*>(std::malloc(size));
    if (!out)
        return nullptr;
    char form[kCryptFormSize];
    if (!cryptHash(password, length, form)) {
        std::free(out);
        return nullptr;
    }
    std::memcpy(out, form, size);
    return out;
}

bool cryptCheck(const char* password, int length, const char* stored)
{
    int n = !password ? 0 : (length < 0 ? (int)std::strlen(password) : length);
    if (!stored || !*stored)
        return n == 0;
    if (n == 0)
        return false;
    size_t left = std::strlen(stored);
    if (left < 2)
        return false;
    const char* s = stored + 2;
    left -= 2;
    int i = 0;
    while (i < n && left > 0) {
        if (left < (size_t)kChunkForm)
            return false;
        int take = n - i < kChunk ? n - i : kChunk;
        char form[kChunkForm];
        if (!hashChunk(password + i, take, form) || std::memcmp(form, s, kChunkForm) != 0)
            return false;
        i += kChunk;
        s += kChunkForm;
        left -= kChunkForm;
    }
    return i >= n && left == 0;
}
