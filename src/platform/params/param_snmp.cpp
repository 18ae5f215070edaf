/*
 * Shared SNMP SET helpers that turn an agent value into a long or test a text against a
 * parameter's check, returning 0 or an SNMP error status.
 */
#include "param_snmp.h"
#include <cstdint>
#include <cstring>
#include <string>

int snmpInteger(const void* value, int type, size_t length, long* out)
{
    if (type != psnmp::kInteger && type != psnmp::kGauge32)
        return psnmp::kWrongType;
    if (!value || length > 32)
        return psnmp::kWrongLength;
    // The length must be exactly sizeof(long) or 4 bytes; where long is 4 bytes, the first branch
    // takes it.
    if (length == sizeof(long)) {
        std::memcpy(out, value, sizeof(long));
    } else if (length == sizeof(int32_t)) {
        int32_t v;
        std::memcpy(&v, value, sizeof v);
        *out = v;
    } else {
        return psnmp::kWrongLength;
    }
    return 0;
}

int snmpTextValue(Param& p, const void* value, size_t length)
{
    if (length >= 1025 || (length && !value))
        return psnmp::kWrongLength;
    // The copy gives check() a NUL-terminated text.
    std::string copy(static_cast<const char*>(value), length);
    if (copy.size() != std::strlen(copy.c_str()) || !p.check(copy.c_str()))
        return psnmp::kWrongValue;
    return 0;
}
