#include "sim_descriptors.h"
#include <cctype>

std::vector<uint8_t> SimConfig::interfaces() const
{
    std::vector<uint8_t> r;
    for (const SimAltSetting& a : alts) {
        bool seen = false;
        for (uint8_t i : r)
            seen = seen || i == a.ifno;
        if (!seen)
            r.push_back(a.ifno);
    }
    return r;
}

const SimAltSetting* SimConfig::find(uint8_t ifno, uint8_t alt) const
{
    for (const SimAltSetting& a : alts)
        if (a.ifno == ifno && a.alt == alt)
            return &a;
    return nullptr;
}

unsigned SimDescriptors::byte(size_t off) const { return off < device.size() ? device[off] : 0; }

unsigned SimDescriptors::word(size_t off) const { return byte(off) | byte(off + 1) << 8; }

SimDescriptors SimDescriptors::parse(const std::vector<uint8_t>& blob)
{
    SimDescriptors d;
    d.blob = blob;
    size_t n = blob.size() < 18 ? blob.size() : 18;
    d.device.assign(blob.begin(), blob.begin() + n);
    size_t pos = n;
    while (pos + 9 <= blob.size() && blob[pos + 1] == 2) {
        size_t total = blob[pos + 2] | blob[pos + 3] << 8;
        if (total < 9)
            break;
        if (total > blob.size() - pos)
            total = blob.size() - pos;
        SimConfig c;
        c.value = blob[pos + 5];
        c.raw.assign(blob.begin() + pos, blob.begin() + pos + total);
        SimAltSetting* cur = nullptr;
        for (size_t k = 0; k + 2 <= total;) {
            const uint8_t* p = &c.raw[k];
            if (p[0] == 0 || k + p[0] > total)
                break;
            if (p[1] == 4 && p[0] >= 9) {
                SimAltSetting a;
                a.ifno = p[2];
                a.alt = p[3];
                a.cls = p[5];
                a.sub = p[6];
                a.proto = p[7];
                c.alts.push_back(a);
                cur = &c.alts.back();
            } else if (p[1] == 5 && p[0] >= 7 && cur) {
                SimEndpoint e;
                e.addr = p[2];
                e.attr = p[3];
                e.maxPacket = static_cast<uint16_t>(p[4] | p[5] << 8);
                e.interval = p[6];
                cur->eps.push_back(e);
            }
            k += p[0];
        }
        d.configs.push_back(std::move(c));
        pos += total;
    }
    return d;
}

namespace {
void put16(std::vector<uint8_t>& v, unsigned x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
}  // namespace

void DescriptorBuilder::device(unsigned bcdUsb, uint8_t cls, uint8_t sub, uint8_t proto,
                               uint8_t mps0, unsigned vid, unsigned pid, unsigned bcd,
                               uint8_t iManu, uint8_t iProd, uint8_t iSerial)
{
    dev_ = {18, 1};
    put16(dev_, bcdUsb);
    dev_.insert(dev_.end(), {cls, sub, proto, mps0});
    put16(dev_, vid);
    put16(dev_, pid);
    put16(dev_, bcd);
    dev_.insert(dev_.end(), {iManu, iProd, iSerial, 0});
}

void DescriptorBuilder::config(uint8_t value, uint8_t attributes, uint8_t maxPower2mA)
{
    cfgs_.push_back({9, 2, 0, 0, 0, value, 0, attributes, maxPower2mA});
}

void DescriptorBuilder::interface(uint8_t ifno, uint8_t alt, uint8_t cls, uint8_t sub,
                                  uint8_t proto)
{
    cfgs_.back().insert(cfgs_.back().end(), {9, 4, ifno, alt, 0, cls, sub, proto, 0});
    if (alt == 0)
        cfgs_.back()[4]++;
}

void DescriptorBuilder::endpoint(uint8_t addr, uint8_t attr, uint16_t maxPacket, uint8_t interval)
{
    std::vector<uint8_t>& c = cfgs_.back();
    size_t ifpos = 9;
    for (size_t k = 9; k < c.size(); k += c[k])
        if (c[k + 1] == 4)
            ifpos = k;
    c[ifpos + 4]++;
    c.insert(c.end(), {7, 5, addr, attr});
    put16(c, maxPacket);
    c.push_back(interval);
}

void DescriptorBuilder::extra(const std::vector<uint8_t>& bytes)
{
    cfgs_.back().insert(cfgs_.back().end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> DescriptorBuilder::finish()
{
    std::vector<uint8_t> out = dev_;
    out[17] = static_cast<uint8_t>(cfgs_.size());
    for (std::vector<uint8_t>& c : cfgs_) {
        c[2] = static_cast<uint8_t>(c.size());
        c[3] = static_cast<uint8_t>(c.size() >> 8);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

std::vector<uint8_t> stringDescriptor(const std::string& text)
{
    std::vector<uint8_t> d{0, 3};
    for (char ch : text) {
        if (d.size() + 2 > 255)
            break;
        d.push_back(static_cast<uint8_t>(ch));
        d.push_back(0);
    }
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

bool parseHexBytes(const std::string& text, std::vector<uint8_t>* out)
{
    int hi = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (hi < 0) {
            hi = v;
        } else {
            out->push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return hi < 0;
}
