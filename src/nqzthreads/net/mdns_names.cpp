#include "mdns_names.h"

#include <cctype>
#include <cstdio>

namespace {
constexpr size_t kSuffixFrom = 123;
}

namespace {
// Length of a trailing " (d)" or " (dd)", 0 for none; value gets d or dd.
size_t suffixLength(const std::string& s, int& value)
{
    const size_t n = s.size();
    value = 0;
    if (n < 5 || s[n - 1] != ')')
        return 0;
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(s[i])) != 0; };
    if (digit(n - 2) && s[n - 3] == '(' && s[n - 4] == ' ') {
        value = s[n - 2] - '0';
        return 4;
    }
    if (digit(n - 2) && digit(n - 3) && s[n - 4] == '(' && s[n - 5] == ' ') {
        value = (s[n - 3] - '0') * 10 + (s[n - 2] - '0');
        return 5;
    }
    return 0;
}
}  // namespace

int mdnsNameSuffix(const std::string& s)
{
    int v;
    suffixLength(s, v);
    return v;
}

bool mdnsInstanceName(const std::string& configured, const std::string& product,
                      const std::string& defaultName, int& conflictCount, std::string& out)
{
    if (configured.empty()) {
        out = (product + "@" + defaultName).substr(0, kMdnsMaxName);
        return false;
    }
    out = configured.substr(0, kMdnsMaxName);
    if (!defaultName.empty() && out.find(defaultName) != std::string::npos)
        return false;
    int ignored;
    out.resize(out.size() - suffixLength(out, ignored));
    if (conflictCount < 2 || conflictCount > 99)
        conflictCount = 2;
    if (out.size() >= kSuffixFrom + 1)
        out.resize(kSuffixFrom);
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, " (%d)", conflictCount);
    out += suffix;
    return true;
}
