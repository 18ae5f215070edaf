// Library: web.
//
// A sorted index of a request's page variables (entries name NUL value
// NUL, only ever appended), so that the template expansion finds a name
// without walking the whole buffer for every token. It answers exactly as
// the walk does: the first entry (in buffer order) of a name, or with an
// element index the first entry whose name is the wanted name followed by
// a letter or digit and a number (atoi) equal to the index.
//
// Locking: none; an index belongs to one expansion in one thread and is
// built again when the buffer it was built from has changed.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class PageVarIndex {
public:
    // True when the index was built from exactly [begin, end).
    bool builtFrom(const char* begin, const char* end) const { return begin == begin_ && end == end_; }
    void build(const char* begin, const char* end);
    // The value of the first entry named name, null when there is none.
    const char* find(const char* name) const;
    // The value of the first entry named name + a letter or digit
    // whose number is wanted, null when there is none.
    const char* findElement(const char* name, int wanted) const;

private:
    struct Entry {
        const char* name;
        uint32_t length;
        uint32_t order;
        const char* value;
        // Where the digits that end the name begin (length when it does
        // not end in one) and their number, so that an element lookup
        // splitting the name there need not convert them again.
        uint32_t digitsAt;
        long number;
    };
    // The elements of one family name: (number, value of the first entry
    // with it), by number. Made at the family's first element lookup: a
    // loop asks for every element of the same few families.
    using Family = std::vector<std::pair<long, const char*>>;
    const Family& family(const char* name) const;
    // The family's place in known_, made when it is new.
    size_t indexOf(const char* name) const;

    // A family made, and the family asked for right after it last time:
    // a loop asks for the same families in the same order for each element,
    // so the next one is mostly known without a look-up by name.
    struct Known {
        std::string name;
        Family family;
        size_t next;
    };
    static constexpr size_t kNone = size_t(-1);

    const char* begin_ = nullptr;
    const char* end_ = nullptr;
    std::vector<Entry> sorted_;  // by name, then buffer order
    mutable std::deque<Known> known_;
    mutable std::unordered_map<std::string, size_t> byName_;  // into known_
    mutable size_t last_ = kNone;                             // the family asked for last
};
