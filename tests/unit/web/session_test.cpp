// The session table: keys, expiry, allocation, counting, concurrency, and
// the file that keeps it across a restart.
#include "pages_fixture.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace {

using pages::PagesTest;

class WebSession : public PagesTest {};

// The simulated board clock runs 100 ticks a second: 150 s is 15000 ticks, as checked after a
// load.
void advanceSeconds(int s)
{
    SimGpioBoard::get().advanceTicks(int64_t(s) * 100);
}

// A sound key is exactly 16 ASCII letters or digits; the unsigned char cast keeps isalnum defined
// for bytes above 127.
bool soundKey(const std::string& k)
{
    if (k.size() != 16)
        return false;
    for (char c : k)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

TEST_F(WebSession, KeysAreSixteenCharactersAllEquallyLikely)
{
    std::map<char, int> seen;
    const int keys = 4000;
    for (int i = 0; i < keys; ++i) {
        // 16 key characters and the closing NUL.
        char k[17];
        ASSERT_TRUE(sessionKey(k));
        ASSERT_TRUE(soundKey(k)) << k;
        for (char c : std::string(k))
            ++seen[c];
    }
    // 64000 characters over 62: about 1032 each. A modulo bias (256 % 62)
    // would give the first 8 characters about 1.2 times the rest.
    EXPECT_EQ(seen.size(), 62u);
    int lo = 1 << 30, hi = 0;
    for (const auto& kv : seen) {
        lo = std::min(lo, kv.second);
        hi = std::max(hi, kv.second);
    }
    EXPECT_GT(lo, 880);
    EXPECT_LT(hi, 1190);
}

struct ExpiryCase {
    const char* timer;
    const char* minutes;
    int idleSeconds;
    int found;  // slot >= 0 as 0, or -2
};

// At 10 minutes, 600 idle seconds still find the session and 601 do not; at 1 minute, 61 s expire
// it; with the timer off even 100000 s leave it alive.
const ExpiryCase kExpiry[] = {
    {"on", "10", 600, 0},
    {"on", "10", 601, -2},
    {"on", "1", 61, -2},
    {"off", "10", 100000, 0},
};

TEST_F(WebSession, ExpiresAfterTheTimeoutOnlyWithTheTimer)
{
    for (const ExpiryCase& c : kExpiry) {
        sessReset(sessKeys);
        ASSERT_TRUE(paramSet(pk::sessKeyTimer, c.timer));
        // paramSet may report failure when the stored text already matches, so the text itself is
        // accepted instead.
        ASSERT_TRUE(paramSet(pk::sessKeyTimeout, c.minutes) || paramText(pk::sessKeyTimeout) == c.minutes);
        // After a reset the first administrator login takes slot 2, the slot checked below.
        const std::string key = pages::login(4);
        advanceSeconds(c.idleSeconds);
        // The first lookup of an expired key reports -2; the second finds nothing and reports -1.
        const int slot = sessFind(sessKeys, key.c_str(), false);
        EXPECT_EQ(slot < 0 ? slot : 0, c.found) << c.minutes << " min, " << c.idleSeconds << " s";
        if (c.found == -2) {
            // The slot is free afterwards.
            EXPECT_EQ(sessFind(sessKeys, key.c_str(), false), -1);
            EXPECT_FALSE(sessKeys.slot[2].live());
        }
    }
}

TEST_F(WebSession, AdministratorsEvictTheLeastRecentlyUsedAndLeaveTwoSlotsForUsers)
{
    std::vector<std::string> keys;
    // Fourteen administrators fill slots 2 to 15, one second apart, so slot 2 starts as the
    // oldest.
    for (int i = 0; i < 14; ++i) {
        SessionSlot s;
        EXPECT_EQ(sessAlloc(sessKeys, 4, "Admin", 4, &s), 2 + i);
        keys.push_back(s.key);
        advanceSeconds(1);
    }
    // Slot 2 is used again: the least recently used is then slot 3.
    EXPECT_EQ(sessFind(sessKeys, keys[0].c_str(), true), 2);
    EXPECT_EQ(sessAlloc(sessKeys, 4, "Admin", 4), 3);
    EXPECT_EQ(sessFind(sessKeys, keys[1].c_str(), false), -1);  // its session ended
    advanceSeconds(1);
    // A second later slot 4 is the oldest left, since slot 3 was just reused and slot 2 refreshed.
    EXPECT_EQ(sessAlloc(sessKeys, 4, "Admin", 4), 4);
    // Slots 0 and 1 stay free for users throughout.
    EXPECT_EQ(sessAlloc(sessKeys, 2, "User", 2), 0);
    EXPECT_EQ(sessAlloc(sessKeys, 2, "User", 2), 1);
}

TEST_F(WebSession, ALoginNeverEndsASessionOfHigherRights)
{
    // Two USB managers at rights 3 take slots 0 and 1, then administrators fill 2 to 15.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(sessAlloc(sessKeys, 3, "USB Manager", 3), i);
    for (int i = 2; i < 16; ++i)
        EXPECT_EQ(sessAlloc(sessKeys, 4, "Admin", 4), i);
    // Every slot holds higher rights than a user's, so nothing can be evicted and the result is
    // -1.
    EXPECT_EQ(sessAlloc(sessKeys, 2, "User", 2), -1);
    // A USB manager may end the least recently used USB manager session.
    EXPECT_EQ(sessAlloc(sessKeys, 3, "USB Manager", 3), 0);
}

TEST_F(WebSession, TheSpecialSessionHasSlotSixteen)
{
    // Rights 4 with kind 5 go to the special slot, and a second such login reuses it.
    EXPECT_EQ(sessAlloc(sessKeys, 4, "God", 5), kSpecialSlot);
    EXPECT_EQ(sessAlloc(sessKeys, 4, "God", 5), kSpecialSlot);
    int admins = -1, users = -1;
    sessCount(sessKeys, &admins, &users);
    EXPECT_EQ(admins, 0);  // slot 16 is not counted
}

TEST_F(WebSession, CountsLiveUnexpiredAdministratorsAndUsers)
{
    // Three logins, then 601 s pass, then two more; only the later administrator and user are
    // still counted.
    pages::login(4);
    pages::login(4);
    pages::login(3, "USB Manager");
    advanceSeconds(601);
    pages::login(4);
    pages::login(2, "User");
    int admins = -1, users = -1;
    sessCount(sessKeys, &admins, &users);
    EXPECT_EQ(admins, 1);
    EXPECT_EQ(users, 1);
}

TEST_F(WebSession, ConcurrentLoginsFindsAndExpiriesKeepTheTableConsistent)
{
    // A 1-minute timeout, with 1000 ticks (10 s) added every 50 rounds, makes sessions expire
    // while the threads allocate and look up.
    ASSERT_TRUE(paramSet(pk::sessKeyTimeout, "1"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 300; ++i) {
                // Rights cycle over 2, 3 and 4 across threads and rounds.
                const int rights = 2 + (t + i) % 3;
                SessionSlot s;
                const int slot = sessAlloc(sessKeys, rights, "X", rights, &s);
                if (slot < 0)
                    continue;
                SessionSlot again;
                const int found = sessFind(sessKeys, s.key, true, &again);
                // Another thread may have evicted it; if found, it is ours.
                if (found >= 0 && (found != slot || again.rights != rights))
                    ++failures;
                if (i % 50 == 0)
                    SimGpioBoard::get().advanceTicks(1000);
                int a = 0, u = 0;
                sessCount(sessKeys, &a, &u);
                // 16 is the most sessions the counted slots can hold at once.
                if (a + u > 16)
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> keys;
    // After the join every live slot below the special one needs a sound key, equal rights and
    // kind, administrators only from slot 2 up, and no key twice.
    for (int i = 0; i < kSpecialSlot; ++i) {
        const SessionSlot& s = sessKeys.slot[i];
        if (!s.live())
            continue;
        EXPECT_TRUE(soundKey(s.key));
        EXPECT_EQ(s.rights, s.kind);
        if (s.rights == 4) {
            EXPECT_GE(i, 2);
        }
        EXPECT_TRUE(keys.insert(s.key).second) << "duplicate key";
    }
}

// ---- the file ----

class WebSessionFile : public PagesTest {
protected:
    std::string file() const { return sysPath("/var/sessions.raw"); }
    // Sets KickOff back to 1 after a test that clears it.
    void TearDown() override { KickOff = 1; }
};

TEST_F(WebSessionFile, SaveThenLoadKeepsKeysRightsNamesAndAges)
{
    const std::string admin = pages::login(4);
    advanceSeconds(100);
    const std::string user = pages::login(2, "User");
    advanceSeconds(50);
    // Save returns 1; the file must then be owner read-write only and of the fixed size.
    ASSERT_EQ(sessSave(sessKeys, file().c_str()), 1);
    struct stat st{};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, kSessionFileSize);

    sessReset(sessKeys);
    // Set before the load, so the restored user takes the account's current name.
    ASSERT_TRUE(paramSet(pk::any_name, "Gast"));
    ASSERT_EQ(sessLoad(sessKeys, file().c_str()), 1);
    SessionSlot a, u;
    ASSERT_EQ(sessFind(sessKeys, admin.c_str(), false, &a), 2);
    ASSERT_EQ(sessFind(sessKeys, user.c_str(), false, &u), 0);
    EXPECT_EQ(a.rights, 4);
    EXPECT_STREQ(u.userName, "Gast");  // the account's name now
    // The ages survive: 150 s and 50 s, relative to the load's clock.
    const int64_t now = getTicks();
    EXPECT_NEAR(double(now - a.lastAccess), 15000, 5);
    EXPECT_NEAR(double(now - u.loginTime), 5000, 5);
    // The administrator has 450 s left: at 451 it is gone.
    advanceSeconds(451);
    // 150 s idle plus 451 s passes the 600 s limit; the user, idle 501 s, is still found.
    EXPECT_EQ(sessFind(sessKeys, admin.c_str(), false), -2);
    EXPECT_GE(sessFind(sessKeys, user.c_str(), false), 0);
}

TEST_F(WebSessionFile, SavingLeavesTheLiveTicksAlone)
{
    pages::login(4);
    // Saving must not rewrite the in-memory lastAccess.
    const int64_t before = sessKeys.slot[2].lastAccess;
    ASSERT_EQ(sessSave(sessKeys, file().c_str()), 1);
    EXPECT_EQ(sessKeys.slot[2].lastAccess, before);
}

TEST_F(WebSessionFile, AColdStartDeletesTheFile)
{
    pages::login(4);
    ASSERT_EQ(sessSave(sessKeys, file().c_str()), 1);
    // With KickOff at 0 the load returns 0, removes the file and restores no session.
    KickOff = 0;
    EXPECT_EQ(sessLoad(sessKeys, file().c_str()), 0);
    EXPECT_NE(access(file().c_str(), F_OK), 0);
    EXPECT_FALSE(sessKeys.slot[2].live());
}

// A damaged file: bytes at an offset overwritten.
struct Damage {
    const char* name;
    int offset;  // -1: cut the file to `length`
    std::string bytes;
    int length;
    bool fileKept;  // whole file read (other slots restored) or deleted
};

// Four bytes, lowest first: le32(5) gives 05 00 00 00.
std::string le32(uint32_t v)
{
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// Low 32 bits first, then the high 32.
std::string le64(uint64_t v)
{
    return le32(uint32_t(v)) + le32(uint32_t(v >> 32));
}

// An 8-byte header then 48 bytes a slot: slot 3 starts at 152, slot 16 at 776. The offsets below
// put the key at +0, rights at +20, last access at +24, login at +32 and kind at +44.
const int kSlot3 = 8 + 48 * 3;
const int kSlot16 = 8 + 48 * 16;

// Cut, empty or wrong-header files are dropped whole and deleted; damage inside slot 3 drops only
// that slot, while slot 2 is restored and the file kept.
const Damage kDamage[] = {
    {"short", -1, "", 823, false},
    {"empty", -1, "", 0, false},
    {"wrong header", 0, le32(0x00010031), 0, false},
    {"rights 5 in slot 3", kSlot3 + 20, le32(5), 0, true},
    {"kind 7", kSlot3 + 44, le32(7), 0, true},
    {"rights differ from kind", kSlot3 + 20, le32(2), 0, true},
    {"a key with '/'", kSlot3 + 5, "/", 0, true},
    {"a key of 15", kSlot3 + 15, std::string(1, '\0'), 0, true},
    {"a key without its end", kSlot3 + 16, "x", 0, true},
    {"last access after the save", kSlot3 + 24, le64(1417), 0, true},
    {"login after the save", kSlot3 + 32, le64(1), 0, true},
    {"last access at the clock's end", kSlot3 + 24, le64(0x7fffffffffffff9cULL), 0, true},
    {"last access older than any clock", kSlot3 + 24, le64(0x8000000000000000ULL), 0, true},
    {"login older than any clock", kSlot3 + 32, le64(0x8000000000000005ULL), 0, true},
};

TEST_F(WebSessionFile, DamagedFilesGiveNoRights)
{
    for (const Damage& d : kDamage) {
        sessReset(sessKeys);
        pages::login(4);                       // slot 2, kept where the file is read
        const std::string victim = pages::login(4);  // slot 3, damaged
        ASSERT_EQ(sessSave(sessKeys, file().c_str()), 1);
        std::string raw = pages::readFile(file());
        if (d.offset < 0)
            raw.resize(size_t(d.length));
        else
            raw.replace(size_t(d.offset), d.bytes.size(), d.bytes);
        pages::writeFile(file(), raw);
        const std::string key2 = sessKeys.slot[2].key;
        sessReset(sessKeys);
        sessLoad(sessKeys, file().c_str());
        // Slot 3 and every later slot must stay empty whatever the damage.
        for (int i = 3; i < kSessionSlots; ++i)
            EXPECT_FALSE(sessKeys.slot[i].live()) << d.name << " slot " << i;
        EXPECT_EQ(sessKeys.slot[2].live(), d.fileKept) << d.name;
        EXPECT_EQ(access(file().c_str(), F_OK) == 0, d.fileKept) << d.name;
        (void)victim;
        (void)key2;
    }
}

TEST_F(WebSessionFile, ASavedSpecialSessionIsNeverRestored)
{
    pages::login(5, "God");
    ASSERT_EQ(sessSave(sessKeys, file().c_str()), 1);
    // Even a slot 16 written as sound is dropped.
    std::string raw = pages::readFile(file());
    // Rights and kind are both set to 4, an ordinary administrator's values.
    raw.replace(size_t(kSlot16 + 20), 4, le32(4));
    raw.replace(size_t(kSlot16 + 44), 4, le32(4));
    pages::writeFile(file(), raw);
    sessReset(sessKeys);
    ASSERT_EQ(sessLoad(sessKeys, file().c_str()), 1);
    EXPECT_FALSE(sessKeys.slot[kSpecialSlot].live());
}

}  // namespace
