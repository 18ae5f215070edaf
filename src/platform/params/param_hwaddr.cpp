/*
 * Holds a six-byte hardware address behind the Param mutex. value() and store() copy it under the
 * lock, so a reader never sees a half-written address. Text goes through check for syntax and set
 * for parsing. SNMP reads give the six raw bytes, and SNMP writes run through snmpSetWhole, with
 * saved_ taken before the new bytes are stored.
 */
#include "param.h"
#include "param_snmp.h"
#include <cctype>
#include <cstring>
#include <string>

PHwAddr::PHwAddr(const char* name_, const uint8_t* dflt, int kind_, const PRange* range_, uint32_t flags_)
    : Param(name_, kind_, range_, flags_)
{
    if (dflt)
        addr_ = HwAddr(dflt);
}

bool PHwAddr::check(const char* text)
{
    if (!text)
        return false;
    // Any '-' in the text selects '-' for all five separators, so mixed text such as
    // "aa-bb:cc:dd:ee:ff" fails.
    char sep = std::strchr(text, '-') ? '-' : ':';
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        if (i) {
            if (*p != sep)
                return false;
            ++p;
        }
        unsigned v = 0;
        int digits = 0;
        while (std::isxdigit(static_cast<unsigned char>(*p))) {
            v = v * 16 + unsigned(std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
                                                                               : (std::tolower(*p) - 'a' + 10));
            // The bound is on the value, not the digit count: "1:2:3:4:5:6" and groups with
            // leading zeros such as "00ff" pass, while "100" fails.
            if (v > 255)
                return false;
            ++p;
            ++digits;
        }
        if (!digits)
            return false;
    }
    // Characters after the sixth group make the text invalid.
    return *p == 0;
}

void PHwAddr::store(const HwAddr& a)
{
    lock();
    // The changed mark is set only when the bytes really differ.
    if (a != addr_) {
        addr_ = a;
        setChanged(true);
    }
    unlock();
}

bool PHwAddr::set(const char* text, int length)
{
    if (!text)
        return false;
    std::string t = length < 0 ? std::string(text) : std::string(text, size_t(length));
    HwAddr a = value();
    // parse answers "changed"; an equal address is still a valid one.
    bool differs = a.parse(t.c_str());
    if (differs) {
        store(a);
        return true;
    }
    // When parse reports no change, the answer is whether the text is valid. An equal address
    // answers true, invalid text answers false, and neither touches the stored value.
    return check(t.c_str());
}

int PHwAddr::toString(char* buf, size_t size, bool)
{
    // Needs 18 bytes: 17 characters of text plus the terminating NUL.
    if (!buf || size < 18)
        return 0;
    return value().toText(buf);
}

int PHwAddr::print(FILE* f)
{
    char buf[18];
    value().toText(buf);
    return fputs(buf, f) < 0 ? 0 : 17;
}

std::string PHwAddr::stored()
{
    char buf[18];
    value().toText(buf);
    return buf;
}

// An all-zero address counts as having no value.
bool PHwAddr::hasValue()
{
    HwAddr a = value();
    for (uint8_t b : a.b)
        if (b)
            return true;
    return false;
}

bool PHwAddr::getBySnmp(void* buf, size_t size, size_t* length)
{
    if ((getFlags() & (PF_HIDDEN | PF_NOSNMP)) || !buf || size < 6)
        return false;
    value().copyTo(static_cast<uint8_t*>(buf));
    if (length)
        *length = 6;
    return true;
}

int PHwAddr::setBySnmp(int mode, const void* value_, int type, size_t length)
{
    return snmpSetWhole(
        *this, mode, addr_, saved_, [&] { return snmpBytesForm(type, value_, length, psnmp::kOctetStr, 6); },
        [&] {
            if (int rc = snmpBytesLength(value_, length, 6))
                return rc;
            saved_ = value();
            store(HwAddr(static_cast<const uint8_t*>(value_)));
            return 0;
        },
        [&] { return snmpCommit(); });
}

// Unlike store, this replaces the bytes without setting the changed mark.
void PHwAddr::setBytes(const uint8_t* six)
{
    if (!six)
        return;
    lock();
    addr_ = HwAddr(six);
    unlock();
}

HwAddr PHwAddr::value()
{
    lock();
    HwAddr a = addr_;
    unlock();
    return a;
}
