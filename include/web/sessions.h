// Library: web.
//
// The login sessions of the web interface: 17 slots (0..15 for logins,
// 16 for the special session) behind one mutex, so that each operation
// (find with refresh, allocate, clear, count, save) sees and leaves the
// table consistent. Callers get copies of slots, never pointers into the
// table. Time is the tick clock (1/100 s, getTicks).
//
// The table survives a restart through the file "/var/sessions.raw" (824
// bytes, little-endian): the header word 0x00010030, a zero word, then per
// slot key[20], rights int32, lastAccess int64, loginTime int64, a pointer
// field (written 0, never read), kind int32. Saved ticks are relative to
// the moment of saving.
#pragma once
#include <cstdint>
#include <mutex>

constexpr int kSessionSlots = 17;
constexpr int kSpecialSlot = 16;
constexpr int kSessionKeyLength = 16;
constexpr uint32_t kSessionHeader = 0x00010030;
constexpr int kSessionFileSize = 8 + 48 * kSessionSlots;  // 824
constexpr int kSessionNameMax = 64;

struct SessionSlot {
    char key[20];      // 16 of [0-9A-Za-z] and NUL; "" when free
    int32_t rights;    // 2 user, 3 USB manager, 4 administrator, 5 special
    int64_t lastAccess;
    int64_t loginTime;
    char userName[kSessionNameMax + 1];  // the account name at login
    int32_t kind;      // -1 free, else the account (2, 3, 4)

    void clear();
    // A live session of the account now, with a new random key. False when
    // no random bytes could be had (the slot is then cleared).
    bool fill(int kind, const char* userName, int rights);
    // With the session timer on: idle beyond `sessKeyTimeout` minutes. An
    // expired slot is cleared.
    bool expired(int64_t now);
    bool live() const { return kind != -1; }
};

struct SessionTable {
    SessionTable();
    uint32_t header;
    SessionSlot slot[kSessionSlots];
    std::mutex mutex;
};

// The process's table.
extern SessionTable sessKeys;

// What sessFind returns when it finds no live session.
enum SessionMiss : int {
    kSessionUnknown = -1,  // no slot has the key
    kSessionExpired = -2,  // the slot had expired (it is free now)
};
// The first live slot whose key equals the 16 characters at key: its index
// and a copy in *out; else a SessionMiss. refresh: lastAccess := now.
// After a factory reset of the process's parameter table (any path: the
// page, the button, SNMP) every slot is cleared and no key is found.
int sessFind(SessionTable& t, const char* key, bool refresh, SessionSlot* out = nullptr);
// A new session: rights 5 takes slot 16; others the first free or expired
// slot from 2 (administrators) or 0 up to 15, else the least recently used
// slot of no higher rights. The slot index and a copy, or -1.
int sessAlloc(SessionTable& t, int kind, const char* userName, int rights, SessionSlot* out = nullptr);
// Clears the slot of a live session with this key; true when one ended.
bool sessEnd(SessionTable& t, const char* key);
// Live, unexpired sessions among 0..15 with rights 4 and with rights 2.
void sessCount(SessionTable& t, int* admins, int* users);
// Writes the table to path (mode 0600): 1, or 0 when it cannot be written.
// After a factory reset it removes the file instead (0): no session of the
// old settings survives the restart.
int sessSave(SessionTable& t, const char* path);
// Restores the table from path unless the start was cold (KickOff 0) or the
// file is unusable (then it is deleted and slots 0..15 cleared). Keeps only
// sound slots; slot 16 is always cleared. 1 restored, 0 not.
int sessLoad(SessionTable& t, const char* path);
// Frees every slot (tests).
void sessReset(SessionTable& t);

// One key of 16 characters from [0-9A-Za-z], each equally likely, from the
// kernel's random source; false when it could not be had.
bool sessionKey(char out[kSessionKeyLength + 1]);
