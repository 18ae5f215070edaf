#include "producttext.h"
#include "product.h"
#include "version.h"
#include <cstdio>
#include <cstring>

namespace {

enum class Src {
    Zero,        // "0"
    Name,        // product name
    DefaultName,
    Icon,
    Year,
    Month,
    SerialNo,
    ProductCreation,
    Project,
    PortsPhy,
    HwMajor,
    HwMinor,
    HwAddress,
    Version,
    Release,
    Subrelease,
    BuildTime,
    Firmware,
};

struct Row {
    const char* key;
    Src src;
};

const Row kProd[] = {
    {"product_id", Src::Zero},       {"compat_id", Src::Zero},
    {"oem_id", Src::Zero},           {"product_name", Src::Name},
    {"default_name", Src::DefaultName}, {"product_icon", Src::Icon},
    {"year", Src::Year},             {"month", Src::Month},
    {"serial_no", Src::SerialNo},    {"creation_time", Src::ProductCreation},
    {"hw_project", Src::Project},    {"usb_ports_phy", Src::PortsPhy},
    {"hw_major", Src::HwMajor},      {"hw_minor", Src::HwMinor},
    {"hw_address", Src::HwAddress},
};

const Row kSoft[] = {
    {"compat_id", Src::Zero},     {"compat_level", Src::Zero},  {"version", Src::Version},
    {"release", Src::Release},    {"subrelease", Src::Subrelease},
    {"creation_time", Src::BuildTime},
};

const Row kFirm[] = {
    {"firmware_version", Src::Firmware}, {"compat_id", Src::Zero},
    {"compat_level", Src::Zero},         {"creation_time", Src::BuildTime},
};

int clampLen(int n, size_t size)
{
    if (n < 0 || size == 0)
        return 0;
    return (size_t)n >= size ? (int)size - 1 : n;
}

int render(Src src, char* buf, size_t size)
{
    const ProductParams& p = product_params;
    int n;
    auto num = [&](long long v) { return std::snprintf(buf, size, "%d", (int)v); };
    switch (src) {
    case Src::Zero: n = std::snprintf(buf, size, "0"); break;
    case Src::Name: n = std::snprintf(buf, size, "%s", p.product_name); break;
    case Src::DefaultName: n = std::snprintf(buf, size, "%s", p.default_name); break;
    case Src::Icon: n = std::snprintf(buf, size, "WQL-125"); break;
    case Src::Year: n = num(p.year); break;
    case Src::Month: n = num(p.month); break;
    case Src::SerialNo: n = num(p.serial_no); break;
    case Src::ProductCreation: n = num(p.creation_time); break;
    case Src::Project: n = num(p.hw_project); break;
    case Src::PortsPhy: n = num(p.usb_ports_phy); break;
    case Src::HwMajor: n = num(p.hw_major); break;
    case Src::HwMinor: n = num(p.hw_minor); break;
    case Src::HwAddress:
        n = std::snprintf(buf, size, "%02x:%02x:%02x:%02x:%02x:%02x", p.ethaddr0[0], p.ethaddr0[1],
                          p.ethaddr0[2], p.ethaddr0[3], p.ethaddr0[4], p.ethaddr0[5]);
        break;
    case Src::Version: n = num(NqzpSystemParams::version()); break;
    case Src::Release: n = num(NqzpSystemParams::release()); break;
    case Src::Subrelease: n = num(NqzpSystemParams::subrelease()); break;
    case Src::BuildTime: n = num(NqzpSystemParams::creation_time); break;
    case Src::Firmware: n = num(NqzpSystemParams::linux_version); break;
    default: n = 0; break;
    }
    return clampLen(n, size);
}

template <size_t N>
int lookup(const Row (&rows)[N], const char* key, char* buf, size_t size)
{
    for (const Row& r : rows)
        if (key && std::strcmp(r.key, key) == 0)
            return render(r.src, buf, size);
    return clampLen(std::snprintf(buf, size, " -- 2Do --"), size);
}

}  // namespace

int prodParamText(const char* key, char* buf, size_t size)
{
    return lookup(kProd, key, buf, size);
}

int softParamText(const char* key, char* buf, size_t size)
{
    return lookup(kSoft, key, buf, size);
}

int firmParamText(const char* key, char* buf, size_t size)
{
    return lookup(kFirm, key, buf, size);
}
