// Library: platform.
// The parameter table: all configuration values sorted by key, with lookup,
// walks, commit of pending changes, and the parameter file.
//
// One mutex serialises commit, save and reset, and a save replaces the file
// as a whole (temporary file, fsync, rename), so concurrent writers and a
// power cut leave either the old or the new file.
#pragma once
#include "param.h"
#include "param_keys.h"
#include "param_refusal.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class ParamEffects;

// Commit result bits.
enum : int {
    PT_SAVE = 0x1,         // write the parameter file
    PT_NETRESTART = 0x2,   // post pmDoHUp to all tasks
    PT_REBOOT = 0x4,       // start the shutdown task for a reboot
    PT_STORED = 0x8,       // a saved value changed (neither hidden nor volatile)
    PT_SAVEFAILED = 0x10,  // commitAndSave: the parameter file could not be written
    PT_CHANGED = 0x80,     // something carried the changed mark
};

// What a read of parameter lines refused: each line of a known key whose
// value its parameter does not take, with the reason.
struct ParamReadReport {
    struct Refused {
        std::string key;
        ParamRefusal why;
    };
    std::vector<Refused> refused;
    // An upload applied nothing: it holds an IP-VLAN address or router that
    // does not parse (as the IP-VLAN page refuses such a form whole).
    bool refusedWhole = false;
    // What the login guard undid (a LoginGuard::Outcome; 0 nothing).
    int loginGuarded = 0;
};

class PTable {
public:
    // find: take the key as given, no index.
    static constexpr uint32_t kAsGiven = 0x80000000u;
    static constexpr size_t kMaxKey = 60;

    PTable();
    // Takes the objects (sorted here by key); a duplicate key aborts.
    explicit PTable(std::vector<Param*> items, ParamEffects* effects = nullptr);
    PTable(const PTable&) = delete;
    PTable& operator=(const PTable&) = delete;

    // Fills an empty table (the global one, from the definitions).
    void install(std::vector<Param*> items);
    // Hooks for side effects; null = the production ones.
    void setEffects(ParamEffects* effects);
    // The hooks in use (pages start a backup through them).
    ParamEffects& effects() { return fx(); }

    // A visible parameter by key, or key plus index ("%.*s%d").
    Param* find(const char* key, size_t keyLen, uint32_t index = kAsGiven);
    Param* find(const char* key);
    // Any parameter by exact key, hidden ones included (for references).
    Param* ref(const char* key);
    // By handle: ref and find without a key search when the table was built
    // from the definitions (createParams order), else by key. A family
    // member outside the family's range is null.
    Param* ref(const ScalarKey& key);
    Param* ref(const FamilyKey& key, int index);
    template <class T>
    T* ref(const ParamKey<T>& key)
    {
        return cast<T>(ref(static_cast<const ScalarKey&>(key)));
    }
    template <class T>
    T* ref(const ParamFamily<T>& key, int index)
    {
        return cast<T>(ref(static_cast<const FamilyKey&>(key), index));
    }
    template <class T>
    T* find(const ParamKey<T>& key)
    {
        return visibleOnly(ref(key));
    }
    template <class T>
    T* find(const ParamFamily<T>& key, int index)
    {
        return visibleOnly(ref(key, index));
    }
    // All parameters, hidden ones included.
    Param* const* items(int* count);
    int size() const { return int(items_.size()); }
    // Parameters whose flags have none of mask | PF_HIDDEN.
    int countVisible(uint32_t mask);
    Param* nthVisible(int n, uint32_t mask);
    // Largest index of a visible, SNMP-reachable family member; 0 for none.
    int maxIndex(const char* prefix, size_t prefixLen);
    int maxIndex(const FamilyKey& family) { return maxIndex(family.key, std::strlen(family.key)); }

    // Clears the changed marks, runs the side effects; PT_* bits.
    int commit();
    // The same without the "was changed" lines: the values just read from
    // the parameter file at start are nobody's change.
    int commitQuietly();
    // commit, then save "/etc/params.dat" when PT_SAVE is set; PT_SAVEFAILED
    // when that file could not be written (the changes apply but are not
    // stored yet).
    int commitAndSave();
    // Writes the parameter file (and the SD copy): 0, or -1. A failed write
    // of the file is logged (errors) and asked for again by the next commit.
    int save(const char* path = "/etc/params.dat");
    // Reads parameter lines: 1 when any line applied action bits. The
    // refused lines go to report (optional). An IP-VLAN address or router
    // that does not parse: an upload is refused whole (0, nothing applied,
    // report->refusedWhole); in a stored file its row is switched off, so
    // that it never comes up without its address (logged). The lines are
    // one batch for the login guard (login_guard.h); what it undid goes to
    // report->loginGuarded.
    int read(FILE* f, bool upload, ParamReadReport* report = nullptr);
    // For an address or router of IP-VLAN row (1..) that did not parse
    // (read, command mails): a row switched on since the last commit is
    // switched off again, logged; true then. A row that was on before keeps
    // its old address.
    bool keepIpVlanRowOff(int row);
    // Reads a parameter file, then applies the session-key switch rule;
    // both are one batch for the login guard.
    int load(const char* path = "/etc/params.dat");
    // Whether a load of this process found its file: without one the
    // process runs on the factory settings.
    bool fileLoaded() const { return fileLoaded_.load(); }
    // Reads an uploaded file from *fd, which it takes over (*fd = -1).
    int loadFd(int* fd, ParamReadReport* report = nullptr);
    // Removes the parameter file (factory defaults at the next start); no
    // save writes a file after it. 1 when the file was removed.
    int reset();
    // A reset happened in this process (any thread may ask).
    bool resetPending() const { return resetPending_.load(); }
    // Deletes every parameter object.
    void clear();

private:
    template <class T>
    T* cast(Param* p) const
    {
        return bySlot_.empty() ? dynamic_cast<T*>(p) : static_cast<T*>(p);
    }
    template <class T>
    static T* visibleOnly(T* p)
    {
        return p && !p->hidden() ? p : nullptr;
    }
    void indexSlots(const std::vector<Param*>& items);
    void resolveRefs();
    int commitLocked(bool logChanges = true);
    int readLines(FILE* f, bool upload, ParamReadReport* report);
    int saveLocked(const char* path);
    bool logging(unsigned bit);
    void sideEffects(Param* p);
    ParamEffects& fx();

    std::vector<Param*> items_;
    // The items in the order of their keys without regard to case (what
    // maxIndex searches: a family's members lie together).
    std::vector<Param*> byFoldedKey_;
    // The items by key (what a look-up by name asks).
    std::unordered_map<std::string_view, Param*> byKey_;
    // The items in definition order when they are the definitions' objects
    // (what handles index), else empty.
    std::vector<Param*> bySlot_;
    ParamEffects* effects_ = nullptr;
    std::mutex mtx_;
    std::atomic<bool> resetPending_{false};
    std::atomic<bool> fileLoaded_{false};
    // The last save of the parameter file failed: the next commit asks for
    // another (PT_SAVE) even without a new change.
    bool savePending_ = false;
    // A commit changed what the file holds while a backup recipient is
    // set: the next save of the parameter file mails a copy of it.
    bool mailBackupDue_ = false;
    struct RefSet {
        Param* relay_ctrl = nullptr;
        Param* relay_on = nullptr;
        Param* relay_eves = nullptr;
        Param* monitoring = nullptr;
        Param* moniflags = nullptr;
        Param* autoSync = nullptr;
        Param* sw_features = nullptr;
        Param* notibup_1 = nullptr;
        Param* notibup_2 = nullptr;
        Param* syslogng = nullptr;
        Param* syslogngdbg = nullptr;
        Param* syslogng_srv = nullptr;
        Param* sessKeys = nullptr;
        Param* any_name = nullptr;
        Param* wdav_bupauto = nullptr;
        Param* fan_on = nullptr;
        Param* disp_def = nullptr;
        Param* disp_pwr = nullptr;
        Param* disp_lnk = nullptr;
        Param* disp_sdc = nullptr;
    } refs_;
};

// The IP-VLAN row (1..) of an address or router key ("ipvlan_addr_3",
// "ipvlan_router_3"), else 0.
int ipVlanAddressRow(const char* key);

// IP filter text ("10.1.2.3", "10.*", "*"): address and mask words, and
// optionally " IpAddr:%s IpMask:%s" into text. True with four numbers or a
// wildcard form.
bool parseIpMask(const char* text, uint32_t* addr, uint32_t* mask, char* textBuf = nullptr,
                 size_t textSize = 0);
