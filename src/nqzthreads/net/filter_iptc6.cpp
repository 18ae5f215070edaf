// The IPv6 table "filter" through libip6tc.
#include "access_filter.h"

// This header declares its functions without C linkage.
extern "C" {
#include <libiptc/libip6tc.h>
}

#include <cerrno>

namespace {
class Ip6Table : public FilterTable {
public:
    const char* family() const override { return "IPv6"; }
    bool init() override
    {
        free();
        h_ = ip6tc_init("filter");
        return keep(h_ != nullptr);
    }
    bool append(const char* chain, const void* entry, size_t) override
    {
        return keep(h_ && ip6tc_append_entry(chain, static_cast<const ip6t_entry*>(entry), h_));
    }
    bool flush(const char* chain) override { return keep(h_ && ip6tc_flush_entries(chain, h_)); }
    bool commit() override { return keep(h_ && ip6tc_commit(h_)); }
    void free() override
    {
        if (h_)
            ip6tc_free(h_);
        h_ = nullptr;
    }
    const char* error() const override { return ip6tc_strerror(err_); }

private:
    bool keep(bool ok)
    {
        err_ = ok ? 0 : errno;
        return ok;
    }
    xtc_handle* h_ = nullptr;
    int err_ = 0;
};
}  // namespace

FilterTable& ip6FilterTable()
{
    static Ip6Table table;
    return table;
}
