// The "Alternative names" text of the certificate forms.
#include "cert_altnames.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

namespace {

// These are the DNS limits: 253 characters for a whole name and 63 for one label.
constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

bool isAddress(const std::string& s)
{
    // The buffer is sized for IPv6, so it also fits an IPv4 result.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isHostName(const std::string& s)
{
    // Only one leading "*." is stripped. "*.*.lan" fails because '*' is not alphanumeric.
    std::string name = s;
    if (name.compare(0, 2, "*.") == 0)
        name.erase(0, 2);
    if (name.empty() || name.size() > kMaxName)
        return false;
    size_t at = 0;
    bool lastNumeric = false;
    // The `<=` bound makes a trailing or doubled dot produce an empty label, which is rejected.
    // For "host.lan" the labels are "host" and "lan"; after that, at is 9, which is past the size
    // of 8.
    while (at <= name.size()) {
        size_t dot = name.find('.', at);
        if (dot == std::string::npos)
            dot = name.size();
        const std::string label = name.substr(at, dot - at);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' ||
            label.back() == '-')
            return false;
        // Only the last label's value survives the loop.
        lastNumeric = true;
        for (char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return false;
            if (!std::isdigit(static_cast<unsigned char>(c)))
                lastNumeric = false;
        }
        at = dot + 1;
    }
    // All digits at the end ("198.18.0") is a mistyped address, no name.
    return !lastNumeric;
}

// Whether text starts with prefix (any case); the rest in *rest.
bool prefixed(const std::string& text, const char* prefix, std::string* rest)
{
    const size_t n = std::strlen(prefix);
    // The prefix is matched in any case, but entry writes it back as "IP:" or "DNS:".
    if (text.size() < n || strncasecmp(text.c_str(), prefix, n) != 0)
        return false;
    *rest = text.substr(n);
    return true;
}

bool entry(const std::string& text, std::string* out)
{
    std::string v;
    if (prefixed(text, "IP:", &v)) {
        if (!isAddress(v))
            return false;
        *out = "IP:" + v;
        return true;
    }
    if (prefixed(text, "DNS:", &v)) {
        if (!isHostName(v))
            return false;
        *out = "DNS:" + v;
        return true;
    }
    if (isAddress(text)) {
        *out = "IP:" + text;
        return true;
    }
    if (isHostName(text)) {
        *out = "DNS:" + text;
        return true;
    }
    return false;
}

}  // namespace

bool certAltNames(const std::string& text, std::string* out)
{
    std::string joined;
    std::string word;
    // A separator (or the end) closes an entry; "IP: x" keeps x with its
    // prefix.
    for (size_t i = 0; i <= text.size(); ++i) {
        // The comma added past the end flushes the last word.
        const char c = i < text.size() ? text[i] : ',';
        const bool blank = c == ' ' || c == '\t';
        if (blank &&
            (word.empty() || strcasecmp(word.c_str(), "IP:") == 0 ||
             strcasecmp(word.c_str(), "DNS:") == 0))
            continue;
        if (blank || c == ',') {
            if (word.empty())
                continue;
            std::string e;
            // The first bad entry fails the whole text, and out is left unchanged.
            if (!entry(word, &e))
                return false;
            if (!joined.empty())
                joined += ", ";
            joined += e;
            word.clear();
            continue;
        }
        // Any control character rejects the text.
        if (std::iscntrl(static_cast<unsigned char>(c)))
            return false;
        word += c;
    }
    *out = joined;
    return true;
}
