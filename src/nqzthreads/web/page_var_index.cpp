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
    // Orders like strcmp on names that are not NUL-terminated at their length, so a prefix comes
    // before every longer name that starts with it: "row" comes before "row1".
    const int c = std::memcmp(a, b, std::min(aLength, bLength));
    if (c != 0)
        return c;
    return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

}  // namespace

void PageVarIndex::build(const char* begin, const char* end)
{
    // Every cache is dropped here: the families in known_ and the entries hold pointers into the
    // buffer the index was built from.
    begin_ = begin;
    end_ = end;
    sorted_.clear();
    known_.clear();
    byName_.clear();
    last_ = kNone;
    // Counted first: a page sets some hundreds of variables, and growing
    // the table entry by entry copied it over and over.
    size_t count = 0;
    // Each pass steps over one name and its value, so count is the number of entries.
    for (const char* p = begin; p && p < end; ++count) {
        p += std::strlen(p) + 1;
        p += std::strlen(p) + 1;
    }
    sorted_.reserve(count);
    uint32_t order = 0;
    for (const char* p = begin; p && p < end;) {
        const size_t n = std::strlen(p);
        const char* value = p + n + 1;
        // digitsAt is where the trailing run of digits begins; for "row12" (n = 5) it is 3 and
        // number is 12, and for "row" it stays 3 = n and number is 0.
        size_t digitsAt = n;
        while (digitsAt > 0 && std::isdigit((unsigned char)p[digitsAt - 1]))
            --digitsAt;
        const long number = digitsAt < n ? std::strtol(p + digitsAt, nullptr, 10) : 0;
        sorted_.push_back(Entry{p, uint32_t(n), order++, value, uint32_t(digitsAt), number});
        p = value + std::strlen(value) + 1;
    }
    // Equal names stay in buffer order, so the first match of a binary search is the entry a walk
    // of the buffer would find first.
    std::sort(sorted_.begin(), sorted_.end(), [](const Entry& a, const Entry& b) {
        const int c = compareNames(a.name, a.length, b.name, b.length);
        return c != 0 ? c < 0 : a.order < b.order;
    });
}

const char* PageVarIndex::find(const char* name) const
{
    const size_t n = std::strlen(name);
    // Gives the first entry not ordered before name, which is that name's earliest entry in buffer
    // order when there is one.
    const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name, [n](const Entry& e, const char* key) {
        return compareNames(e.name, e.length, key, n) < 0;
    });
    if (it == sorted_.end() || compareNames(it->name, it->length, name, n) != 0)
        return nullptr;
    return it->value;
}

const PageVarIndex::Family& PageVarIndex::family(const char* name) const
{
    if (last_ != kNone) {
        // known_[last_].next is the family that followed last_ on the previous call; matching its
        // text skips the hash look-up.
        const size_t guess = known_[last_].next;
        if (guess != kNone && known_[guess].name == name) {
            last_ = guess;
            return known_[guess].family;
        }
    }
    const size_t at = indexOf(name);
    // Records that this family followed the previous one, for the next call's guess.
    if (last_ != kNone)
        known_[last_].next = at;
    last_ = at;
    return known_[at].family;
}

size_t PageVarIndex::indexOf(const char* name) const
{
    std::string owned(name);
    const auto known = byName_.find(owned);
    if (known != byName_.end())
        return known->second;
    // The names that begin with name lie together, from the first name
    // not ordered before it.
    const size_t n = std::strlen(name);
    // Every entry whose name starts with name sorts at or after this point, in one unbroken run.
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name, [n](const Entry& e, const char* key) {
        return compareNames(e.name, e.length, key, n) < 0;
    });
    std::vector<std::pair<long, const Entry*>> found;
    for (; it != sorted_.end() && it->length >= n && std::memcmp(it->name, name, n) == 0; ++it) {
        // The name itself and names whose next character is not a letter or digit are not
        // elements, as in the buffer walk.
        if (it->length <= n || !std::isalnum((unsigned char)it->name[n]))
            continue;
        // The stored number is reused when the trailing digits start right after the family name;
        // otherwise strtol reads from there: "row1x" with name "row" gives 1 and "rowA3" gives 0.
        const long number = it->digitsAt == n ? it->number : std::strtol(it->name + n, nullptr, 10);
        found.emplace_back(number, &*it);
    }
    // By number, then buffer order: the first of each number is the one.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        // Within one number the earliest entry in the buffer sorts first, so the loop below keeps
        // exactly that entry's value.
        return a.first != b.first ? a.first < b.first : a.second->order < b.second->order;
    });
    Family f;
    for (const auto& e : found)
        if (f.empty() || f.back().first != e.first)
            f.emplace_back(e.first, e.second->value);
    // known_ is a deque, so references that family() returned earlier stay valid when a new family
    // is appended.
    known_.push_back(Known{owned, std::move(f), kNone});
    byName_.emplace(std::move(owned), known_.size() - 1);
    return known_.size() - 1;
}

const char* PageVarIndex::findElement(const char* name, int wanted) const
{
    const Family& f = family(name);
    // The family is sorted by number, so a binary search finds the element; anything other than an
    // exact number gives null.
    const auto it = std::lower_bound(f.begin(), f.end(), long(wanted),
                                     [](const std::pair<long, const char*>& e, long w) { return e.first < w; });
    return it != f.end() && it->first == wanted ? it->second : nullptr;
}
