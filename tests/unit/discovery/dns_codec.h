// Decoding and writing DNS messages in the discovery tests: a plain
// reader of whole messages (every section, names followed through
// pointers) and a writer of queries and records without compression.
#pragma once
#include "mdns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dns {
struct Rec {
    int section;  // 0 question, 1 answer, 2 authority, 3 additional
    std::string name;
    uint16_t type, cls;
    uint32_t ttl;
    std::vector<uint8_t> rdata;
    std::string target;  // PTR and SRV
    uint16_t port;       // SRV
};

struct Msg {
    uint16_t id, flags;
    std::vector<Rec> recs;
    int count(int section, uint16_t type) const
    {
        int n = 0;
        for (const Rec& r : recs)
            n += r.section == section && r.type == type;
        return n;
    }
    const Rec* find(int section, uint16_t type, const std::string& name = "") const
    {
        for (const Rec& r : recs)
            if (r.section == section && r.type == type && (name.empty() || r.name == name))
                return &r;
        return nullptr;
    }
};

inline uint16_t be16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

inline std::string dotted(const std::vector<std::string>& l)
{
    std::string s;
    for (const std::string& x : l)
        s += (s.empty() ? "" : ".") + x;
    return s;
}

// Decodes a whole message; fails the test on a malformed one.
inline Msg decode(const std::vector<uint8_t>& m)
{
    Msg out{};
    EXPECT_GE(m.size(), 12u);
    if (m.size() < 12)
        return out;
    out.id = be16(&m[0]);
    out.flags = be16(&m[2]);
    size_t pos = 12;
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < be16(&m[4 + 2 * s]); ++k) {
            Rec r{};
            r.section = s;
            std::vector<std::string> l;
            EXPECT_TRUE(mdnsReadName(m.data(), m.size(), pos, l));
            r.name = dotted(l);
            r.type = be16(&m[pos]);
            r.cls = be16(&m[pos + 2]);
            pos += 4;
            if (s > 0) {
                r.ttl = uint32_t(be16(&m[pos])) << 16 | be16(&m[pos + 2]);
                const size_t len = be16(&m[pos + 4]);
                pos += 6;
                r.rdata.assign(m.begin() + long(pos), m.begin() + long(pos + len));
                size_t t = pos;
                if (r.type == kDnsPtr && mdnsReadName(m.data(), pos + len, t, l))
                    r.target = dotted(l);
                t = pos + 6;
                if (r.type == kDnsSrv && mdnsReadName(m.data(), pos + len, t, l)) {
                    r.target = dotted(l);
                    r.port = be16(&m[pos + 4]);
                }
                pos += len;
            }
            out.recs.push_back(r);
        }
    EXPECT_EQ(pos, m.size());
    return out;
}

// A query or response written by hand, without compression.
class Query {
public:
    explicit Query(uint16_t flags = 0, uint16_t id = 0x4242) : b_(12, 0)
    {
        b_[0] = uint8_t(id >> 8);
        b_[1] = uint8_t(id);
        b_[2] = uint8_t(flags >> 8);
        b_[3] = uint8_t(flags);
    }
    Query& question(const std::string& name, uint16_t type)
    {
        putName(name);
        u16(type);
        u16(1);
        ++b_[5];
        return *this;
    }
    // section 1 answer, 2 authority
    Query& record(int section, const std::string& name, uint16_t type, uint32_t ttl,
                  std::vector<uint8_t> rdata)
    {
        putName(name);
        u16(type);
        u16(1);
        u16(uint16_t(ttl >> 16));
        u16(uint16_t(ttl));
        u16(uint16_t(rdata.size()));
        b_.insert(b_.end(), rdata.begin(), rdata.end());
        ++b_[5 + 2 * section];
        return *this;
    }
    static std::vector<uint8_t> name(const std::string& n)
    {
        std::vector<uint8_t> out;
        size_t start = 0;
        while (start < n.size()) {
            size_t dot = n.find('.', start);
            if (dot == std::string::npos)
                dot = n.size();
            out.push_back(uint8_t(dot - start));
            out.insert(out.end(), n.begin() + long(start), n.begin() + long(dot));
            start = dot + 1;
        }
        out.push_back(0);
        return out;
    }
    static std::vector<uint8_t> srv(uint16_t port, const std::string& target)
    {
        std::vector<uint8_t> d = {0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)};
        std::vector<uint8_t> t = name(target);
        d.insert(d.end(), t.begin(), t.end());
        return d;
    }
    const std::vector<uint8_t>& bytes() const { return b_; }

private:
    void putName(const std::string& n)
    {
        std::vector<uint8_t> x = name(n);
        b_.insert(b_.end(), x.begin(), x.end());
    }
    void u16(uint16_t v)
    {
        b_.push_back(uint8_t(v >> 8));
        b_.push_back(uint8_t(v));
    }
    std::vector<uint8_t> b_;
};

}  // namespace dns
