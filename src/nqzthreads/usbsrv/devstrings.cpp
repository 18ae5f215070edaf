// String descriptors and their cache.
#include "devtable.h"
#include "quirks.h"
#include <cstring>

namespace {
constexpr int kStringRoom = 255;
constexpr int kMsOsString = 0xEE;
}  // namespace

void UsbDev::clearStrings()
{
    strings.clear();
    langRead = false;
    langId = 0;
}

void UsbDev::cacheString(int lang, int index, const uint8_t* data, int len)
{
    if (len < 0)
        len = 0;
    int locked = muxIn(this, "cacheString");
    const UsbString* head = strings.empty() ? nullptr : &strings.front();
    bool same = head && head->index == index && head->lang == lang &&
                head->data.size() == size_t(len) &&
                (len == 0 || std::memcmp(head->data.data(), data, size_t(len)) == 0);
    if (!same) {
        UsbString s;
        s.index = uint8_t(index);
        s.lang = uint16_t(lang);
        if (len > 0)
            s.data.assign(data, data + len);
        strings.push_front(std::move(s));
    }
    if (locked)
        muxOut(this);
}

int UsbDev::cachedString(int lang, int index, uint8_t* buf, int len)
{
    int r = -1;
    int locked = muxIn(this, "cachedString");
    for (const UsbString& s : strings) {
        if (s.index != index || (s.lang != lang && s.lang != 0))
            continue;
        r = int(s.data.size());
        if (r > len)
            r = len < 0 ? 0 : len;
        if (r > 0)
            std::memcpy(buf, s.data.data(), size_t(r));
        break;
    }
    if (locked)
        muxOut(this);
    return r;
}

int UsbDev::readString(UsbDeviceFile* f, int lang, int index, uint8_t* buf, int len)
{
    if (index == kMsOsString && hasQuirk(quirkNoStringEE))
        return -1;
    int r = ctrlTransfer(f, 0x80, 6, 0x300 + index, lang, buf, len, 1000);
    if (r >= 0 && r < kStringRoom) {
        if (r == buf[0])
            cacheString(lang, index, buf, r);
        return r;
    }
    cacheString(lang, index, nullptr, 0);
    return r < 0 ? r : -1;
}

int UsbDev::stringText(UsbDeviceFile* f, int index, char* out, int size)
{
    if (!out || size <= 0 || index == 0)
        return -1;
    uint8_t buf[kStringRoom];
    int locked = muxIn(this, "stringText");
    bool haveLang = langRead;
    int lang = langId;
    if (locked)
        muxOut(this);
    if (!haveLang) {
        int r = cachedString(0, 0, buf, 4);
        if (r < 0)
            r = readString(f, 0, 0, buf, 4);
        if (r < 0)
            return r;
        if (r < 4 || buf[0] < 4)
            return -1;
        lang = buf[2] | buf[3] << 8;
        locked = muxIn(this, "stringText");
        langId = lang;
        langRead = true;
        if (locked)
            muxOut(this);
    }
    int n = cachedString(lang, index, buf, sizeof buf);
    if (n == 0)
        return -1;  // the device has no such string
    if (n < 0)
        n = readString(f, lang, index, buf, sizeof buf);
    if (n < 0)
        return n;
    int chars = 0;
    for (int i = 2; i + 1 < n && chars < size - 1; i += 2)
        out[chars++] = buf[i + 1] == 0 ? char(buf[i]) : '?';
    out[chars] = '\0';
    return chars;
}

int UsbDev::readStrings(UsbDeviceFile* f)
{
    char text[kStringRoom];
    int locked = muxIn(this, "readStrings");
    int wanted[3] = {devDesc[14], devDesc[15], devDesc[16]};
    int major = verMajor;
    if (locked)
        muxOut(this);
    for (int idx : wanted)
        if (idx)
            stringText(f, idx, text, sizeof text);
    if (hasQuirk(quirkReadString3))
        stringText(f, 3, text, sizeof text);
    if (major > 1 && !hasQuirk(quirkNoStringEE))
        stringText(f, kMsOsString, text, sizeof text);
    return 1;
}
