/*
 * Keeps IP address parameters. PIp4Addr takes dotted IPv4 text, PIpAddr takes whatever
 * IpAddr::parse accepts, and PIp6Addr takes IPv6 text. The subclasses replace only parseText,
 * check and the SNMP entry point. The address lives in addr_ under the lock, and writes set the
 * changed mark only when the address differs. SNMP SETs go through snmpSetWhole: PIp4Addr takes 4
 * raw IpAddress bytes, while the other two take text through snmpText. Both keep the old value in
 * saved_ before writing and commit through snmpCommitAddr.
 */
#include "applog.h"
#include "param.h"
#include "param_snmp.h"
#include "ptable.h"
#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {
// A text longer than 40 bytes is refused with wrong length at reserve, even when it parses.
constexpr size_t kSnmpTextMax = 40;
}

PIp4Addr::PIp4Addr(const char* name_, const IpAddr& dflt, int kind_, const PRange* range_, uint32_t flags_)
    : Param(name_, kind_, range_, flags_), addr_(dflt)
{
}

bool PIp4Addr::check(const char* text)
{
    if (!text)
        return false;
    int b[4];
    // sscanf stops after the fourth number, so any text after it is not examined here.
    if (sscanf(text, "%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3]) != 4)
        return false;
    for (int v : b)
        if (v < 0 || v > 255)
            return false;
    return true;
}

bool PIp4Addr::parseText(const char* text, IpAddr* out)
{
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return false;
    *out = IpAddr(uint32_t(a.s_addr));
    return true;
}

bool PIp4Addr::set(const char* text, int length)
{
    if (!text)
        return false;
    // A negative length means a NUL-terminated text; the copy hands parseText a terminated string
    // either way.
    std::string t = length < 0 ? std::string(text) : std::string(text, size_t(length));
    IpAddr a;
    if (!parseText(t.c_str(), &a))
        return false;
    lock();
    bool differs = a != addr_;
    if (differs) {
        addr_ = a;
        setChanged(true);
    }
    unlock();
    // Returns false both when the text does not parse and when the address is unchanged.
    return differs;
}

int PIp4Addr::toString(char* buf, size_t size, bool)
{
    IpAddr a = value();
    // Asks for room for 40 bytes for an IPv6 value and 20 for IPv4 before formatting, even if the
    // text comes out shorter.
    if (!buf || size < (a.isV6() ? 40u : 20u))
        return 0;
    char text[1025];
    int n = a.toText(text);
    // The text must leave room for its NUL in buf.
    if (size_t(n) >= size)
        return 0;
    std::memcpy(buf, text, size_t(n) + 1);
    return n;
}

int PIp4Addr::print(FILE* f)
{
    char text[1025];
    int n = value().toText(text);
    return fputs(text, f) < 0 ? 0 : n;
}

std::string PIp4Addr::stored()
{
    char text[1025];
    value().toText(text);
    return text;
}

bool PIp4Addr::hasValue()
{
    return value().isSet();
}

bool PIp4Addr::isLinkLocal()
{
    return value().isLinkLocal4();
}

void PIp4Addr::assign(const IpAddr& a)
{
    lock();
    if (a != addr_) {
        addr_ = a;
        setChanged(true);
    }
    unlock();
}

IpAddr PIp4Addr::value()
{
    lock();
    IpAddr a = addr_;
    unlock();
    return a;
}

// Unset means family 0: the zero addresses 0.0.0.0 and :: are served as
// their bytes.
bool PIp4Addr::getBySnmp(void* buf, size_t size, size_t* length)
{
    if ((getFlags() & (PF_HIDDEN | PF_NOSNMP)) || !buf)
        return false;
    IpAddr a = value();
    // The 4 bytes are copied as IpAddr stores them.
    if (a.family == AF_INET && size >= 4) {
        std::memcpy(buf, &a.v4, 4);
        if (length)
            *length = 4;
        return true;
    }
    if (a.family == AF_INET6 && size >= 16) {
        std::memcpy(buf, a.v6, 16);
        if (length)
            *length = 16;
        return true;
    }
    // An address of any other family, or a buffer too small for it, gives false.
    return false;
}

int PIp4Addr::snmpCommitAddr()
{
    // Only the parameter named "ip_addr" records "snmp" in the ip_setby parameter before the
    // commit.
    if (owner && name && !std::strcmp(name, "ip_addr")) {
        if (Param* setBy = owner->ref(pk::ip_setby))
            setBy->setFromString("snmp");
    }
    return snmpCommit();
}

int PIp4Addr::setBySnmp(int mode, const void* value_, int type, size_t length)
{
    return snmpSetWhole(
        *this, mode, addr_, saved_, [&] { return snmpBytesForm(type, value_, length, psnmp::kIpAddress, 4); },
        [&] {
            // Action checks only the length; the type was checked at reserve by snmpBytesForm.
            if (int rc = snmpBytesLength(value_, length, 4))
                return rc;
            uint32_t w;
            std::memcpy(&w, value_, 4);
            saved_ = value();
            // The raw bytes form the word just as parseText builds it from s_addr.
            assign(IpAddr(w));
            return 0;
        },
        [&] { return snmpCommitAddr(); });
}

int PIp4Addr::snmpText(int mode, const void* value_, int type, size_t length)
{
    return snmpSetWhole(
        *this, mode, addr_, saved_,
        [&] {
            if (type != psnmp::kOctetStr || (length && !value_) || length >= 1025)
                return int(psnmp::kWrongType);
            std::string t(static_cast<const char*>(value_), length);
            IpAddr a;
            if (t.size() != std::strlen(t.c_str()) || !parseText(t.c_str(), &a))
                return int(psnmp::kWrongType);
            return length <= kSnmpTextMax ? 0 : int(psnmp::kWrongLength);
        },
        [&] {
            saved_ = value();
            // A null value is taken as empty text; when the text does not parse, the address stays
            // as it was and 0 is still returned.
            std::string t(value_ ? static_cast<const char*>(value_) : "", value_ ? length : 0);
            IpAddr a;
            if (parseText(t.c_str(), &a))
                assign(a);
            return 0;
        },
        [&] { return snmpCommitAddr(); });
}

PIpAddr::PIpAddr(const char* name_, const IpAddr& dflt, uint32_t flags_)
    : PIp4Addr(name_, dflt, 0, nullptr, flags_)
{
}

bool PIpAddr::parseText(const char* text, IpAddr* out)
{
    return out->parse(text);
}

bool PIpAddr::check(const char* text)
{
    IpAddr a;
    return text && a.parse(text);
}

int PIpAddr::setBySnmp(int mode, const void* value_, int type, size_t length)
{
    return snmpText(mode, value_, type, length);
}

PIp6Addr::PIp6Addr(const char* name_, const char* dflt, int kind_, const PRange* range_, uint32_t flags_)
    : PIp4Addr(name_, IpAddr(true), kind_, range_, flags_)
{
    // In the constructor the call resolves to PIp6Addr::parseText; a null or unparsable default is
    // logged and replaced by IpAddr(true).
    if (!dflt || !parseText(dflt, &addr_)) {
        LOGF_ERROR("params", kLogConsole, "ERROR: Ip6Address initialization faild with:[%s]!",
                   dflt ? dflt : "(null)");
        addr_ = IpAddr(true);
    }
}

bool PIp6Addr::parseText(const char* text, IpAddr* out)
{
    in6_addr a;
    if (!text || inet_pton(AF_INET6, text, &a) != 1)
        return false;
    // Starts from IpAddr(true) and overwrites its 16 address bytes.
    IpAddr v(true);
    std::memcpy(v.v6, &a, 16);
    *out = v;
    return true;
}

bool PIp6Addr::check(const char* text)
{
    IpAddr a;
    return parseText(text, &a);
}

int PIp6Addr::setBySnmp(int mode, const void* value_, int type, size_t length)
{
    return snmpText(mode, value_, type, length);
}
