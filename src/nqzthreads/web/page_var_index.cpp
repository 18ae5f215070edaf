// The sorted index of a request's page variables.
#include "page_var_index.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Orders a name against an entry's name by their bytes.
int compareNames(const char* a, size_t aLength, const char* b, size_t bLength)
{
    const int c = std::memcmp(a, b, std::min(aLength, bLength));
    if (c != 0)
        return c;
    return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

}  // namespace

void PageVarIndex::build(const char* begin, const char* end)
{
    begin_ = begin;
    end_ = end;
    sorted_.clear();
    uint32_t order = 0;
    for (const char* p = begin; p && p < end;) {
        const size_t n = std::strlen(p);
        const char* value = p + n + 1;
        size_t digitsAt = n;
        while (digitsAt > 0 && std::isdigit((unsigned char)p[digitsAt - 1]))
            --digitsAt;
        const long number = digitsAt < n ? std::strtol(p + digitsAt, nullptr, 10) : 0;
        sorted_.push_back(Entry{p, uint32_t(n), order++, value, uint32_t(digitsAt), number});
        p = value + std::strlen(value) + 1;
    }
    std::sort(sorted_.begin(), sorted_.end(), [](const Entry& a, const Entry& b) {
        const int c = compareNames(a.name, a.length, b.name, b.length);
        return c != 0 ? c < 0 : a.order < b.order;
    });
}

const char* PageVarIndex::find(const char* name) const
{
    const size_t n = std::strlen(name);
    const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name, [n](const Entry& e, const char* key) {
        return compareNames(e.name, e.length, key, n) < 0;
    });
    if (it == sorted_.end() || compareNames(it->name, it->length, name, n) != 0)
        return nullptr;
    return it->value;
}

const char* PageVarIndex::findElement(const char* name, int wanted) const
{
    // The names that begin with name lie together, from the first name
    // not ordered before it.
    const size_t n = std::strlen(name);
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name, [n](const Entry& e, const char* key) {
        return compareNames(e.name, e.length, key, n) < 0;
    });
    const Entry* best = nullptr;
    for (; it != sorted_.end() && it->length >= n && std::memcmp(it->name, name, n) == 0; ++it) {
        if (it->length <= n || (best && it->order > best->order))
            continue;
        const long number = it->digitsAt == n ? it->number
                            : std::isalnum((unsigned char)it->name[n]) ? std::strtol(it->name + n, nullptr, 10)
                                                                       : wanted + 1L;
        if (number == wanted)
            best = &*it;
    }
    return best ? best->value : nullptr;
}
