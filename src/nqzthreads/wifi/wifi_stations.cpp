// The station list: records parsed from the supplicant's "BSS" answers,
// added and removed by the WiFi task's BSS events.
#include "wifi.h"
#include "strutil.h"
#include "wifi_status.h"

#include "iobuffer.h"
#include "ticks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Head of the singly linked station list. It is changed, together with WifiStat::cnt, only while
// stationListMutex is held.
WifiStat* stationList = nullptr;
int WifiStat::cnt = 0;
std::atomic<int64_t> WifiStat::lastScan{0};
std::atomic<int64_t> WifiStat::scanStarted{0};
std::mutex stationListMutex;

// Polls try_lock every 250 ms instead of blocking. With wait false, the first failure returns
// false. The name argument is unused.
bool stationListLock(const char*, bool wait)
{
    while (!stationListMutex.try_lock()) {
        if (!wait)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // 25 ticks
    }
    return true;
}

void stationListUnlock(const char*) { stationListMutex.unlock(); }

namespace {

// The decimal or (base 16) hexadecimal number of a value that need not end
// with a NUL.
long number(const char* value, size_t length, int base)
{
    char text[32];
    // At most 31 bytes are copied so the text can end in NUL; longer values are cut before
    // conversion.
    const size_t n = length < sizeof text - 1 ? length : sizeof text - 1;
    std::memcpy(text, value, n);
    text[n] = 0;
    return std::strtol(text, nullptr, base);
}

// An exact match of length and bytes, so the key "bssid" never matches "ssid".
bool is(const char* key, size_t keyLength, const char* name)
{
    return keyLength == std::strlen(name) && std::memcmp(key, name, keyLength) == 0;
}

}  // namespace

void WifiStat::parseLine(const char* line, size_t length)
{
    // The key ends at the first '=', so a value may itself contain '='. A line with no '=' is
    // ignored.
    const char* eq = static_cast<const char*>(std::memchr(line, '=', length));
    if (!eq)
        return;
    const size_t keyLength = size_t(eq - line);
    const char* value = eq + 1;
    const size_t valueLength = length - keyLength - 1;
    if (is(line, keyLength, "bssid")) {
        // The first bssid line wins and later ones are ignored.
        if (bssid.empty())
            bssid.assign(value, valueLength);
    } else if (is(line, keyLength, "id")) {
        id = int(number(value, valueLength, 10));
    } else if (is(line, keyLength, "freq")) {
        freq = int(number(value, valueLength, 10));
        channel = freqToChannel(freq);
    } else if (is(line, keyLength, "capabilities")) {
        // strtol with base 16 also accepts a "0x" prefix: "0x0411" gives 0x411.
        capabilities = int(number(value, valueLength, 16));
    } else if (is(line, keyLength, "noise")) {
        noise = int(number(value, valueLength, 10));
    } else if (is(line, keyLength, "level")) {
        level = int(number(value, valueLength, 10));
    } else if (is(line, keyLength, "flags")) {
        flags.assign(value, valueLength);
    } else if (is(line, keyLength, "ssid")) {
        ssid.assign(value, valueLength);
    } else if (is(line, keyLength, "ie")) {
        // The previous ies are kept.
        if (valueLength % 2)
            return;  // an odd number of digits is ignored
        std::vector<uint8_t> bytes;
        bytes.reserve(valueLength / 2 + 2);
        for (size_t i = 0; i < valueLength; i += 2) {
            const int hi = hexDigit(value[i]), lo = hexDigit(value[i + 1]);
            if (hi < 0 || lo < 0)
                return;  // not hexadecimal: ignored like an odd count
            bytes.push_back(uint8_t(hi << 4 | lo));
        }
        // The two trailing zero bytes are counted in the SSID clamp below and end the dump in
        // writeIeDump.
        bytes.push_back(0);
        bytes.push_back(0);
        ies.swap(bytes);
        // The SSID element names a station whose answer has no "ssid=".
        if (ssid.empty() && ies.size() > 2 && ies[0] == 0 && ies[1] > 0) {
            size_t n = ies[1];
            if (n > 64)
                n = 64;
            if (n > ies.size() - 4)
                n = ies.size() - 4;  // the received bytes only
            ssid.assign(reinterpret_cast<const char*>(&ies[2]), n);
        }
    }
}

void WifiStat::parseReply(const char* reply, size_t length)
{
    size_t pos = 0;
    while (pos < length) {
        const char* nl = static_cast<const char*>(std::memchr(reply + pos, '\n', length - pos));
        // A last line without a newline is parsed too; a '\r' stays part of the value.
        const size_t end = nl ? size_t(nl - reply) : length;
        parseLine(reply + pos, end - pos);
        pos = end + 1;
    }
}

bool addWifiStation(const char* bssid, size_t length)
{
    // 59 bytes keeps "BSS " plus the bssid and its NUL within the 64-byte command.
    if (length == 0 || length > 59)
        return false;
    char command[64];
    const int n = std::snprintf(command, sizeof command, "BSS %.*s", int(length), bssid);
    ioBuffer buf;
    struct Release {
        ioBuffer& b;
        ~Release() { b.release(); }
    } release{buf};
    const char* reply = wpaQuery(command, n, buf);
    if (!reply || !reply[0])
        return false;
    // The reply is parsed before locking, so the supplicant query never holds the lock. Records go
    // at the tail, and a bssid already listed gets a second record.
    WifiStat* s = new WifiStat;
    s->parseReply(reply, std::strlen(reply));
    stationListLock("addWifiStation");
    WifiStat** at = &stationList;
    while (*at)
        at = &(*at)->next;
    *at = s;
    ++WifiStat::cnt;
    stationListUnlock("addWifiStation");
    return true;
}

bool rmWifiStation(const char* bssid, size_t length)
{
    WifiStat* gone = nullptr;
    stationListLock("rmWifiStation");
    for (WifiStat** at = &stationList; *at; at = &(*at)->next) {
        if ((*at)->bssid.size() == length && std::memcmp((*at)->bssid.data(), bssid, length) == 0) {
            gone = *at;
            *at = gone->next;
            --WifiStat::cnt;
            break;
        }
    }
    stationListUnlock("rmWifiStation");
    // Deleted after the unlock; null when nothing matched.
    delete gone;
    return gone != nullptr;
}

void clearWifiStations()
{
    stationListLock("clearWifiStations");
    // The list is detached under the lock and freed outside it.
    WifiStat* s = stationList;
    stationList = nullptr;
    WifiStat::cnt = 0;
    stationListUnlock("clearWifiStations");
    while (s) {
        WifiStat* next = s->next;
        delete s;
        s = next;
    }
}

bool bssEventBssid(const char* text, size_t length, std::string* bssid)
{
    // Example: " 3 aa:bb:cc:dd:ee:ff\n" (21 bytes) skips the blanks and the id "3" and trims the
    // newline, giving "aa:bb:cc:dd:ee:ff". Texts shorter than 20 bytes are refused.
    if (length < 20)
        return false;
    size_t i = 0;
    while (i < length && text[i] == ' ')
        ++i;
    while (i < length && text[i] != ' ')
        ++i;  // the supplicant's list id
    while (i < length && text[i] == ' ')
        ++i;
    size_t end = length;
    while (end > i && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ' || text[end - 1] == 0))
        --end;
    if (end <= i)
        return false;
    bssid->assign(text + i, end - i);
    return true;
}

void WiFi::onBssAdded(int, size_t length, const char* text)
{
    std::string bssid;
    // Fetches and appends the station's record; a text with no bssid after the id is ignored.
    if (bssEventBssid(text, length, &bssid))
        addWifiStation(bssid.data(), bssid.size());
}

void WiFi::onBssRemoved(int, size_t length, const char* text)
{
    std::string bssid;
    // Removes only the first record whose bssid matches exactly.
    if (bssEventBssid(text, length, &bssid))
        rmWifiStation(bssid.data(), bssid.size());
}
