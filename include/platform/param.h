// Library: platform.
// Configuration values.
//
// Every configuration value is one object of a class rooted in Param: an
// integer, an on/off switch, a text, a choice from a fixed list of rows, a
// MAC address, or an IPv4, IPv4-or-IPv6 or IPv6 address. Each object guards
// its value with its own mutex; readers get copies, never pointers into the
// object, so a concurrent set cannot pull a text away from under them.
#pragma once
#include "hw_addr.h"
#include "ip_addr.h"
#include <pthread.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class PTable;

// Parameter flags.
enum : uint32_t {
    PF_RDONLY = 0x1,           // status value written by the program itself
    PF_NOSNMP = 0x2,           // not reachable by SNMP
    PF_SECRET = 0x4,           // shown as "****", change logged without value
    PF_NOTBUILT = 0x8,         // feature not built: hidden at start
    PF_XLATE = 0x10,           // display texts are translated
    PF_VOLATILE = 0x20,        // run-time value: not saved, not logged
    PF_HASHED = 0x40,          // stored in crypt form
    PF_EMPTYDEF = 0x80,        // the empty text restores the default
    PF_ADDR = 0x100,           // address with optional "/prefix"
    PF_FEATURES = 0xfff000,    // product feature bits
    PF_HIDDEN = 0x1000000,     // behaves as absent
    PF_PERPORT = 0x2000000,    // per-port family member
    PF_PERMODEL = 0x4000000,   // per-model family member
    PF_PERDEV = 0x8000000,     // per-USB-device-slot family member
    PF_LIVE = 0x10000000,      // a change takes effect at once
    PF_KEYTEXT = 0x20000000,   // list exchanged over SNMP as its key text
    PF_NETRESTART = 0x40000000, // a change needs a network restart
    PF_ACCESS = 0x80000000u     // decides who gets in and with which rights, or
                                // where secrets and the parameter file go:
                                // never written with a shared community
};

// Action bits of setFromString.
enum : int {
    PA_NETRESTART = 2,
    PA_REBOOT = 4,
    PA_LIVE = 128,
};

// The SNMP set contract as plain numbers, so that the store does not depend
// on the agent library (the agent checks them against its own macros).
namespace psnmp {
enum : int { kReserve1 = 0, kReserve2 = 1, kAction = 2, kCommit = 3, kFree = 4, kUndo = 5 };
enum : int { kNoSuchName = 2, kNoAccess = 6, kWrongType = 7, kWrongLength = 8, kWrongValue = 10 };
enum : int { kInteger = 2, kOctetStr = 4, kIpAddress = 0x40, kGauge32 = 0x42 };
}  // namespace psnmp

// Row of a list parameter: the stored key, the display text and a third
// column used by some lists. A row without a key heads a group of rows (its
// display text is the group's label): no text, row number or file selects
// it.
struct P3Row {
    const char* key;
    const char* text;
    const char* value;
};

// Integer range {min, max} (for texts: length range).
struct PRange {
    int32_t min;
    int32_t max;
};

class Param {
public:
    Param();
    Param(const char* name, int kind, const void* table, uint32_t flags);
    virtual ~Param();

    // Is the text acceptable for this parameter.
    virtual bool check(const char* text) = 0;
    // Display text into buf (always terminated); its length, 0 when it does
    // not fit or size is 0.
    virtual int toString(char* buf, size_t size, bool localized) = 0;
    // Scalars: toString(buf, size, true). Lists select row and column.
    virtual int getText(uint32_t selector, char* buf, size_t size);
    // Writes the stored form (the parameter file's value text).
    virtual int print(FILE* f) = 0;
    // Sets the value from text; length -1 = NUL-terminated.
    virtual bool set(const char* text, int length) = 0;
    virtual bool hasValue() = 0;
    // The SNMP form of the value copied into buf; false when not served or
    // when buf is too small.
    virtual bool getBySnmp(void* buf, size_t size, size_t* length) = 0;
    // One phase of an SNMP SET: 0 or an SNMP error status.
    virtual int setBySnmp(int mode, const void* value, int type, size_t length);
    // check then set; returns the action bits, 0 when refused.
    virtual int setFromString(const char* text, int length = -1);
    virtual int count();
    virtual bool isOn();
    virtual bool isOff();

    // The stored form as a string (what print writes). The classes here
    // build it directly; the default goes through print.
    virtual std::string stored();

    void lock();
    void unlock();

    bool isChanged() const { return changed.load(std::memory_order_relaxed) != 0; }
    void setChanged(bool on) { changed.store(on ? 1 : 0, std::memory_order_relaxed); }
    uint32_t getFlags() const { return flags.load(std::memory_order_relaxed); }
    void addFlags(uint32_t f) { flags.fetch_or(f, std::memory_order_relaxed); }
    void removeFlags(uint32_t f) { flags.fetch_and(~f, std::memory_order_relaxed); }
    bool hidden() const { return getFlags() & PF_HIDDEN; }
    // The action bits that a set of this parameter stands for.
    int actionBits() const;
    const PRange* range() const { return static_cast<const PRange*>(table); }

    pthread_mutex_t mtx;
    const char* name = nullptr;
    std::atomic<uint32_t> flags{0};
    const void* table = nullptr;
    int32_t kind = 0;
    std::atomic<uint8_t> changed{0};
    PTable* owner = nullptr;  // the table holding it, set by PTable

protected:
    // The COMMIT phase shared by every class.
    int snmpCommit();
};

class PInt : public Param {
public:
    PInt(const char* name, int32_t value, int kind, const PRange* range, uint32_t flags);

    bool check(const char* text) override;
    int toString(char* buf, size_t size, bool localized) override;
    int print(FILE* f) override;
    std::string stored() override;
    bool set(const char* text, int length) override;
    bool hasValue() override;
    bool getBySnmp(void* buf, size_t size, size_t* length) override;
    int setBySnmp(int mode, const void* value, int type, size_t length) override;
    bool isOn() override;
    bool isOff() override;

    int32_t value();
    // Stores the value; marks it changed when it differs. Whether it differed.
    bool setValue(int32_t v);
    // With a checked range refuses a value outside it; else setValue, true.
    bool setChecked(int32_t v);

    static const PRange kBoolRange;

protected:
    int32_t value_;
    int32_t saved_ = 0;
};

class PBool : public PInt {
public:
    PBool(const char* name, int value, uint32_t flags);

    bool check(const char* text) override;
    int toString(char* buf, size_t size, bool localized) override;
    int print(FILE* f) override;
    std::string stored() override;
    bool set(const char* text, int length) override;
    const char* yesNo();
};

class PCharP : public Param {
public:
    PCharP(const char* name, const char* dflt, int kind, const PRange* range, uint32_t flags);
    ~PCharP() override;

    bool check(const char* text) override;
    int toString(char* buf, size_t size, bool localized) override;
    int print(FILE* f) override;
    std::string stored() override;
    bool set(const char* text, int length) override;
    bool hasValue() override;
    bool getBySnmp(void* buf, size_t size, size_t* length) override;
    int setBySnmp(int mode, const void* value, int type, size_t length) override;

    // The current text (translated with PF_XLATE), copied out under the lock.
    std::string get();
    // Makes the default current again; whether the value was not the default.
    bool reset();
    bool isDefault();
    const char* defaultText() const { return dflt_; }

private:
    const char* dflt_;
    std::string value_;
    bool isDefault_ = true;
    std::string saved_;
    bool hasSaved_ = false;
    bool savedDefault_ = true;
};

class P3List : public Param {
public:
    static constexpr int32_t kNoRow = INT32_MIN;  // 0x80000000
    // getText selectors
    static constexpr uint32_t kDisplay = 0x10000;
    static constexpr uint32_t kValue = 0x20000;
    static constexpr uint32_t kCurrent = 0x80000000u;

    P3List(const char* name, const char* dflt, int rows, P3Row* table, uint32_t flags);

    bool check(const char* text) override;
    int toString(char* buf, size_t size, bool localized) override;
    int getText(uint32_t selector, char* buf, size_t size) override;
    int print(FILE* f) override;
    std::string stored() override;
    bool set(const char* text, int length) override;
    bool hasValue() override;
    bool getBySnmp(void* buf, size_t size, size_t* length) override;
    int setBySnmp(int mode, const void* value, int type, size_t length) override;
    int count() override;

    // Current key equals the text ignoring case.
    bool is(const char* text);
    // is() for each entry of a null-terminated list.
    bool isOneOf(const char* const* list);
    // First row whose key equals the text, else kNoRow (never a heading).
    int indexOf(const char* key) const;
    int current();
    std::string key();
    std::string currentText();
    std::string currentValue();
    P3Row* rows() const { return rows_; }

private:
    std::string column(int col);
    // Selects a row; marks changed when it differs.
    void select(int32_t row);

    P3Row* rows_;
    int32_t index_;
    int32_t saved_ = kNoRow;
};

class PHwAddr : public Param {
public:
    PHwAddr(const char* name, const uint8_t* dflt, int kind, const PRange* range, uint32_t flags);

    bool check(const char* text) override;
    int toString(char* buf, size_t size, bool localized) override;
    int print(FILE* f) override;
    std::string stored() override;
    bool set(const char* text, int length) override;
    bool hasValue() override;
    bool getBySnmp(void* buf, size_t size, size_t* length) override;
    int setBySnmp(int mode, const void* value, int type, size_t length) override;

    // Copies six bytes in, without a changed mark.
    void setBytes(const uint8_t* six);
    HwAddr value();

private:
    // Stores the address; marks it changed when it differs.
    void store(const HwAddr& a);

    HwAddr addr_;
    HwAddr saved_;
};

// An IPv4 address; the base of the IPv4-or-IPv6 and the IPv6 classes.
class PIp4Addr : public Param {
public:
    PIp4Addr(const char* name, const IpAddr& dflt, int kind, const PRange* range, uint32_t flags);

    bool check(const char* text) override;
    int toString(char* buf, size_t size, bool localized) override;
    int print(FILE* f) override;
    std::string stored() override;
    bool set(const char* text, int length) override;
    bool hasValue() override;
    bool getBySnmp(void* buf, size_t size, size_t* length) override;
    int setBySnmp(int mode, const void* value, int type, size_t length) override;

    // An IPv4 address in 169.254.0.0/16.
    bool isLinkLocal();
    // Copies the address in; marks it changed when it differs.
    void assign(const IpAddr& a);
    IpAddr value();

protected:
    // The text as this class's address; false when it does not parse.
    virtual bool parseText(const char* text, IpAddr* out);
    // The SET phases of the text-carrying subclasses.
    int snmpText(int mode, const void* value, int type, size_t length);
    int snmpCommitAddr();

    IpAddr addr_;
    IpAddr saved_;
};

// An IPv4 or IPv6 address.
class PIpAddr : public PIp4Addr {
public:
    PIpAddr(const char* name, const IpAddr& dflt, uint32_t flags);

    bool check(const char* text) override;
    int setBySnmp(int mode, const void* value, int type, size_t length) override;

protected:
    bool parseText(const char* text, IpAddr* out) override;
};

// An IPv6 address.
class PIp6Addr : public PIp4Addr {
public:
    PIp6Addr(const char* name, const char* dflt, int kind, const PRange* range, uint32_t flags);

    bool check(const char* text) override;
    int setBySnmp(int mode, const void* value, int type, size_t length) override;

protected:
    bool parseText(const char* text, IpAddr* out) override;
};
