// Subject expansion.
#include "mail_subject.h"
#include "mail_text.h"
#include "param_access.h"
#include "product.h"
#include "wallclock.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char* const kSymbolMail[4] = {"=F0=9F=94=A7", "=E2=9D=97", "=F0=9F=9A=A8", "=F0=9F=8F=81"};
const char* const kSymbolWeb[4] = {"&#x1F527;", "&#x2757;", "&#x1F6A8;", "&#x1F3C1;"};

class SubjectOut {
public:
    SubjectOut(char* out, int size, bool encoded) : out_(out), room_(size - 1), encoded_(encoded) {}
    int room() const { return room_; }
    void stop() { room_ = 0; }
    // Bytes as they are, cut to the room.
    void raw(const char* text, int n)
    {
        for (int i = 0; i < n && room_ > 0; ++i, --room_)
            out_[len_++] = text[i];
    }
    // Already encoded text (symbols): whole "=XX" groups only.
    void escapes(const char* text)
    {
        for (const char* p = text; *p;) {
            const int group = *p == '=' ? 3 : 1;
            if (room_ < group) {
                stop();
                return;
            }
            raw(p, group);
            p += group;
        }
    }
    // One character of the template or of a placeholder's text.
    void ch(unsigned char c)
    {
        if (!encoded_) {
            raw(reinterpret_cast<const char*>(&c), 1);
            return;
        }
        if (c == ' ' || c == '\t') {
            raw("_", 1);
        } else if (c == '=' || c == '?' || c == '_' || c < 0x20 || c > 0x7e) {
            if (room_ < 3) {
                stop();
                return;
            }
            char hex[4];
            std::snprintf(hex, sizeof hex, "=%02X", c);
            raw(hex, 3);
        } else {
            raw(reinterpret_cast<const char*>(&c), 1);
        }
    }
    // A placeholder's text: encoded like the template, else cut; a text
    // that does not fit ends the walk.
    void text(const std::string& s)
    {
        if (encoded_) {
            for (unsigned char c : s) {
                if (room_ <= 0)
                    return;
                ch(c);
            }
            return;
        }
        const bool fits = int(s.size()) <= room_;
        raw(s.data(), int(s.size()));
        if (!fits)
            stop();
    }
    int finish()
    {
        out_[len_] = 0;
        return len_;
    }
    int len_ = 0;

private:
    char* out_;
    int room_;
    bool encoded_;
};

std::string dateText()
{
    struct tm t;
    if (!wallLocalNow(&t))
        return "";
    char b[32];
    std::snprintf(b, sizeof b, "%02d.%02d.%04d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
    return b;
}

std::string timeText()
{
    struct tm t;
    if (!wallLocalNow(&t))
        return "";
    char b[64];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d %-24s", t.tm_hour, t.tm_min, t.tm_sec, zoneOffsetLabel().c_str());
    return b;
}

std::string macText()
{
    const uint8_t* m = product_params.ethaddr0;
    char b[24];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

}  // namespace

int productPrefixLen(const char* text)
{
    int n = 0;
    while (text && text[n] && text[n] != '-' && text[n] != ' ')
        ++n;
    return n;
}

int expandSubject(const char* eventText, const char* tmpl, char* out, int size, bool mailForm)
{
    if (!out || size <= 0)
        return 0;
    out[0] = 0;
    if (!tmpl)
        return 0;
    bool encoded = false;
    if (mailForm) {
        for (const char* p = tmpl; *p; ++p) {
            if (static_cast<unsigned char>(*p) > 0x7f || (p[0] == '%' && p[1] >= '1' && p[1] <= '4'))
                encoded = true;
            if (p[0] == '%' && p[1])
                ++p;
        }
    }
    // The encoded word's opening and closing need 12 bytes; a buffer too
    // small for them gets the plain form.
    if (encoded && size - 1 < 13)
        encoded = false;
    SubjectOut o(out, encoded ? size - 2 : size, encoded);
    if (encoded)
        o.raw("=?utf-8?Q?", 10);
    for (const char* p = tmpl; *p && o.room() > 0;) {
        if (*p != '%') {
            o.ch(static_cast<unsigned char>(*p++));
            continue;
        }
        const char k = p[1];
        if (!k)
            break;
        p += 2;
        switch (k) {
        case '%':
            o.ch('%');
            break;
        case '1':
        case '2':
        case '3':
        case '4':
            if (mailForm)
                o.escapes(kSymbolMail[k - '1']);
            else
                o.text(kSymbolWeb[k - '1']);
            break;
        case 'D':
            o.text(dateText());
            break;
        case 'E':
            o.text(eventText ? eventText : "");
            break;
        case 'H':
            o.text(paramText(pk::sys_name));
            break;
        case 'I':
            o.text(paramText(pk::ip_addr));
            break;
        case 'M':
            o.text(macText());
            break;
        case 'N':
            o.text(product_params.default_name);
            break;
        case 'P':
            o.text(product_params.product_name);
            break;
        case 'p':
            o.text(std::string(product_params.product_name, size_t(productPrefixLen(product_params.product_name))));
            break;
        case 'T':
            o.text(timeText());
            break;
        default:
            break;
        }
    }
    if (encoded) {
        out[o.len_++] = '?';
        out[o.len_++] = '=';
    }
    return o.finish();
}
