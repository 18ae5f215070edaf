/*
 * textCharsOk accepts a byte run only if it has no C0 control byte or DEL and is well-formed
 * UTF-8. paramRefusal returns an untouched ParamRefusal when the parameter's check() accepts the
 * text. Otherwise it picks a reason from the dynamic type and flags of the parameter, and adds the
 * range bounds for a length or number refusal.
 */
#include "param_refusal.h"
#include "param.h"

#include <cstdint>
#include <cstring>

bool textCharsOk(const char* s, size_t n)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        // Tab and line feed are refused too, since they are below 0x20.
        if (c < 0x20 || c == 0x7f)
            return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the length and the range of the second byte
        // (which rules out overlong forms, surrogates and code points above
        // U+10FFFF); later bytes are 0x80..0xbf.
        size_t len;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0)
                lo = 0xa0;
            else if (c == 0xed)
                hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0)
                lo = 0x90;
            else if (c == 0xf4)
                hi = 0x8f;
        } else {
            // Bytes 0x80..0xc1 and 0xf5..0xff cannot start a sequence; for example "é" as 0xc3
            // 0xa9 passes, while 0xe0 0x80 0x80 fails on its second byte, which must be at least
            // 0xa0.
            return false;
        }
        // A sequence cut off by the end of the run is refused.
        if (n - i < len)
            return false;
        if (p[i + 1] < lo || p[i + 1] > hi)
            return false;
        for (size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xbf)
                return false;
        i += len;
    }
    return true;
}

ParamRefusal paramRefusal(Param* p, const char* text)
{
    ParamRefusal r;
    if (!p || !text) {
        r.why = Refusal::Value;
        return r;
    }
    if (p->check(text))
        return r;
    const size_t len = std::strlen(text);
    const uint32_t flags = p->getFlags();
    const PRange* range = p->kind == 2 ? p->range() : nullptr;
    if (dynamic_cast<PCharP*>(p)) {
        r.why = Refusal::Value;
        if (!textCharsOk(text, len)) {
            r.why = Refusal::Characters;
        } else if (range && std::strcmp(p->name ? p->name : "", "disp_def") != 0) {
            long n = long(len);
            if ((flags & PF_HASHED) && len)
                n = long((len - 1) / 8 + 1) * 11 + 2;
            if (n < range->min || n > range->max) {
                r.why = Refusal::Length;
                r.min = range->min;
                r.max = range->max;
            } else if (flags & PF_ADDR) {
                r.why = Refusal::Address;
            }
        } else if (flags & PF_ADDR) {
            r.why = Refusal::Address;
        }
        return r;
    }
    // PBool derives from PInt, so it must be tested before PInt to get the value reason and not
    // the number reason.
    if (dynamic_cast<PBool*>(p) || dynamic_cast<P3List*>(p)) {
        r.why = Refusal::Value;
        return r;
    }
    if (dynamic_cast<PInt*>(p)) {
        r.why = range ? Refusal::Number : Refusal::Value;
        if (range) {
            r.min = range->min;
            r.max = range->max;
        }
        return r;
    }
    // PIpAddr and PIp6Addr derive from PIp4Addr, so they land here as well.
    if (dynamic_cast<PIp4Addr*>(p) || dynamic_cast<PHwAddr*>(p)) {
        r.why = Refusal::Address;
        return r;
    }
    r.why = Refusal::Value;
    return r;
}
