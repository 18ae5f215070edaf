/*
 * Thin adapters between the parameter code and the runtime's own calls, with lengths narrowed to
 * int. A crypt result is copied into a std::string and its C buffer freed, and a null result
 * becomes an empty string. The address-with-prefix check keeps only the parser's success and
 * discards the parsed address and prefix.
 */
#include "param_deps.h"
#include "catalogue.h"
#include "encode.h"
#include "ip_addr.h"
#include <cstdlib>

const char* paramXlate(const char* msgid)
{
    return getmuText(msgid);
}

std::string paramCryptNew(const char* text, size_t length)
{
    char* c = cryptNew(text, int(length));
    if (!c)
        return std::string();
    std::string s(c);
    free(c);
    return s;
}

bool paramCryptCheck(const char* text, size_t length, const std::string& stored)
{
    return cryptCheck(text, int(length), stored.c_str());
}

bool paramParseAddrPrefix(const char* text)
{
    IpAddr a;
    int prefix = 0;
    return parseAddrPrefix(text, &a, &prefix);
}
