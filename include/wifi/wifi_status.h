// Library: wifi.
// The Wi-Fi stations the supplicant reports in its scans, the readers of
// its status texts, and the Wi-Fi information page.
//
// Locking: `stationListMutex` guards `stationList` and `WifiStat::cnt`
// (the WiFi task adds and removes, page tasks read). Readers copy what
// they need under it and write pages outside it. `WifiStat::lastScan` is
// an atomic written without the lock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class StatusSink;

// One station (access point or peer) of the last scans.
struct WifiStat {
    WifiStat* next = nullptr;
    int id = 0;
    std::string bssid;
    int freq = 0;
    int channel = 0;
    int capabilities = 0;
    int noise = 0;
    int level = 0;
    std::string flags;
    std::string ssid;           // empty when missing
    std::vector<uint8_t> ies;   // as received, then two zero bytes
    int ieLength() const { return int(ies.size()); }

    // Splits a "BSS" answer at newlines into parseLine.
    void parseReply(const char* reply, size_t length);
    // One "key=value" line (no newline).
    void parseLine(const char* line, size_t length);

    static int cnt;                        // records in stationList
    // -1 while a scan is pending, else the tick time of the last results.
    static std::atomic<int64_t> lastScan;
    // The tick time the last scan was asked for (the page's "started ago").
    static std::atomic<int64_t> scanStarted;
};

extern WifiStat* stationList;
extern std::mutex stationListMutex;
// Takes the list's lock; a caller that finds it busy waits 25 ticks and
// tries again (without wait: false at once). The name is for tracing.
bool stationListLock(const char* name, bool wait = true);
void stationListUnlock(const char* name);

// Queries "BSS <bssid>" and appends the parsed record; false (nothing
// added) for an empty answer or a BSSID over 59 characters.
bool addWifiStation(const char* bssid, size_t length);
// Unlinks and frees the record with exactly this BSSID; false when none.
bool rmWifiStation(const char* bssid, size_t length);
// Frees every record (tests, the end of the WiFi task).
void clearWifiStations();
// The BSSID of a BSS-ADDED/REMOVED event's rest (" <id> <bssid>"); false
// for texts under 20 characters or without a BSSID.
bool bssEventBssid(const char* text, size_t length, std::string* bssid);

// The rest of the first line of text that begins with key, copied into out
// (at most size - 1 bytes, NUL-terminated); its length, 0 when no line
// matches (out is then empty).
int wpaStatusField(const char* key, const char* text, size_t length, char* out, size_t size);
int wpaStatusSsid(const char* text, size_t length, char* out, size_t size);
int wpaStatusP2pAddress(const char* text, size_t length, char* out, size_t size);
int wpaStatusUuid(const char* text, size_t length, char* out, size_t size);
int wpaStatusState(const char* text, size_t length, char* out, size_t size);
// The "freq=" value within the first 64 bytes of the status, and its
// channel; false when absent.
bool wpaStatusFreq(const char* status, size_t length, int& freq, int& channel);
// Level and noise of the station whose BSSID begins with the status's
// "bssid=" value (within its first 64 bytes); false when none.
bool wlan_get_level(const char* status, size_t length, int& level, int& noise);

// The driver's name: the part after the last '/' of the link
// "/sys/class/net/<wifFace>/device/driver"; false when unreadable.
bool wifiDriverName(char* out, size_t size);
// The same for any link path (tests use a temporary link).
bool driverNameOfLink(const char* link, char* out, size_t size);

const char* ieName(int id);
int freqToChannel(int freq);
const char* rsnCipherName(int type);
const char* rsnAkmName(int type);
// The text of an RSN element (starting at its id byte; length = its
// length byte) into out; every read stays within the element and within
// avail, the bytes stored from the element on. The text's length.
int rsnIeText(char* out, size_t size, const uint8_t* element, int length, size_t avail);
// The element dump of the information page for the stored bytes.
void writeIeDump(StatusSink* out, const uint8_t* ies, size_t length);

// The Wi-Fi information page's body.
void wifi_info_page(StatusSink* out);
// The status text for the start page's link text: "STATUS-VERBOSE";
// false when the supplicant gave none.
bool wifiLinkStatus(std::string& status);
