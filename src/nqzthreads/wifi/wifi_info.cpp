// The status readers, the element names and texts, and the Wi-Fi
// information page.
#include "encode.h"
#include "fileutil.h"
#include "iface.h"
#include "iobuffer.h"
#include "page_sink.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "ticks.h"
#include "wifi.h"
#include "wifi_status.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Finds the first line that starts with key and copies the rest of that line into out, cut to size
// - 1 bytes. Example: key "freq=" in "ssid=x\nfreq=2437" gives "2437" and returns 4. The return is
// 0 when the key is not found or its value is empty. out is emptied first whenever it has room.
int wpaStatusField(const char* key, const char* text, size_t length, char* out, size_t size)
{
    if (out && size)
        out[0] = 0;
    if (!text || !out || size == 0)
        return 0;
    const size_t klen = std::strlen(key);
    size_t pos = 0;
    while (pos < length) {
        const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', length - pos));
        const size_t end = nl ? size_t(nl - text) : length;
        // The key must match at the start of a line, so "ssid=" does not match a "bssid=..." line.
        if (end - pos >= klen && std::memcmp(text + pos, key, klen) == 0) {
            size_t n = end - pos - klen;
            if (n > size - 1)
                n = size - 1;
            std::memcpy(out, text + pos + klen, n);
            out[n] = 0;
            return int(n);
        }
        // Skips past the newline. On the last line end equals length, so the loop ends.
        pos = end + 1;
    }
    return 0;
}

int wpaStatusSsid(const char* t, size_t n, char* out, size_t size) { return wpaStatusField("ssid=", t, n, out, size); }
int wpaStatusP2pAddress(const char* t, size_t n, char* out, size_t size)
{
    return wpaStatusField("p2p_device_address=", t, n, out, size);
}
int wpaStatusUuid(const char* t, size_t n, char* out, size_t size) { return wpaStatusField("uuid=", t, n, out, size); }
int wpaStatusState(const char* t, size_t n, char* out, size_t size)
{
    return wpaStatusField("wpa_state=", t, n, out, size);
}

bool wpaStatusFreq(const char* status, size_t length, int& freq, int& channel)
{
    char value[16];
    // Only the first 64 bytes of the status are searched, so a "freq=" line that begins later is
    // not found.
    if (wpaStatusField("freq=", status, length < 64 ? length : 64, value, sizeof value) <= 0)
        return false;
    // atoi gives 0 for text that is not a number, and freqToChannel(0) gives channel 0.
    freq = std::atoi(value);
    channel = freqToChannel(freq);
    return true;
}

bool wlan_get_level(const char* status, size_t length, int& level, int& noise)
{
    char bssid[64];
    // Searched within the first 64 bytes, like the frequency. The return n is the length of the
    // bssid.
    const int n = wpaStatusField("bssid=", status, length < 64 ? length : 64, bssid, sizeof bssid);
    if (n <= 0)
        return false;
    bool found = false;
    stationListLock("wlan_get_level");
    for (WifiStat* s = stationList; s; s = s->next) {
        // Compares the first n characters of each station's bssid with the status value; the first
        // station that matches supplies level and noise.
        if (s->bssid.compare(0, size_t(n), bssid, size_t(n)) == 0) {
            level = s->level;
            noise = s->noise;
            found = true;
            break;
        }
    }
    stationListUnlock("wlan_get_level");
    return found;
}

bool driverNameOfLink(const char* link, char* out, size_t size)
{
    char target[255];
    // One byte is held back because readlink does not write a terminating NUL.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0 || size == 0)
        return false;
    target[n] = 0;
    // The driver name is the link target's last component: "../../bus/usb/drivers/abc" gives
    // "abc".
    const char* slash = std::strrchr(target, '/');
    std::snprintf(out, size, "%s", slash ? slash + 1 : target);
    return true;
}

bool wifiDriverName(char* out, size_t size)
{
    char link[128];
    std::snprintf(link, sizeof link, "/sys/class/net/%s/device/driver", wifFace);
    return driverNameOfLink(link, out, size);
}

namespace {

struct IeNameRow {
    int id;
    const char* name;
};

// Element id to name, searched in order by ieName; an id not in the table gives "unknown".
const IeNameRow kIeNames[] = {
    {0, "Service Set Identity (SSID)"},
    {1, "Supported Rates"},
    {2, "FH Parameter Set"},
    {3, "DS Parameter Set"},
    {4, "CF Parameter Set"},
    {5, "Traffic Indication Map (TIM)"},
    {6, "IBSS Parameter Set"},
    {7, "(802.11d) Country"},
    {8, "(802.11d)Hopping Pattern Parameters"},
    {9, "(802.11d)Hopping Pattern Table"},
    {10, " (802.11d)Request"},
    {16, "Challenge text"},
    {32, "(802.11h)Power Constraint"},
    {33, "(802.11h)Power Capability"},
    {34, " (802.11h)Transmit Power Control (TPC) Request"},
    {35, "(802.11h)TPC Report"},
    {36, "(802.11h)Supported Channels"},
    {37, "(802.11h)Channel Switch Announcement"},
    {38, "(802.11h) Measurement Request"},
    {39, "(802.11h)Measurement Report"},
    {40, "(802.11h) Quiet"},
    {41, "(802.11h)IBSS DFS"},
    {42, "(802.11g)ERP information"},
    {48, "(802.11i)Robust Security Network"},
    {50, "(802.11g)Extended Supported Rates"},
    {221, "[b]Wi-Fi Protected Access"},
};

}  // namespace

const char* ieName(int id)
{
    for (const IeNameRow& r : kIeNames)
        if (r.id == id)
            return r.name;
    return "unknown";
}

int freqToChannel(int f)
{
    if (f >= 2412 && f <= 2472 && (f - 2412) % 5 == 0)
        return (f - 2407) / 5;
    if (f == 2484)
        return 14;
    switch (f) {
    case 4915: case 4920: case 4925: case 4935: case 4940: case 4945: case 4960: case 4980:
        return (f - 4000) / 5;
    case 5035: case 5040: case 5045: case 5055: case 5060: case 5080: case 5340: case 5480:
    case 5825: case 5845: case 5865:
        return (f - 5000) / 5;
    default:
        break;
    }
    // 5 GHz frequencies on 10 MHz steps within these ranges: 5180 gives 36 and 5500 gives 100.
    if (f % 10 == 0 && ((f >= 5160 && f <= 5320) || (f >= 5500 && f <= 5640) || (f >= 5660 && f <= 5720)))
        return (f - 5000) / 5;
    // 5745 to 5805 in 10 MHz steps: 5745 gives 149 and 5765 gives 153.
    if (f >= 5745 && f <= 5805 && (f - 5745) % 10 == 0)
        return (f - 5000) / 5;
    return 0;
}

const char* rsnCipherName(int type)
{
    switch (type) {
    case 0: return "Use the group cipher suite (only valid for pairwise ciphers)";
    case 1: return "WEP-40";
    case 2: return "TKIP";
    case 3: return "RESERVED";
    case 4: return "CCMP";
    case 5: return "WEP-104";
    default: return "Unexpected";
    }
}

const char* rsnAkmName(int type)
{
    switch (type) {
    case 1: return "802.1X or PMK caching";
    case 2: return "Pre-shared key";
    default: return "Unexpected";
    }
}

namespace {

// Appends to a bounded text.
class Text {
public:
    Text(char* out, size_t size) : out_(out), size_(size) { if (size) out[0] = 0; }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // Once the buffer is full, further text is dropped.
        if (used_ + 1 >= size_)
            return;
        va_list ap;
        va_start(ap, format);
        const int n = std::vsnprintf(out_ + used_, size_ - used_, format, ap);
        va_end(ap);
        if (n > 0)
            used_ = used_ + size_t(n) < size_ ? used_ + size_t(n) : size_ - 1;
    }
    int length() const { return int(used_); }

private:
    char* out_;
    size_t size_;
    size_t used_ = 0;
};

}  // namespace

// e points at the element's id byte and e[1] holds its length. Version is e[2..3], the group
// cipher type is e[7], and the pairwise count is e[8], followed by 4-byte suites from offset 10
// whose type is the suite's last byte. Reads stop at the smaller of length + 2 and avail.
int rsnIeText(char* out, size_t size, const uint8_t* e, int length, size_t avail)
{
    Text t(out, size);
    // Every read stays within the element and within the stored bytes.
    size_t end = size_t(length) + 2;
    if (end > avail)
        end = avail;
    auto has = [&](size_t i) { return i < end; };
    // An element shorter than 8 bytes gives empty text.
    if (!has(7))
        return t.length();
    t.add("RSN Ver.%d.%d GrpCiphers:%d(%s)", e[2], e[3], e[7], rsnCipherName(e[7]));
    if (!has(8))
        return t.length();
    const int pairs = e[8];
    t.add(" PairCiphers:%d:", pairs);
    size_t p = 10;
    for (int i = 0; i < pairs && has(p + 3); ++i, p += 4)
        t.add(" %d(%s)", e[p + 3], rsnCipherName(e[p + 3]));
    // p is computed from the stated count even when the loop above stopped early; the has checks
    // keep the reads that follow inside the bytes.
    p = 10 + size_t(pairs) * 4;
    if (!has(p))
        return t.length();
    const int akms = e[p];
    t.add(" AuthSuits:%d:", akms);
    size_t a = p + 2;
    for (int i = 0; i < akms && has(a + 3); ++i, a += 4)
        t.add(" %d (%s )", e[a + 3], rsnAkmName(e[a + 3]));
    // Only the low byte of the capabilities field is read.
    const size_t cap = p + 2 + size_t(akms) * 4;
    if (!has(cap))
        return t.length();
    const int c = e[cap];
    // Bit 0 is pre-authentication and bit 1 is no-pairwise; bits 2-3 and 4-5 are the PTK and GTK
    // counter fields.
    t.add("\n            Capabilities:%02x(PreAuth:%d NoPair:%d PTKCnt:%d GTKtCnt:%d)", c, c & 1, (c >> 1) & 1,
          (c >> 2) & 3, (c >> 4) & 3);
    return t.length();
}

namespace {

const char kIndent[] = "\n            ";

// An SSID as shown: non-printable bytes as \xNN, then HTML-escaped.
std::string ssidText(const char* bytes, size_t length)
{
    std::string shown;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // A control byte such as 0x07 is shown as "\x07", and so is any byte of 0x7F or above.
        if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        } else {
            shown += char(c);
        }
    }
    return htmlEscaped(shown, HtmlEscape::blanks);
}

void closeElement(StatusSink* out, const uint8_t* ies, size_t length, size_t at)
{
    out->printf("   (%s)", ieName(ies[at]));
    // An RSN element (id 48) is also decoded; length - at is the number of stored bytes from the
    // element's start.
    if (ies[at] == 48) {
        char text[512];
        rsnIeText(text, sizeof text, ies + at, ies[at + 1], length - at);
        out->printf("%s%s", kIndent, text);
    }
}

}  // namespace

// Each element is printed as "IE:[id|len]" followed by its bytes. Its name is written only when
// the next header is reached, so the last element that fits gets no name. parseLine appends two
// zero bytes, which makes that last element an empty id-0 element.
void writeIeDump(StatusSink* out, const uint8_t* ies, size_t length)
{
    size_t p = 0;
    // previous == length means no element is waiting for its name.
    size_t previous = length;  // none
    while (p + 2 <= length) {
        const int id = ies[p], n = ies[p + 1];
        if (previous < length)
            closeElement(out, ies, length, previous);
        previous = length;
        // An element that claims more bytes than remain stops the dump. The element before it has
        // already been named above.
        if (p + 2 + size_t(n) > length)
            break;  // a lying length: the dump stops here
        out->printf("\nIE:[%02X|%3d] ", id, n);
        int onLine = 0;
        for (int i = 0; i < n; ++i) {
            const uint8_t b = ies[p + 2 + size_t(i)];
            // SSID bytes are shown one at a time through the same escaping that ssidText applies
            // to whole names.
            if (id == 0)
                out->printf("%s", ssidText(reinterpret_cast<const char*>(&b), 1).c_str());
            else
                out->printf("%02X ", b);
            // A line break follows every 33 bytes.
            if (++onLine > 32) {
                out->write(kIndent, sizeof kIndent - 1);
                onLine = 0;
            }
        }
        previous = p;
        p += 2 + size_t(n);
    }
}

namespace {

// Seconds since the last scan results, or since the pending scan was asked for.
int64_t ticksSinceScan(int64_t now)
{
    // lastScan of -1 means no results yet. The result is in ticks (500 ms is 50 ticks here), and
    // callers divide by 100 to get seconds.
    const int64_t last = WifiStat::lastScan.load();
    return now - (last == -1 ? WifiStat::scanStarted.load() : last);
}

}  // namespace

void wifi_info_page(StatusSink* out)
{
    // The supplicant's verbose status, and the table opened.
    ioBuffer buf;
    // Releases the buffer on every return, including the early return for SCANNING.
    struct Release {
        ioBuffer& b;
        ~Release() { b.release(); }
    } release{buf};
    // status may be null; its length is then 0 and the escaping below gets an empty string.
    const char* status = wpaStatusVerbose(buf);
    const size_t statusLength = status ? std::strlen(status) : 0;
    out->printf("<TABLE BORDER=\"0\" WIDTH=\"100%%\" CELLPADDING=\"2\">\n");
    out->printf("<tbody valign=\"top\" align=\"left\">\n");
    // A scan when the list is (nearly) empty and the last one is old.
    stationListLock("wifi_info_page");
    const int cnt = WifiStat::cnt;
    stationListUnlock("wifi_info_page");
    const int64_t last = WifiStat::lastScan.load();
    // With the wifi parameter on, a list of one station still counts as empty. A scan is also
    // asked for when none has run (-1) or the last one is more than 400 ticks old. The 500 ms
    // sleep gives its first results time to arrive.
    if (cnt <= (paramOn(pk::wifi) ? 1 : 0) && (last == -1 || getTicks() - last > 400)) {
        wpaScan();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // 50 ticks
    }
    // While the supplicant scans, the page says so and ends there.
    char state[64];
    // The state comes from the status read before any scan asked for above.
    wpaStatusState(status, statusLength, state, sizeof state);
    if (std::strcmp(state, "SCANNING") == 0) {
        // Adding 50 before dividing by 100 rounds to the nearest second: 149 ticks gives 1 and 150
        // gives 2.
        out->printf("<H2> waitint to finish the wifi scan... (started %ds ago)</h2>\n",
                    int((ticksSinceScan(getTicks()) + 50) / 100));
        out->printf("</tbody></TABLE>\n");
        return;
    }
    // Hardware.
    out->printf("<tr><tr><th colspan=\"2\">----- Hardware -----</th></tr>\n");
    char driver[255];
    if (wifiDriverName(driver, sizeof driver))
        out->printf("<tr><th width=\"18%%\"> Manufacturer:</th><td>%s</td></tr>\n",
                    htmlEscaped(driver, HtmlEscape::blanks).c_str());
    if (product_params.hw_project == 306) {
        static const char kUsb[] = "/sys/devices/platform/soc/soc:internal-regs@d0000000/d005e000.usb/usb1/1-1/";
        char vendor[17], productId[17];
        // Both IDs must be read before the row is shown, and each shown ID stops at its first CR
        // or LF.
        if (readFirstLine(vendor, sizeof vendor, sysPath((std::string(kUsb) + "idVendor").c_str()).c_str()) &&
            readFirstLine(productId, sizeof productId, sysPath((std::string(kUsb) + "idProduct").c_str()).c_str()))
            out->printf(
                "<tr><th>Vendor/Product IDs:</th><td> %s / %s</td></tr>\n",
                htmlEscaped(vendor, std::strcspn(vendor, "\r\n"), HtmlEscape::blanks).c_str(),
                htmlEscaped(productId, std::strcspn(productId, "\r\n"), HtmlEscape::blanks)
                    .c_str());
    }
    // The status.
    out->printf("<tr><tr><th colspan=\"2\">----- STATUS -----<th>\n");
    out->printf("<tr><td colspan=\"2\"><pre>");
    const std::string statusShown =
        htmlEscaped(status ? status : "", statusLength, HtmlEscape::blanks);
    out->write(statusShown.data(), statusShown.size());
    out->printf("</pre></td></tr>\n");
    // The stations, copied under the lock and written outside it (a slow
    // browser must not hold up the WiFi task's events).
    std::vector<WifiStat> stations;
    // Each copy's next is cleared so that no copy points into the live list after the unlock.
    stationListLock("wifi_info_page");
    for (WifiStat* s = stationList; s; s = s->next) {
        stations.push_back(*s);
        stations.back().next = nullptr;
    }
    // Add, remove and clear change cnt under the same lock, so this count equals the number of
    // stations copied.
    const int count = WifiStat::cnt;
    stationListUnlock("wifi_info_page");
    out->printf("<tr><th colspan=\"2\">----- Site Survey scan done before %lds, cnt:%d -----</th></tr>",
                long(ticksSinceScan(getTicks()) / 100), count);
    out->printf("<TR></tr>");
    // One entry per station, with its information elements.
    int n = 0;
    for (const WifiStat& s : stations) {
        ++n;
        out->printf("<tr><th colspan=\"2\">-- No.:%2d Id.:%3d --------------</th><tr><td colspan=\"2\">"
                    "<pre style=\"font-size:80%%;\">\n",
                    n, s.id);
        out->printf("BSSID/SSID:  %s/%s\n", htmlEscaped(s.bssid, HtmlEscape::blanks).c_str(),
                    ssidText(s.ssid.data(), s.ssid.size()).c_str());
        out->printf("Chan/Freq:   %d/%d\n", s.channel, s.freq);
        out->printf("Capabilities:%#x\n", unsigned(s.capabilities));
        out->printf("Level/Noise: %d/%d\n", s.level, s.noise);
        out->printf("Flags:       %s", htmlEscaped(s.flags, HtmlEscape::blanks).c_str());
        // Dumps the copied station's own ies bytes, which parseLine ended with two zero bytes.
        writeIeDump(out, s.ies.data(), s.ies.size());
        out->printf("%s%s</PRE></td></tr>\n", kIndent, kIndent);
    }
    out->printf("</tbody></TABLE>\n");
}

// Gives false and leaves status unchanged when the supplicant returns no text or empty text; the
// buffer is released on both paths.
bool wifiLinkStatus(std::string& status)
{
    ioBuffer buf;
    struct Release {
        ioBuffer& b;
        ~Release() { b.release(); }
    } release{buf};
    const char* text = wpaStatusVerbose(buf);
    if (!text || !text[0])
        return false;
    status = text;
    return true;
}
