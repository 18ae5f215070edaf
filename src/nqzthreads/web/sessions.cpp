/*
 * Keeps the login sessions in the fixed table sessKeys; each slot holds a random key, a kind,
 * rights, a user name and tick times of login and last access. A login fills a slot through
 * sessAlloc, each request looks its key up with sessFind, which may refresh the access time, and
 * sessEnd, sessReset and the expiry check empty slots again. Every table function takes the
 * table's mutex, while the SessionSlot methods do not lock and are called under it. sessSave and
 * sessLoad carry the slots below kSpecialSlot across a restart in a fixed-size file whose times
 * are stored relative to the moment of saving.
 */
#include "sessions.h"
#include "param.h"
#include "param_access.h"
#include "paramdefs.h"
#include "process_state.h"
#include "ptable.h"
#include "ticks.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

SessionTable sessKeys;

namespace {

// The 62 characters a key is made of; sessionKey maps each accepted random byte by byte % 62, so
// byte 70 gives '8'.
const char kKeyChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kKeyAlphabet = 62;
// Bytes at or above this are dropped: 248 = 4 × 62 keeps every character
// equally likely.
constexpr unsigned kKeyByteLimit = 4 * kKeyAlphabet;
// A hundred years in ticks: the oldest age a saved session may carry.
constexpr int64_t kOldestAge = int64_t(100) * 366 * 24 * 3600 * 100;

bool keyChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A sound key is exactly kSessionKeyLength key characters followed by a NUL.
bool soundKey(const char* key)
{
    for (int i = 0; i < kSessionKeyLength; ++i)
        if (!keyChar(key[i]))
            return false;
    return key[kSessionKeyLength] == 0;
}

// out must hold kSessionNameMax + 1 bytes; longer names are cut and a null name gives an empty
// one.
void copyName(char* out, const char* name)
{
    std::snprintf(out, kSessionNameMax + 1, "%s", name ? name : "");
}

// The account name parameter of a kind.
const ParamKey<PCharP>* accountKey(int kind)
{
    // Kinds 2 to 4 have an account name parameter; any other kind gets null and so an empty name
    // in sessLoad.
    switch (kind) {
    case 4:
        return &pk::admin_name;
    case 3:
        return &pk::usbMg_name;
    case 2:
        return &pk::any_name;
    default:
        return nullptr;
    }
}

// Little-endian: put32 of 0x01020304 writes 04 03 02 01, and the get functions read the same order
// back, so the file layout does not depend on the host.
void put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put64(unsigned char* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const unsigned char* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

uint64_t get64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Draws random bytes until the key is full, dropping bytes of kKeyByteLimit or more; a call
// interrupted by a signal is retried. Any other failure leaves out empty and returns false.
bool sessionKey(char out[kSessionKeyLength + 1])
{
    int have = 0;
    unsigned char bytes[64];
    while (have < kSessionKeyLength) {
        const ssize_t n = getrandom(bytes, sizeof bytes, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out[0] = 0;
            return false;
        }
        for (ssize_t i = 0; i < n && have < kSessionKeyLength; ++i)
            if (bytes[i] < kKeyByteLimit)
                out[have++] = kKeyChars[bytes[i] % kKeyAlphabet];
    }
    out[kSessionKeyLength] = 0;
    return true;
}

// Empties a slot: kind -1, a zeroed key and zero times.
void SessionSlot::clear()
{
    kind = -1;
    std::memset(key, 0, sizeof key);
    rights = 0;
    lastAccess = loginTime = 0;
    userName[0] = 0;
}

// Clears first so a failed key draw leaves the slot empty rather than half filled; login and last
// access both start at the current tick.
bool SessionSlot::fill(int k, const char* name, int r)
{
    clear();
    if (!sessionKey(key)) {
        clear();
        return false;
    }
    kind = k;
    rights = r;
    copyName(userName, name);
    lastAccess = loginTime = getTicks();
    return true;
}

// Timeouts apply only when the timer parameter is on and the timeout is nonzero. Ticks are divided
// by 100 to give seconds; example: a 10 minute timeout allows 600 s, and 60099 idle ticks still
// count as 600. An expired slot is cleared here, so the check itself ends the session.
bool SessionSlot::expired(int64_t now)
{
    if (!paramOn(pk::sessKeyTimer))
        return false;
    const long minutes = paramInt(pk::sessKeyTimeout);
    if (minutes == 0)
        return false;
    if ((now - lastAccess) / 100 > int64_t(minutes) * 60) {
        clear();
        return true;
    }
    return false;
}

SessionTable::SessionTable() : header(kSessionHeader)
{
    for (SessionSlot& s : slot)
        s.clear();
}

// Returns the slot index, kSessionExpired or kSessionUnknown. The key is copied into a bounded
// buffer, and a shorter key is refused before the lock is taken.
int sessFind(SessionTable& t, const char* key, bool refresh, SessionSlot* out)
{
    if (!key)
        return kSessionUnknown;
    char want[kSessionKeyLength + 1];
    std::snprintf(want, sizeof want, "%s", key);
    if (std::strlen(want) != size_t(kSessionKeyLength))
        return kSessionUnknown;
    std::lock_guard<std::mutex> lock(t.mutex);
    if (paramTable().resetPending()) {
        // A factory reset is how an owner shuts out a leaked password:
        // from that moment no session of the old settings opens a page.
        for (SessionSlot& s : t.slot)
            s.clear();
        return kSessionUnknown;
    }
    const int64_t now = getTicks();
    for (int i = 0; i < kSessionSlots; ++i) {
        SessionSlot& s = t.slot[i];
        if (!s.live() || std::strcmp(s.key, want) != 0)
            continue;
        if (s.expired(now))
            return kSessionExpired;
        // refresh moves the idle timer forward; out receives a copy of the slot taken under the
        // lock.
        if (refresh)
            s.lastAccess = now;
        if (out)
            *out = s;
        return i;
    }
    return kSessionUnknown;
}

// Rights 5 always take kSpecialSlot, replacing whatever it held. Other rights take the first empty
// or expired slot below kSpecialSlot, searching from slot 2 for rights 4; failing that, the least
// recently used slot whose rights do not exceed the new ones is replaced. Example: a rights-2
// login with every slot held by rights 4 gets -1.
int sessAlloc(SessionTable& t, int kind, const char* userName, int rights, SessionSlot* out)
{
    std::lock_guard<std::mutex> lock(t.mutex);
    int chosen = -1;
    if (rights == 5) {
        chosen = kSpecialSlot;
    } else {
        const int64_t now = getTicks();
        for (int i = rights == 4 ? 2 : 0; i < kSpecialSlot; ++i) {
            SessionSlot& s = t.slot[i];
            if (!s.live() || s.expired(now)) {
                chosen = i;
                break;
            }
        }
        if (chosen < 0) {
            for (int i = rights == 4 ? 2 : 0; i < kSpecialSlot; ++i) {
                const SessionSlot& s = t.slot[i];
                if (s.rights <= rights && (chosen < 0 || s.lastAccess < t.slot[chosen].lastAccess))
                    chosen = i;
            }
        }
    }
    if (chosen < 0)
        return -1;
    if (!t.slot[chosen].fill(kind, userName, rights))
        return -1;
    if (out)
        *out = t.slot[chosen];
    return chosen;
}

bool sessEnd(SessionTable& t, const char* key)
{
    if (!key || !soundKey(key))
        return false;
    std::lock_guard<std::mutex> lock(t.mutex);
    for (SessionSlot& s : t.slot) {
        if (s.live() && std::strcmp(s.key, key) == 0) {
            s.clear();
            return true;
        }
    }
    return false;
}

// Counts live slots below kSpecialSlot, rights 4 as admins and rights 2 as users; expired ones are
// cleared while counting. Either output may be null.
void sessCount(SessionTable& t, int* admins, int* users)
{
    int a = 0, u = 0;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        const int64_t now = getTicks();
        for (int i = 0; i < kSpecialSlot; ++i) {
            SessionSlot& s = t.slot[i];
            if (!s.live() || s.expired(now))
                continue;
            if (s.rights == 4)
                ++a;
            else if (s.rights == 2)
                ++u;
        }
    }
    if (admins)
        *admins = a;
    if (users)
        *users = u;
}

void sessReset(SessionTable& t)
{
    std::lock_guard<std::mutex> lock(t.mutex);
    for (SessionSlot& s : t.slot)
        s.clear();
}

// Returns 1 when the whole file was written, 0 otherwise. The slots are copied under the lock and
// the file is written outside it.
int sessSave(SessionTable& t, const char* path)
{
    if (paramTable().resetPending()) {
        // After a factory reset no session goes into the next run.
        ::unlink(path);
        return 0;
    }
    SessionSlot copy[kSessionSlots];
    int64_t now;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        now = getTicks();
        for (int i = 0; i < kSessionSlots; ++i) {
            copy[i] = t.slot[i];
            // Expired slots below kSpecialSlot are written as empty.
            if (i < kSpecialSlot && copy[i].live() && t.slot[i].expired(now))
                copy[i].clear();
        }
    }
    unsigned char buf[kSessionFileSize] = {};
    put32(buf, kSessionHeader);
    for (int i = 0; i < kSessionSlots; ++i) {
        SessionSlot& s = copy[i];
        // Each slot takes 48 bytes after an 8-byte start holding the header: key at 0, rights at
        // 20, last access at 24, login at 32, kind at 44.
        unsigned char* p = buf + 8 + 48 * i;
        int64_t last = s.lastAccess, login = s.loginTime;
        // Live slots below kSpecialSlot store their times as offsets from now, zero or negative: a
        // last access 1000 ticks ago is saved as -1000.
        if (i < kSpecialSlot && s.live()) {
            last -= now;
            login -= now;
        }
        std::memcpy(p, s.key, sizeof s.key);
        put32(p + 20, uint32_t(s.rights));
        put64(p + 24, uint64_t(last));
        put64(p + 32, uint64_t(login));
        put32(p + 44, uint32_t(s.kind));
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    // fchmod sets 0600 even on an existing file, whose mode O_CREAT leaves as it was.
    fchmod(fd, 0600);
    size_t off = 0;
    while (off < sizeof buf) {
        const ssize_t n = ::write(fd, buf + off, sizeof buf - off);
        if (n < 0 && errno == EINTR)
            continue;
        // A failed write removes the file so no partial file is loaded later.
        if (n <= 0) {
            ::close(fd);
            ::unlink(path);
            return 0;
        }
        off += size_t(n);
    }
    ::close(fd);
    return 1;
}

// Returns 1 when a file was taken over, 0 otherwise. With KickOff zero the file is not read at all
// and is treated like a missing one.
int sessLoad(SessionTable& t, const char* path)
{
    unsigned char buf[kSessionFileSize];
    size_t have = 0;
    int fd = KickOff == 0 ? -1 : ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (have < sizeof buf) {
            const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            have += size_t(n);
        }
        ::close(fd);
    }
    // A missing, short or foreign file is removed and only the slots below kSpecialSlot are
    // emptied, while a successful load replaces every slot and leaves kSpecialSlot empty.
    if (fd < 0 || have < sizeof buf || get32(buf) != kSessionHeader) {
        ::unlink(path);
        std::lock_guard<std::mutex> lock(t.mutex);
        for (int i = 0; i < kSpecialSlot; ++i)
            t.slot[i].clear();
        return 0;
    }
    SessionSlot fresh[kSessionSlots];
    for (int i = 0; i < kSessionSlots; ++i) {
        SessionSlot& s = fresh[i];
        s.clear();
        if (i == kSpecialSlot)
            continue;
        const unsigned char* p = buf + 8 + 48 * i;
        const int32_t kind = int32_t(get32(p + 44));
        const int32_t rights = int32_t(get32(p + 20));
        char key[20];
        std::memcpy(key, p, sizeof key);
        // A slot is restored only with kind 2 to 4, rights equal to kind and a sound key; anything
        // else stays empty.
        if (kind < 2 || kind > 4 || rights != kind || !soundKey(key))
            continue;
        std::memcpy(s.key, key, sizeof key);
        std::memset(s.key + kSessionKeyLength, 0, sizeof s.key - kSessionKeyLength);
        s.kind = kind;
        s.rights = rights;
        // Saved relative to the moment of saving: the ages go on from now,
        // whatever the clock reads after the restart.
        s.lastAccess = int64_t(get64(p + 24));
        s.loginTime = int64_t(get64(p + 32));
        // A time after the save, or an age no clock reaches (a century),
        // is not what the save wrote: the slot stays empty.
        if (s.lastAccess > 0 || s.loginTime > 0 || s.lastAccess < -kOldestAge || s.loginTime < -kOldestAge)
            s.clear();
    }
    // The names as the accounts are called now.
    for (SessionSlot& s : fresh) {
        if (!s.live())
            continue;
        // The name is not in the file; it is read from the account parameter of the kind, so a
        // renamed account shows its new name.
        const ParamKey<PCharP>* k = accountKey(s.kind);
        std::string name;
        if (Param* param = k ? paramTable().find(*k) : nullptr) {
            char text[kSessionNameMax + 1] = {};
            param->toString(text, sizeof text, true);
            name = text;
        }
        copyName(s.userName, name.c_str());
    }
    // The new slots are installed under the lock; adding now turns the saved offsets back into
    // ticks while keeping each age, so -1000 becomes now - 1000, and expired then clears any slot
    // already past its timeout.
    std::lock_guard<std::mutex> lock(t.mutex);
    const int64_t now = getTicks();
    for (int i = 0; i < kSessionSlots; ++i) {
        t.slot[i] = fresh[i];
        if (t.slot[i].live()) {
            t.slot[i].lastAccess += now;
            t.slot[i].loginTime += now;
            t.slot[i].expired(now);
        }
    }
    return 1;
}
