// STAND-IN parts until the message catalogue, the password crypt form and
// the address values are in the tree: no translation, plain text compare,
// and a local address-with-prefix check.
#include "param_deps.h"
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>

const char* paramXlate(const char* msgid)
{
    return msgid;
}

std::string paramCryptNew(const char* text, size_t length)
{
    return std::string(text, length);
}

bool paramCryptCheck(const char* text, size_t length, const std::string& stored)
{
    return stored.size() == length && !std::memcmp(stored.data(), text, length);
}

bool paramParseAddrPrefix(const char* text)
{
    if (!text)
        return false;
    const char* slash = std::strchr(text, '/');
    size_t alen = slash ? size_t(slash - text) : std::strlen(text);
    if (alen < 1 || alen > 39)
        return false;
    std::string a(text, alen);
    unsigned char buf[16];
    bool v6 = a.find(':') != std::string::npos;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), buf) != 1)
        return false;
    if (!slash)
        return true;
    const char* p = slash + 1;
    if (!*p)
        return false;
    char* end = nullptr;
    long n = std::strtol(p, &end, 10);
    return *end == 0 && n >= 1 && n <= (v6 ? 128 : 32);
}
