/*
 * Holds 32-bit integer and on/off parameters and moves their values between text, the parameter
 * file and SNMP. PInt reads and writes value_ under the base class lock and sets the changed mark
 * only when a write differs. PBool is a PInt built with kind 2 and the range 0..1 that reads and
 * writes "on"/"off". An SNMP SET runs in phases: reserve checks type and range without writing,
 * action keeps the old value in saved_ and writes the new one, commit hands over to snmpCommit,
 * and undo writes saved_ back and clears the changed mark.
 */
#include "param.h"
#include "param_deps.h"
#include "param_snmp.h"
#include <cctype>
#include <climits>
#include <cstring>

const PRange PInt::kBoolRange = {0, 1};

namespace {
// Strict decimal: an optional '-', then one or more digits, within 32 bits.
bool parseDecimal(const char* s, size_t n, int32_t* out)
{
    size_t i = 0;
    bool neg = false;
    if (i < n && s[i] == '-') {
        neg = true;
        ++i;
    }
    if (i == n)
        return false;
    int64_t v = 0;
    for (; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
        // The bound is INT32_MAX + 1 so that "-2147483648" can pass, and it stops v from growing
        // without end on long digit runs; "2147483648" gets this far and is then refused below
        // unless it was negative.
        if (v > int64_t(INT32_MAX) + 1)
            return false;
    }
    if (neg)
        v = -v;
    // Only the positive value 2147483648 can still be out of range here.
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = int32_t(v);
    return true;
}
}  // namespace

PInt::PInt(const char* name_, int32_t value, int kind_, const PRange* range_, uint32_t flags_)
    : Param(name_, kind_, range_, flags_), value_(value)
{
}

bool PInt::check(const char* text)
{
    if (!text)
        return false;
    int32_t v;
    if (!parseDecimal(text, std::strlen(text), &v))
        return false;
    // The range is enforced only for kind 2 with a range set; set() does not look at the range,
    // setChecked() does.
    return kind != 2 || !range() || (v >= range()->min && v <= range()->max);
}

int PInt::toString(char* buf, size_t size, bool)
{
    if (!buf || !size)
        return 0;
    snprintf(buf, size, "%d", value());
    return int(std::strlen(buf));
}

int PInt::print(FILE* f)
{
    return fprintf(f, "%d", value());
}

std::string PInt::stored()
{
    return std::to_string(value());
}

bool PInt::set(const char* text, int length)
{
    if (!text)
        return false;
    size_t n = length < 0 ? std::strlen(text) : size_t(length);
    // Texts longer than 30 characters are refused before they are parsed.
    if (n > 30)
        return false;
    int32_t v;
    if (!parseDecimal(text, n, &v))
        return false;
    setValue(v);
    return true;
}

bool PInt::hasValue()
{
    return true;
}

bool PInt::isOn()
{
    return value() != 0;
}

bool PInt::isOff()
{
    return value() == 0;
}

int32_t PInt::value()
{
    lock();
    int32_t v = value_;
    unlock();
    return v;
}

bool PInt::setValue(int32_t v)
{
    lock();
    // The return value tells whether the value differed, and only then is the changed mark set.
    bool differs = v != value_;
    value_ = v;
    if (differs)
        setChanged(true);
    unlock();
    return differs;
}

bool PInt::setChecked(int32_t v)
{
    // Same range rule as check(): it applies only for kind 2 with a range.
    if (kind == 2 && range() && (v < range()->min || v > range()->max))
        return false;
    setValue(v);
    return true;
}

bool PInt::getBySnmp(void* buf, size_t size, size_t* length)
{
    if (getFlags() & (PF_HIDDEN | PF_NOSNMP))
        return false;
    if (!buf || size < sizeof(int32_t))
        return false;
    int32_t v = value();
    // The value goes out as 4 bytes in host byte order.
    std::memcpy(buf, &v, sizeof v);
    if (length)
        *length = sizeof v;
    return true;
}

int PInt::setBySnmp(int mode, const void* value, int type, size_t length)
{
    long v = 0;
    switch (mode) {
    case psnmp::kReserve1: {
        if (getFlags() & (PF_HIDDEN | PF_NOSNMP))
            return psnmp::kNoSuchName;
        int rc = snmpInteger(value, type, length, &v);
        if (rc)
            return rc;
        // long may be wider than 32 bits, so the agent's value is bounded before the range test.
        if (v < INT32_MIN || v > INT32_MAX)
            return psnmp::kWrongValue;
        if (kind == 2 && range() && (v < range()->min || v > range()->max))
            return psnmp::kWrongValue;
        return 0;
    }
    case psnmp::kAction:
        if (snmpInteger(value, type, length, &v) || v < INT32_MIN || v > INT32_MAX)
            return psnmp::kWrongValue;
        saved_ = this->value();
        setValue(int32_t(v));
        return 0;
    case psnmp::kCommit:
        return snmpCommit();
    case psnmp::kUndo:
        // Undo clears the changed mark whatever it was before the action.
        setValue(saved_);
        setChanged(false);
        return 0;
    default:
        return 0;
    }
}

PBool::PBool(const char* name_, int value, uint32_t flags_)
    : PInt(name_, value ? 1 : 0, 2, &kBoolRange, flags_)
{
}

bool PBool::check(const char* text)
{
    return text && (!strcasecmp(text, "on") || !strcasecmp(text, "off"));
}

int PBool::toString(char* buf, size_t size, bool localized)
{
    bool on = isOn();
    const char* t = localized ? paramXlate(on ? "On" : "Off") : (on ? "on" : "off");
    size_t n = std::strlen(t);
    // Nothing is written and 0 is returned when the buffer cannot hold the text and its NUL.
    if (!buf || n + 1 > size)
        return 0;
    std::memcpy(buf, t, n + 1);
    return int(n);
}

int PBool::print(FILE* f)
{
    // Returns the characters written, 2 for "on" and 3 for "off", or 0 on a write error.
    return fputs(isOn() ? "on" : "off", f) < 0 ? 0 : (isOn() ? 2 : 3);
}

std::string PBool::stored()
{
    return isOn() ? "on" : "off";
}

bool PBool::set(const char* text, int length)
{
    if (!text)
        return false;
    int32_t v;
    // A length of -1 means a NUL-terminated text. The match is exact and case-sensitive, while
    // check() compares without regard to case.
    if ((length == 2 || length == -1) && !std::strncmp(text, "on", 2) && (length == 2 || !text[2]))
        v = 1;
    else if ((length == 3 || length == -1) && !std::strncmp(text, "off", 3) && (length == 3 || !text[3]))
        v = 0;
    else
        return false;
    lock();
    // The value is written directly rather than through setValue so that the changed mark can be
    // toggled; true is returned even when the value is already equal.
    if (v != value_) {
        value_ = v;
        // Switching back before a commit leaves nothing to commit.
        setChanged(!isChanged());
    }
    unlock();
    return true;
}

const char* PBool::yesNo()
{
    return isOn() ? "yes" : "no";
}
