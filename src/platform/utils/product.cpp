// Reader of the platform's product identity file.
#include "product.h"
#include "paths.h"
#include "strutil.h"
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

ProductParams product_params;

namespace {

enum class Kind { Number, Text, Mac, Types };

struct Field {
    const char* key;
    Kind kind;
    size_t offset;
    bool anywhere;  // key may stand anywhere before the '='
};

#define PP_FIELD(name, kind, anywhere) {#name, kind, offsetof(ProductParams, name), anywhere}

const Field kFields[] = {
    PP_FIELD(hw_project, Kind::Number, false),
    PP_FIELD(hw_major, Kind::Number, false),
    PP_FIELD(hw_minor, Kind::Number, false),
    PP_FIELD(product_name, Kind::Text, false),
    PP_FIELD(default_name, Kind::Text, false),
    PP_FIELD(ethaddr0, Kind::Mac, true),
    PP_FIELD(network_type, Kind::Number, false),
    PP_FIELD(phy0_addr, Kind::Number, false),
    PP_FIELD(phy1_addr, Kind::Number, false),
    PP_FIELD(printer_ports, Kind::Number, false),
    PP_FIELD(usb_ports_phy, Kind::Number, false),
    PP_FIELD(device_types, Kind::Types, true),
    PP_FIELD(year, Kind::Number, false),
    PP_FIELD(month, Kind::Number, false),
    PP_FIELD(serial_no, Kind::Number, false),
    PP_FIELD(creation_time, Kind::Number, false),
};

#undef PP_FIELD

constexpr int kMaxMtd = 16;
constexpr size_t kTextSize = sizeof(ProductParams::product_name);

struct MtdPart {
    bool named;
    bool sized;
    uint32_t size;
    char name[64];
};
MtdPart g_mtd[kMaxMtd];

// Copies a value text, always terminated inside the 128-byte field.
void copyText(char* dst, const char* v)
{
    std::snprintf(dst, kTextSize, "%s", v);
}

void storeMac(uint8_t* mac, const char* v)
{
    size_t len = std::strlen(v);
    for (size_t i = 0; i < sizeof ProductParams::ethaddr0 && 3 * i + 1 < len; ++i) {
        int hi = hexDigit(v[3 * i]);
        int lo = hexDigit(v[3 * i + 1]);
        if (hi < 0 || lo < 0)
            break;
        mac[i] = (uint8_t)(hi << 4 | lo);
    }
}

void storeTypes(const char* v)
{
    copyText(product_params.device_types, v);
    int usb = 0;
    for (const char* p = product_params.device_types; *p; ++p)
        usb += *p == 'U';
    product_params.usb_port_count = usb;
    product_params.printer_ports = (int32_t)std::strlen(product_params.device_types);
}

// "mtd0_part%d_name=" and "mtd0_part%d_size=%08x".
bool storeMtd(const char* line, const char* value)
{
    int n = 0;
    int used = 0;
    if (std::sscanf(line, "mtd0_part%d_%n", &n, &used) != 1 || used == 0)
        return false;
    if (n < 0 || n >= kMaxMtd)
        return true;
    const char* what = line + used;
    if (!std::strncmp(what, "name=", 5)) {
        std::snprintf(g_mtd[n].name, sizeof g_mtd[n].name, "%s", value);
        g_mtd[n].named = true;
    } else if (!std::strncmp(what, "size=", 5)) {
        g_mtd[n].size = (uint32_t)std::strtoul(value, nullptr, 16);
        g_mtd[n].sized = true;
    }
    return true;
}

void parseLine(char* line)
{
    char* eq = std::strchr(line, '=');
    if (!eq)
        return;
    const char* value = eq + 1;
    if (storeMtd(line, value))
        return;
    for (const Field& f : kFields) {
        size_t klen = std::strlen(f.key);
        bool hit;
        if (f.anywhere) {
            const char* at = std::strstr(line, f.key);
            hit = at && at + klen <= eq;
        } else {
            hit = std::strncmp(line, f.key, klen) == 0;
        }
        if (!hit)
            continue;
        char* field = reinterpret_cast<char*>(&product_params) + f.offset;
        switch (f.kind) {
        case Kind::Number: {
            uint32_t n = (uint32_t)std::strtoul(value, nullptr, 10);
            std::memcpy(field, &n, sizeof n);
            break;
        }
        case Kind::Text:
            copyText(field, value);
            break;
        case Kind::Mac:
            storeMac(reinterpret_cast<uint8_t*>(field), value);
            break;
        case Kind::Types:
            storeTypes(value);
            break;
        }
        return;
    }
}

}  // namespace

bool readProductParams()
{
    std::memset(&product_params, 0, sizeof product_params);
    std::memset(g_mtd, 0, sizeof g_mtd);
    FILE* f = std::fopen(sysPath("/proc/product_params").c_str(), "r");
    if (!f)
        return false;
    // A line is at most 1023 characters; the rest of a longer line is
    // dropped rather than read as a line of its own.
    char line[1024];
    size_t len = 0;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            line[len] = 0;
            parseLine(line);
            len = 0;
        } else if (len < sizeof line - 1) {
            line[len++] = (char)c;
        }
    }
    if (len) {
        line[len] = 0;
        parseLine(line);
    }
    std::fclose(f);
    return true;
}

bool mtdPartition(int n, uint32_t* sizeKB, char* name, size_t nameSize)
{
    if (n < 0 || n >= kMaxMtd || !(g_mtd[n].named || g_mtd[n].sized))
        return false;
    if (sizeKB)
        *sizeKB = g_mtd[n].size >> 10;
    if (name && nameSize)
        std::snprintf(name, nameSize, "%s", g_mtd[n].name);
    return true;
}

int productSerialText(char* buf, size_t size)
{
    const ProductParams& p = product_params;
    int n = std::snprintf(buf, size, "%03d%04d%02d%05u", (int)p.hw_project, (int)p.year,
                          (int)p.month, (unsigned)p.serial_no);
    return n < 0 ? 0 : n;
}
