// The visibility rules that the product identity imposes on the table.
#include "product_features.h"
#include "param.h"
#include "product.h"
#include "ptable.h"
#include "strutil.h"
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {
// Only the full-featured models keep the WebDAV, monitoring, syslog and
// port-key validity parameters.
const char* const fullFeaturedPrefixes[] = {"wdav_", "moni", "syslogng", "dsv_pkvalid_", "dsv_pkalive_"};

bool fullFeaturedOnly(const char* key)
{
    for (const char* p : fullFeaturedPrefixes)
        if (startsWith(key, p))
            return true;
    return false;
}

// How many members of the key's family the model shows.
int perPortLimit(const char* key, int ports)
{
    if (std::strstr(key, "vlan"))
        return ports + 1;
    if (startsWith(key, "ip_filter_"))
        return ports <= 7 ? 8 : 2 * ports + ports / 2;
    if (startsWith(key, "dsv_pk"))
        return 2 * ports;
    return ports;
}

int perModelLimit(uint32_t product)
{
    switch (product) {
    case 267: return 8;
    case 1000:
    case 1001: return 4;
    default: return 0;
    }
}

// The member index after the last '_', or -1 when there is none.
long memberIndex(const char* key)
{
    const char* us = std::strrchr(key, '_');
    if (!us || !std::isdigit((unsigned char)us[1]))
        return -1;
    char* end = nullptr;
    long n = std::strtol(us + 1, &end, 10);
    return *end ? -1 : n;
}

// A port key schedule: seven day characters ('_' or the letter of
// "sMtWTFS" at that place), then exactly six groups of ':' and one or two
// digits.
bool validSchedule(const std::string& v)
{
    static const char days[] = "sMtWTFS";
    if (v.size() < 7)
        return false;
    for (int i = 0; i < 7; ++i)
        if (v[i] != '_' && v[i] != days[i])
            return false;
    size_t p = 7;
    for (int g = 0; g < 6; ++g) {
        if (p >= v.size() || v[p] != ':')
            return false;
        ++p;
        size_t digits = 0;
        while (p < v.size() && digits < 3 && std::isdigit((unsigned char)v[p]))
            ++p, ++digits;
        if (digits < 1 || digits > 2)
            return false;
    }
    return p == v.size();
}

bool hiddenByModel(const Param& p, uint32_t product, uint32_t features)
{
    uint32_t flags = p.getFlags();
    uint32_t needs = flags & PF_FEATURES;
    if ((needs & features) != needs || (flags & PF_NOTBUILT))
        return true;
    return !modelHas(product, ModelFeature::FullFeatured) && fullFeaturedOnly(p.name);
}
}  // namespace

void applyProduct(PTable& table, const ProductParams& product)
{
    int uPorts = 0;
    for (size_t i = 0; i < sizeof product.device_types && product.device_types[i]; ++i)
        uPorts += product.device_types[i] == 'U';
    uint32_t features = featuresOfProduct(product.hw_project);
    int ports = int(product.usb_ports_phy);

    if (Param* p = table.ref(pk::dsvPortNumber))
        static_cast<PInt*>(p)->setChecked(uPorts);
    if (Param* p = table.ref(pk::sw_features))
        static_cast<PInt*>(p)->setChecked(int32_t(features));
    if (product.hw_project == 283)
        if (Param* p = table.ref(pk::wifi))
            p->addFlags(PF_HIDDEN);

    int count = 0;
    Param* const* items = table.items(&count);
    for (int i = 0; i < count; ++i) {
        Param* p = items[i];
        if (hiddenByModel(*p, product.hw_project, features)) {
            p->addFlags(PF_HIDDEN);
            continue;
        }
        uint32_t flags = p->getFlags();
        if (!(flags & (PF_PERPORT | PF_PERMODEL)))
            continue;
        int limit = (flags & PF_PERPORT) ? perPortLimit(p->name, ports) : perModelLimit(product.hw_project);
        if ((flags & PF_PERPORT) && startsWith(p->name, "dsv_pkalive_")) {
            PCharP* text = static_cast<PCharP*>(p);
            if (!validSchedule(text->get()))
                text->reset();
        }
        long index = memberIndex(p->name);
        if (index < 0 || index > limit)
            p->addFlags(PF_HIDDEN);
    }
}
