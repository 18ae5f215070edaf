// The IPv4 table "filter" through libip4tc.
#include "access_filter.h"

#include <libiptc/libiptc.h>

#include <cerrno>

namespace {
class Ip4Table : public FilterTable {
public:
    const char* family() const override { return "IPv4"; }
    bool init() override
    {
        free();
        h_ = iptc_init("filter");
        return keep(h_ != nullptr);
    }
    bool append(const char* chain, const void* entry, size_t) override
    {
        return keep(h_ && iptc_append_entry(chain, static_cast<const ipt_entry*>(entry), h_));
    }
    bool flush(const char* chain) override { return keep(h_ && iptc_flush_entries(chain, h_)); }
    bool commit() override { return keep(h_ && iptc_commit(h_)); }
    void free() override
    {
        if (h_)
            iptc_free(h_);
        h_ = nullptr;
    }
    const char* error() const override { return iptc_strerror(err_); }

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

FilterTable& ip4FilterTable()
{
    static Ip4Table table;
    return table;
}
