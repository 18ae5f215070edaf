// Device list, key proofs, key schedules and their expiry.
//
// OpenSSL 3 marks the DES routines deprecated; the DES proof form is the
// traditional Unix crypt that clients compute, so it stays.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "keys.h"
#include "applog.h"
#include "byteorder.h"
#include "client.h"
#include "connect.h"
#include "devtable.h"
#include "frames.h"
#include "guess_delay.h"
#include "iofile.h"
#include "keyproofs.h"
#include "moni.h"
#include "param_access.h"
#include "product.h"
#include "protocol.h"
#include "records.h"
#include "server.h"
#include "ticks.h"
#include "wallclock.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Time limit for reading the proof payload of a device list request; a short read ends the
// connection.
constexpr int kPayloadMs = 10000;
// Highest port that is listed and that gets a per-port cache slot in publish_device_descriptors.
constexpr int kMaxSlotPort = 20;
// A local year at or before this one counts as an unset clock, and then no schedule is valid.
constexpr int kLastUnsetYear = 2017;
constexpr int kDaySeconds = 86400;
constexpr int kWarnSeconds = 300;
constexpr size_t kMaxShaKey = 67;
// 64 characters, so alpha maps the low 6 bits of a value to one character.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A week schedule is valid on a day only when its character at index tm_wday equals this string's
// character at the same index (case-sensitive); for example, tm_wday 1 needs s[1] == 'M'.
const char kWeekDays[] = "sMtWTFS";

// Set while expireKeys runs, so an overlapping call returns at once instead of warning or
// disconnecting twice.
std::atomic<bool> g_expiring{false};

// Key guessing, counted per client address and port.
GuessDelay g_portKeyDelay;

char alpha(uint32_t v)
{
    return kAlphabet[v & 63];
}

// The key text of a slot; false when the parameter is missing or empty.
bool keyText(int keySlot, std::string* out)
{
    // Slot 0 and negative slots never hold a key.
    if (keySlot < 1 || !paramExists(pk::dsv_pkkey_, keySlot))
        return false;
    *out = paramText(pk::dsv_pkkey_, keySlot);
    return !out->empty();
}

// A decimal number right after the n-th ':' of s; false when absent.
bool numberAfterColon(const char* s, int n, long* out)
{
    const char* p = s;
    for (int i = 0; i < n; ++i) {
        p = std::strchr(p, ':');
        if (!p)
            return false;
        ++p;
    }
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p)
        return false;
    *out = v;
    return true;
}

int secondsToHourEnd(const struct tm& now)
{
    // Seconds left in the current hour, e.g. at minute 45, second 10: 3600 − 2700 − 10 = 890.
    return 3600 - 60 * now.tm_min - now.tm_sec;
}

int weekLeft(const char* s, const struct tm& now)
{
    // Rejects a weekday outside 0..6, a string too short to have that day's character, or a
    // character that does not match.
    if (now.tm_wday < 0 || now.tm_wday > 6 || std::strlen(s) <= size_t(now.tm_wday) ||
        s[now.tm_wday] != kWeekDays[now.tm_wday])
        return 0;
    long first, last;
    if (!numberAfterColon(s, 1, &first) || !numberAfterColon(s, 2, &last))
        return 0;
    // The first and last hours are both inclusive: the key is valid from the start of hour first
    // to the end of hour last.
    if (now.tm_hour < first || now.tm_hour > last)
        return 0;
    if (now.tm_hour == last)
        return secondsToHourEnd(now);
    // Before the last hour the fixed 86400 is returned rather than the exact time left; only the
    // last hour is counted to the second (e.g. last 17 at 17:50:00 gives 600).
    return kDaySeconds;
}

int dateLeft(const char* s, const struct tm& now)
{
    const char* p = s;
    // The end date follows the third ':'; fewer colons make the schedule invalid.
    for (int i = 0; i < 3; ++i) {
        p = std::strchr(p, ':');
        if (!p)
            return 0;
        ++p;
    }
    int y, mo, d, h;
    char tail;
    // The character after the hour is optional; only the four numbers must parse.
    if (std::sscanf(p, "%d:%d:%d:%d%c", &y, &mo, &d, &h, &tail) < 4)
        return 0;
    // The year is stored as an offset from 2000. The fields are compared from the most significant
    // one down: a later current field means expired, an earlier one means a full day is reported,
    // and a match in all four means the last hour, counted to its end.
    const long end[] = {2000L + y, mo, d, h};
    const long cur[] = {now.tm_year + 1900L, now.tm_mon + 1L, now.tm_mday, now.tm_hour};
    for (int i = 0; i < 4; ++i) {
        if (cur[i] > end[i])
            return 0;
        if (cur[i] < end[i])
            return kDaySeconds;
    }
    return secondsToHourEnd(now);
}

// One slot's fields for the list, copied under its lock.
struct ListRow {
    bool use = false;
    UsbDevEntry e{};
};

bool hasProofFor(const UsbKeyProofList& proofs, int port)
{
    // The count is also bounded by kUsbMaxProofs, so a list with a larger count never reads past
    // its entries.
    for (unsigned i = 0; i < proofs.count && i < kUsbMaxProofs; ++i)
        if (int(proofEntryPort(proofs, i)) == port)
            return true;
    return false;
}

ListRow listRow(int slot)
{
    ListRow r;
    UsbDev* d = &myDevs[slot];
    // muxIn returns whether the lock was taken; only then is muxOut called. Only published or
    // connected records on ports 1..20 are listed.
    int locked = muxIn(d, "publish_device_descriptors");
    if ((d->state == USB_DEV_PUBLISHED || d->state == USB_DEV_CONNECTED) && d->port >= 1 &&
        d->port <= kMaxSlotPort) {
        r.use = true;
        r.e.slot = uint8_t(slot);
        r.e.port = uint8_t(d->port);
        r.e.speed = uint8_t(d->speed);
        std::memcpy(r.e.descriptor, d->devDesc, kUsbDescriptorSize);
    }
    if (locked)
        muxOut(d);
    return r;
}
}  // namespace

bool keySchedulesApply()
{
    return productHas(ModelFeature::FullFeatured);
}

bool desKeyProof(int keySlot, int saltValue, char* out)
{
    std::string key;
    if (!out || !keyText(keySlot, &key))
        return false;
    const uint32_t v = uint32_t(saltValue);
    // Two salt characters come from XOR-folded bytes of the salt value; e.g. 0x01020304 gives
    // alpha(5)='F' and alpha(1)='B', so the salt is "FB".
    const char salt[3] = {alpha(v ^ (v >> 24)), alpha((v >> 16) ^ (v >> 8)), 0};
    char result[14] = {};
    // DES_fcrypt returns null on failure; on success result holds the 13 characters plus NUL, and
    // the first 2 are the salt.
    if (!DES_fcrypt(key.c_str(), salt, result))
        return false;
    std::memcpy(out, result, sizeof result);
    return true;
}

bool shaKeyProof(int keySlot, int saltValue, unsigned char* out)
{
    std::string key;
    if (!out || !keyText(keySlot, &key))
        return false;
    const uint32_t v = uint32_t(saltValue);
    // The four salt bytes, high byte first, each become one character, e.g. 0x01020304 gives
    // "BCDE". At most 67 key characters follow before the SHA-1 hash.
    std::string text{alpha(v >> 24), alpha(v >> 16), alpha(v >> 8), alpha(v)};
    text += key.substr(0, kMaxShaKey);
    unsigned int len = 0;
    return EVP_Digest(text.data(), text.size(), out, &len, EVP_sha1(), nullptr) == 1 &&
           len == kUsbProofSha1Bytes;
}

int keyScheduleLeft(const char* schedule, bool weekForm, const struct tm& now)
{
    // A null schedule or an unset clock (year at or before 2017) means the key is not valid now.
    if (!schedule || now.tm_year + 1900 <= kLastUnsetYear)
        return 0;
    return weekForm ? weekLeft(schedule, now) : dateLeft(schedule, now);
}

int keyScheduleLeft(const char* schedule, bool weekForm)
{
    struct tm now{};
    if (!wallLocalNow(&now))
        return 0;
    return keyScheduleLeft(schedule, weekForm, now);
}

int checkPortKeys(int port, int saltValue, int form, const UsbKeyProofList* proofs)
{
    // Ports without key access control ("key" or "keyids") need no proof and give 0.
    if (!paramExists(pk::dsv_accctrl_, port))
        return 0;
    const std::string acc = paramText(pk::dsv_accctrl_, port);
    if (acc != "key" && acc != "keyids")
        return 0;
    // A keyed port with no list, an empty or oversized list, or a list in the other form gives -1.
    if (!proofs || proofs->count == 0 || proofs->count > kUsbMaxProofs || proofs->form != form)
        return -1;
    const int ports = usbPortCount();
    const bool schedules = keySchedulesApply();
    for (unsigned i = 0; i < proofs->count; ++i) {
        if (int(proofEntryPort(*proofs, i)) != port)
            continue;
        const uint8_t* proof = proofEntryProof(*proofs, i);
        // Each port has two key slots, the port itself and port + usbPortCount; e.g. with 8 ports,
        // port 3 checks slots 3 and 11.
        for (int s : {port, port + ports}) {
            std::string key;
            if (!keyText(s, &key))
                continue;
            bool equal;
            if (form == usbProofDes) {
                char mine[14];
                // If the server cannot compute its own proof, the whole check fails with -1, not
                // just this slot.
                if (!desKeyProof(s, saltValue, mine))
                    return -1;
                // The first 2 characters are the salt, so only the 11 characters after them are
                // compared.
                equal = std::memcmp(mine + 2, proof, kUsbProofDesChars) == 0;
            } else {
                unsigned char mine[kUsbProofSha1Bytes];
                if (!shaKeyProof(s, saltValue, mine))
                    return -1;
                equal = std::memcmp(mine, proof, kUsbProofSha1Bytes) == 0;
            }
            if (!equal)
                continue;
            // On models without schedules, any matching key counts as always valid.
            if (!schedules)
                return kKeyAlwaysValid;
            if (!paramExists(pk::dsv_pkvalid_, s))
                continue;
            const std::string valid = paramText(pk::dsv_pkvalid_, s);
            if (valid == "ever")
                return kKeyAlwaysValid;
            if (valid != "date" && valid != "week")
                continue;
            // Returns the slot number itself; expireKeys later reads this result as a key slot to
            // look up its schedule.
            if (paramExists(pk::dsv_pkalive_, s) &&
                keyScheduleLeft(paramText(pk::dsv_pkalive_, s).c_str(), valid == "week") != 0)
                return s;
        }
    }
    return -1;
}

int checkClientPortKeys(ioFile* rec, int port, int form, const UsbKeyProofList* proofs)
{
    IpAddr from;
    sockaddr_in6 peer{};
    // Without a record or a peer address, from stays a default IpAddr, so all such checks share
    // one counter.
    if (rec && ioFile::peerAddr(rec, reinterpret_cast<sockaddr*>(&peer), sizeof peer))
        from = IpAddr(reinterpret_cast<const sockaddr*>(&peer));
    const int64_t now = getTicks();
    // While the address waits for this port its proofs are not looked at:
    // the port answers as to a wrong key.
    const UsbKeyProofList none{};
    // While the address waits, the empty list gives -1 on a keyed port and 0 on an open one.
    const bool waits = g_portKeyDelay.waitSeconds(from, port, now) > 0;
    const int k = checkPortKeys(port, rec ? rec->user3 : 0, form, waits ? &none : proofs);
    // No failure and no success is counted when the address waits or when the client sent no proof
    // for this port.
    if (waits || !proofs || !hasProofFor(*proofs, port))
        return k;
    if (k >= 0) {
        g_portKeyDelay.succeeded(from, port);
        return k;
    }
    // Every proof sent for the port is a guess.
    GuessDelay::Failure f;
    bool episode = false;
    // Each entry for the port counts as a separate failure; f keeps the last result, and episode
    // records whether any of them started a new episode, so the log line appears once.
    for (unsigned i = 0; i < proofs->count && i < kUsbMaxProofs; ++i)
        if (int(proofEntryPort(*proofs, i)) == port) {
            f = g_portKeyDelay.failed(from, port, now);
            episode = episode || f.episodeStarts;
        }
    if (episode && moniEnabled(MONI_ACC))
        LOGF_INFO("usbsrv", kLogMoni | MONI_ACC,
                  "USB port: %d access keys for USB port %d refused to client %s, further key "
                  "checks from it wait.",
                  f.failures, port, GuessDelay::sourceText(from).c_str());
    return k;
}

int publish_device_descriptors(ioFile* rec, const UsbReqHeader& h, bool withProofs)
{
    // Without proofs the reply is always the fixed error, and the result is 0, or -1 when the
    // write fails.
    if (!withProofs)
        return writeReply(rec, makeReplyHeader(h, usbFailed, usbErrFixed), nullptr, 0) < 0 ? -1 : 0;
    UsbKeyProofList proofs{};
    proofs.form = usbProofDes;
    // For lengths 0 or above the maximum, proofs stays an empty DES list, so every keyed port is
    // refused.
    if (proofPayloadIsRead(h.length)) {
        std::vector<uint8_t> p(h.length);
        if (ioFile::read(rec, reinterpret_cast<char*>(p.data()), int(p.size()), kPayloadMs) !=
            int(p.size()))
            return -1;
        if (decodeProofList(p.data(), p.size(), proofs) != ProofListResult::Ok)
            return -1;
    }
    // Three head bytes are reserved here and filled by encodeDevListHead once the count is known.
    std::vector<uint8_t> body(3);
    uint8_t n = 0;
    // Each port's keys are checked once per list, however many devices it
    // has.
    int checked[kMaxSlotPort + 1];
    bool known[kMaxSlotPort + 1] = {};
    for (int slot = 0; slot < usb_MAXDEVS && slot < kMaxUsbDevs; ++slot) {
        ListRow r = listRow(slot);
        if (!r.use || !portVisibleOnVlan(r.e.port, rec))
            continue;
        const int port = r.e.port;
        int k;
        if (port < 1 || port > kMaxSlotPort) {
            k = checkClientPortKeys(rec, port, proofs.form, &proofs);
        } else {
            if (!known[port]) {
                checked[port] = checkClientPortKeys(rec, port, proofs.form, &proofs);
                known[port] = true;
            }
            k = checked[port];
        }
        // A proof sent for this port that opened nothing; a port the client
        // sent no proof for was not tried.
        if (k < 0 && hasProofFor(proofs, r.e.port))
            noteKeyRefused(rec, r.e.port);
        // When dsv_hide is on, devices on refused ports are left out of the list.
        if (k < 0 && paramOn(pk::dsv_hide))
            continue;
        // Access on the wire: 0 for an open port, 1 for refused, 2 for a matched key.
        r.e.access = k == 0 ? 0 : k < 0 ? 1 : 2;
        uint8_t wire[kUsbDevEntrySize];
        encodeDevEntry(r.e, wire);
        body.insert(body.end(), wire, wire + sizeof wire);
        ++n;
    }
    encodeDevListHead(n, body.data());
    if (writeReply(rec, makeReplyHeader(h, usbDone, 0), body.data(), body.size()) < 0)
        return -1;
    return n;
}

void expireKeys()
{
    bool idle = false;
    // Only one caller at a time gets past here; the flag is cleared at the end.
    if (!g_expiring.compare_exchange_strong(idle, true))
        return;
    for (int slot = 0; slot < usb_MAXDEVS && slot < kMaxUsbDevs; ++slot) {
        UsbDev* d = &myDevs[slot];
        int locked = muxIn(d, "expireKeys");
        // The fields are copied under the record lock, which is released before the parameter
        // lookups and the disconnect.
        const bool connected = d->state == USB_DEV_CONNECTED;
        const int k = d->keyResult;
        const int warned = d->warnedSecs;
        const int port = d->port;
        if (locked)
            muxOut(d);
        // Skips devices not connected, ports needing no key (0), refused results and keys without
        // a schedule.
        if (!connected || k <= 0 || k == kKeyAlwaysValid)
            continue;
        if (!paramExists(pk::dsv_pkvalid_, k) || !paramExists(pk::dsv_pkalive_, k))
            continue;
        const std::string valid = paramText(pk::dsv_pkvalid_, k);
        if (valid == "ever")
            continue;
        const int left = keyScheduleLeft(paramText(pk::dsv_pkalive_, k).c_str(), valid == "week");
        if (left > kWarnSeconds)
            continue;
        // Example: left 240 with warnedSecs 0 warns and stores 240 on the port's records; a later
        // pass with left 0 and warnedSecs 240 expires the key and clears warnedSecs.
        const bool warn = left > 0 && warned <= 0;
        const bool expire = left == 0 && warned != 0;
        if (!warn && !expire)
            continue;
        // Marks this record and the later records on the same port, so their pass sees the warned
        // or cleared value and does not warn or disconnect again.
        for (int j = slot; j < usb_MAXDEVS && j < kMaxUsbDevs; ++j) {
            UsbDev* o = &myDevs[j];
            int l = muxIn(o, "expireKeys");
            if (o->port == port)
                o->warnedSecs = warn ? left : 0;
            if (l)
                muxOut(o);
        }
        if (warn)
            UsbDev::notify(d, usbDiscKeyExpires, left);
        else
            disconnectPort(port, usbDiscKeyExpired);
    }
    g_expiring = false;
}
