// A table "filter" of one family kept in memory: appends go to the
// handle's copy of "INPUT", a commit makes it the chain. Steps fail on
// demand; every entry is kept as the bytes handed over.
#pragma once
#include "access_filter.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

class RecordingTable : public FilterTable {
public:
    using Bytes = std::vector<uint8_t>;

    explicit RecordingTable(bool v6) : v6_(v6) {}

    const char* family() const override { return v6_ ? "IPv6" : "IPv4"; }
    bool init() override
    {
        ++inits;
        if (failInits.count(inits))
            return false;
        open = true;
        handle = chain;
        return true;
    }
    bool append(const char* chainName, const void* entry, size_t size) override
    {
        Bytes e(static_cast<const uint8_t*>(entry), static_cast<const uint8_t*>(entry) + size);
        if (!open || std::strcmp(chainName, "INPUT") != 0 || (failAppend && failAppend(e)))
            return false;
        handle.push_back(e);
        return true;
    }
    bool flush(const char* chainName) override
    {
        if (!open || std::strcmp(chainName, "INPUT") != 0)
            return false;
        handle.clear();
        return true;
    }
    bool commit() override
    {
        ++commits;
        if (!open || failCommits.count(commits))
            return false;
        chain = handle;
        return true;
    }
    void free() override { open = false; }
    const char* error() const override { return "injected"; }

    // The committed chain.
    std::vector<Bytes> chain;
    // The steps (counted from 1 per kind) that fail.
    std::set<int> failInits, failCommits;
    std::function<bool(const Bytes&)> failAppend;
    int inits = 0, commits = 0;
    bool open = false;

private:
    bool v6_;
    std::vector<Bytes> handle;
};
