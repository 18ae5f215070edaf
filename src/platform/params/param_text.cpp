#include "param.h"
#include "param_deps.h"
#include "param_snmp.h"
#include "param_refusal.h"
#include <cstring>

namespace {
// A text a parameter may hold: no control character (a line feed would
// start a new line in the parameter file, a NUL would cut the text) and
// well-formed UTF-8 (pages, mails and the mDNS name carry it as UTF-8).
bool badChars(const char* s, size_t n)
{
    return !textCharsOk(s, n);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The display error codes are "E" followed by a digit.
bool dispCodeOk(const char* t)
{
    auto ok = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (std::strlen(t) != 2 || !ok(t[0]) || !ok(t[1]))
        return false;
    return !(t[0] == 'E' && t[1] >= '0' && t[1] <= '9');
}

const char kKeep[] = "****";
// The crypt form that the forms show in place of a stored hash.
const char kKeepHashed[] = "xwK3pQz8LmN2v";
}  // namespace

PCharP::PCharP(const char* name_, const char* dflt, int kind_, const PRange* range_, uint32_t flags_)
    : Param(name_, kind_, range_, flags_), dflt_(dflt ? dflt : ""), value_(dflt_)
{
}

PCharP::~PCharP() = default;

bool PCharP::check(const char* text)
{
    if (!text)
        return false;
    size_t len = std::strlen(text);
    if (badChars(text, len))
        return false;
    // The file reader trims blanks at both ends, so such a text would not
    // survive a restart.
    if (len && (isBlank(text[0]) || isBlank(text[len - 1])))
        return false;
    if (name && !std::strcmp(name, "disp_def"))
        return dispCodeOk(text);
    uint32_t f = getFlags();
    bool secret = f & (PF_SECRET | PF_HASHED);
    bool keep = secret && (len == 0 || !std::strcmp(text, kKeep));
    if (!keep && kind == 2 && range()) {
        long n = long(len);
        if ((f & PF_HASHED) && len)
            n = long((len - 1) / 8 + 1) * 11 + 2;
        if (n < range()->min || n > range()->max)
            return false;
    }
    // An empty address row is a row without an address (the box writes
    // its empty filter rows so into its own file).
    if (f & PF_ADDR)
        return !len || paramParseAddrPrefix(text);
    return true;
}

bool PCharP::set(const char* text, int length)
{
    if (!text)
        return false;
    size_t n = length < 0 ? std::strlen(text) : size_t(length);
    if (badChars(text, n))
        return false;
    uint32_t f = getFlags();
    if ((f & (PF_SECRET | PF_HASHED)) && n == 4 && !std::memcmp(text, kKeep, 4))
        return true;
    if ((f & PF_HASHED) && n == sizeof kKeepHashed - 1 && !std::memcmp(text, kKeepHashed, n))
        return true;
    if ((f & PF_EMPTYDEF) && n == 0) {
        if (reset())
            setChanged(true);
        return true;
    }
    lock();
    bool differs;
    if (f & PF_HASHED)
        differs = !paramCryptCheck(text, n, value_);
    else
        differs = value_.size() != n || std::memcmp(value_.data(), text, n);
    if (differs) {
        if (f & PF_HASHED) {
            value_ = paramCryptNew(text, n);
            isDefault_ = value_.empty();
            if (isDefault_)
                value_ = dflt_;
        } else {
            value_.assign(text, n);
            isDefault_ = false;
        }
        setChanged(true);
    }
    unlock();
    return true;
}

int PCharP::toString(char* buf, size_t size, bool)
{
    if (!buf || !size)
        return 0;
    std::string v;
    lock();
    v = value_;
    unlock();
    if (v.empty()) {
        buf[0] = 0;
        return 0;
    }
    const char* t = v.c_str();
    if (getFlags() & (PF_SECRET | PF_HASHED))
        t = kKeep;
    else if (getFlags() & PF_XLATE)
        t = paramXlate(t);
    size_t n = std::strlen(t);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(buf, t, n);
    buf[n] = 0;
    return int(n);
}

int PCharP::print(FILE* f)
{
    std::string v;
    lock();
    v = value_;
    unlock();
    if (v.empty())
        return 0;
    return fputs(v.c_str(), f) < 0 ? 0 : int(v.size());
}

std::string PCharP::stored()
{
    lock();
    std::string v(value_.c_str());  // up to a NUL, as print writes it
    unlock();
    return v;
}

bool PCharP::hasValue()
{
    lock();
    bool has = !value_.empty();
    unlock();
    return has;
}

bool PCharP::getBySnmp(void* buf, size_t size, size_t* length)
{
    if (getFlags() & (PF_HIDDEN | PF_NOSNMP))
        return false;
    std::string v;
    lock();
    v = value_;
    unlock();
    if (!v.empty() && (getFlags() & (PF_SECRET | PF_HASHED)))
        v = kKeep;
    if (!buf || v.size() > size)
        return false;
    std::memcpy(buf, v.data(), v.size());
    if (length)
        *length = v.size();
    return true;
}

int PCharP::setBySnmp(int mode, const void* value, int type, size_t length)
{
    switch (mode) {
    case psnmp::kReserve1: {
        if (getFlags() & (PF_HIDDEN | PF_NOSNMP))
            return psnmp::kNoSuchName;
        if (type != psnmp::kOctetStr)
            return psnmp::kWrongType;
        if (kind == 2 && range() && (long(length) < range()->min || long(length) > range()->max))
            return psnmp::kWrongLength;
        return snmpTextValue(*this, value, length);
    }
    case psnmp::kAction:
        lock();
        saved_ = value_;
        hasSaved_ = true;
        savedDefault_ = isDefault_;
        unlock();
        set(static_cast<const char*>(value), int(length));
        return 0;
    case psnmp::kCommit:
        snmpCommit();
        hasSaved_ = false;
        saved_.clear();
        return 0;
    case psnmp::kFree:
        hasSaved_ = false;
        saved_.clear();
        return 0;
    case psnmp::kUndo:
        if (hasSaved_) {
            // Restored as stored: a crypt form must not be hashed again.
            lock();
            value_ = saved_;
            isDefault_ = savedDefault_;
            unlock();
            hasSaved_ = false;
            saved_.clear();
            setChanged(false);
        }
        return 0;
    default:
        return 0;
    }
}

std::string PCharP::get()
{
    std::string v;
    lock();
    v = value_;
    unlock();
    if (!v.empty() && (getFlags() & PF_XLATE))
        v = paramXlate(v.c_str());
    return v;
}

bool PCharP::reset()
{
    lock();
    bool was = !isDefault_;
    value_ = dflt_;
    isDefault_ = true;
    unlock();
    return was;
}

bool PCharP::isDefault()
{
    lock();
    bool d = isDefault_;
    unlock();
    return d;
}
