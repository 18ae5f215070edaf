// SNMP traps: the start traps, one trap per pending ring slot, and the
// variables they carry.
#include "notify_task.h"
#include "build_settings.h"
#include "param_access.h"
#include "process_state.h"
#include "product_features.h"
#include "ticks.h"

#include <arpa/inet.h>

#include <cstdio>

namespace {

// Both switched on together by trapsys in allowedTraps.
constexpr uint32_t kNetLinkPower = 0x8200000;   // evNetLink, evPowerSupply
// Events in this mask get no text1 to text3 varbinds in trapVarbinds.
constexpr uint32_t kNoSlotTexts = 0xfe00000;    // power supply, SD card, network link
// The library lock is had within 100 ticks, or the pass ends.
constexpr int kLibraryWaitMs = 1000;

// Maps an event value to the trap number and fixed text sent for it.
struct TrapEvent {
    uint32_t event;
    int number;
    const char* text;  // with the user (text 4) for "%s"
};
const TrapEvent kTrapEvents[] = {
    {evDevConnected, 5, "device connected: %s"},
    {evDevDisconnected, 6, "device disconnected: %s"},
    {evDevAttached, 3, "device attached"},
    {evDevDetached, 4, "device detached"},
    {evUsbPowerLimit, 19, "USB power consumption is over limit"},
    {evPowerSupply, 11, "power supply event"},
    {evSdIn, 12, " SDCard is plugged in"},
    {evSdOut, 13, " SDCard is plugged out"},
    {evSdMissing, 14, " SDCard is missing"},
    {evSdUnusable, 15, " SDCard is unusable"},
    {evSdWriteProtected, 16, " SDCard is write protected"},
    {evNetLink, 17, "network link event"},
    {evOverheat, 18, "Device warning overheating"},
};
// Returned for any event not in the table, giving trap number 1; its event field is never
// compared.
const TrapEvent kUnknownEvent = {0, 1, "device unknown event"};

// Exact match on the whole value, in table order: an event with two bits set finds no row and gets
// the unknown entry.
const TrapEvent& trapEvent(uint32_t event)
{
    for (const TrapEvent& t : kTrapEvents)
        if (t.event == event)
            return t;
    return kUnknownEvent;
}

const std::vector<uint32_t> kSysUpTime = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const std::vector<uint32_t> kSnmpTrapOid = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const std::vector<uint32_t> kSnmpTrapAddress = {1, 3, 6, 1, 6, 3, 18, 1, 3, 0};
const std::vector<uint32_t> kSysLocation = {1, 3, 6, 1, 2, 1, 1, 6, 0};
const std::vector<uint32_t> kColdStart = {1, 3, 6, 1, 6, 3, 1, 1, 5, 1};
const std::vector<uint32_t> kWarmStart = {1, 3, 6, 1, 6, 3, 1, 1, 5, 2};

// Takes oid by value so the caller's vector is untouched; e.g. the base with sub 3 gives the base
// followed by 3.
std::vector<uint32_t> child(std::vector<uint32_t> oid, uint32_t sub)
{
    oid.push_back(sub);
    return oid;
}

TrapVar integer(std::vector<uint32_t> name, int64_t n)
{
    TrapVar v;
    v.name = std::move(name);
    v.type = TrapVar::Integer;
    v.number = n;
    return v;
}

TrapVar octets(std::vector<uint32_t> name, std::string text)
{
    TrapVar v;
    v.name = std::move(name);
    v.type = TrapVar::OctetString;
    v.text = std::move(text);
    return v;
}

// The versions of the two targets.
struct Versions {
    bool v1 = false;
    bool v3 = false;
};
// Reads the version setting of targets 1 and 2; a flag is set when either target uses that
// version, and any other text sets neither.
Versions targetVersions()
{
    Versions v;
    for (int i = 1; i <= 2; ++i) {
        const std::string s = paramText(pk::trapversion_, i);
        v.v1 |= s == "v1";
        v.v3 |= s == "v3";
    }
    return v;
}

// Overheat and USB power-limit traps are always allowed; the rest follow their switches, the
// SD-card group also the SD-card feature.
uint32_t allowedTraps()
{
    uint32_t allowed = evOverheat | evUsbPowerLimit;
    if (paramOn(pk::trapusb))
        allowed |= evUsbDeviceEvents;
    if (paramOn(pk::trapsys))
        allowed |= kNetLinkPower;
    if ((swFeatures() & FEAT_SDCARD) && paramOn(pk::trap_sdcard))
        allowed |= evSdCardEvents;
    return allowed;
}

// The SNMPv3 header of notification id.
TrapVarList v3TrapHeader(const std::vector<uint32_t>& id)
{
    TrapVarList l;
    TrapVar up;
    up.name = kSysUpTime;
    up.type = TrapVar::TimeTicks;
    up.number = int64_t(uint64_t(getTicks()) & 0xffffffffu);
    l.push_back(up);
    TrapVar oid;
    oid.name = kSnmpTrapOid;
    oid.type = TrapVar::ObjectId;
    oid.oid = id;
    l.push_back(oid);
    TrapVar addr;
    addr.name = kSnmpTrapAddress;
    addr.type = TrapVar::IpAddress;
    in_addr a{};
    if (inet_pton(AF_INET, paramText(pk::ip_addr).c_str(), &a) == 1)
        addr.number = ntohl(a.s_addr);
    l.push_back(addr);
    const std::string location = paramText(pk::sys_descr);
    if (!location.empty())
        l.push_back(octets(kSysLocation, location));
    return l;
}

}  // namespace

TrapSender::~TrapSender() = default;
// The do-nothing sender never grants the library, so passes through it return false and leave
// traps pending.
bool TrapSender::acquire(int) { return false; }
void TrapSender::release() {}
void TrapSender::easyTrap(int, int) {}
void TrapSender::v1Trap(int, int, const TrapVarList&) {}
void TrapSender::v3Trap(const TrapVarList&) {}
void TrapSender::count(int) {}

// One shared do-nothing sender, living for the whole program.
TrapSender* noTrapSender()
{
    static TrapSender none;
    return &none;
}

// Enterprise base ending in 2 and 51; trapVarbinds hangs its variables 1 to 8 below it.
std::vector<uint32_t> Notify::trapBase()
{
    return {1, 3, 6, 1, 4, 1, uint32_t(APPLIANCE_SNMP_ENTERPRISE), 2, 51};
}

int Notify::trapNumber(uint32_t event)
{
    return trapEvent(event).number;
}

// Only the connect and disconnect texts hold %s, filled with text4; the buffer cuts the result to
// 126 bytes.
std::string Notify::trapText(const NotiEvent& e)
{
    const TrapEvent& t = trapEvent(e.event);
    if (e.event != evDevConnected && e.event != evDevDisconnected)
        return t.text;
    char text[127];
    std::snprintf(text, sizeof text, t.text, e.text4);
    return text;
}

// v1 carries the trap number as variable 1, v3 the standard header with base.1 as notification id
// instead; both then add the value as 2, the text as 3, and the slot texts as 4, 6 and 8 unless
// the event is in kNoSlotTexts.
TrapVarList Notify::trapVarbinds(const NotiEvent& e, bool v3)
{
    const std::vector<uint32_t> base = trapBase();
    TrapVarList l;
    if (v3)
        l = v3TrapHeader(child(base, 1));
    else
        l.push_back(integer(child(base, 1), trapNumber(e.event)));
    l.push_back(integer(child(base, 2), e.value));
    l.push_back(octets(child(base, 3), trapText(e)));
    if (!(e.event & kNoSlotTexts)) {
        l.push_back(octets(child(base, 4), e.text1));
        l.push_back(octets(child(base, 6), e.text2));
        l.push_back(octets(child(base, 8), e.text3));
    }
    return l;
}

// Without trap targets every pending bit is cleared under the ring lock so nothing piles up, and
// false is returned.
bool Notify::sendTraps(uint32_t events, int)
{
    if (!trapsConfigured) {
        if (NotiRing::lock()) {
            NotiRing::clearTrapPending(NotiRing::trapPending());
            NotiRing::unlock();
        }
        return false;
    }
    // A restart sends the start trap and returns without a ring pass, whatever other bits events
    // holds; with trapsys off it reports success without sending.
    if (events & evRestart) {
        if (!paramOn(pk::trapsys))
            return true;
        TrapSender& out = *trapSender;
        if (!out.acquire(kLibraryWaitMs))
            return false;
        const Versions v = targetVersions();
        // KickOff above 0 makes it a warm start, otherwise cold.
        const bool warm = KickOff > 0;
        // Each call reaches only the targets of its version, so with one
        // target of each both get the start once, in their own form; it
        // counts as one event reported.
        if (v.v1)
            out.easyTrap(warm ? 1 : 0, int(paramInt(pk::life)));
        if (v.v3)
            out.v3Trap(v3TrapHeader(warm ? kWarmStart : kColdStart));
        out.count(v.v1 || v.v3 ? 1 : 0);
        out.release();
        return true;
    }
    // A signal served while this thread waits for the ring lock inside a
    // pass must not enter the library again: the running pass looks at the
    // ring once more instead.
    if (inTrapPass_) {
        trapAgain_ = true;
        return true;
    }
    inTrapPass_ = true;
    bool ok;
    // Repeats the pass while a nested signal asked for another; a failed pass ends the loop and
    // leaves the rest pending.
    do {
        trapAgain_ = false;
        ok = trapPass();
    } while (ok && trapAgain_);
    inTrapPass_ = false;
    // The due mark goes to signalsHandled only after every pass, so it is not acknowledged while a
    // pass is still running.
    if (markDue_) {
        markDue_ = false;
        NotiRing::signalsHandled(dueMark_);
    }
    return ok;
}

// Holds the library for the whole pass but the ring lock per slot, so the ring is free between
// slots. A pending slot is sent when its event is allowed and its bit taken even if no target
// version matches; pending slots not allowed stay pending.
bool Notify::trapPass()
{
    TrapSender& out = *trapSender;
    if (!out.acquire(kLibraryWaitMs))
        return false;
    const Versions v = targetVersions();
    const uint32_t allowed = allowedTraps();
    const std::vector<uint32_t> base = trapBase();
    int counted = 0;
    bool ok = true;
    for (int i = 0; i < NotiRing::kRingSlots; ++i) {
        // A lock failure stops the pass without counting, so sendTraps reports failure and the
        // untaken slots stay pending.
        if (!NotiRing::lock()) {
            ok = false;
            break;
        }
        const NotiEvent& e = NotiRing::slot(i);
        // Bit i of the pending mask belongs to slot i; e.g. pending 0x5 with both events allowed
        // sends slots 0 and 2.
        if ((NotiRing::trapPending() & (1u << i)) && (e.event & allowed)) {
            if (v.v1)
                out.v1Trap(6, 51, trapVarbinds(e, false));
            if (v.v3)
                out.v3Trap(trapVarbinds(e, true));
            NotiRing::takeTrapPending(i);
            ++counted;
        }
        NotiRing::unlock();
    }
    // Reported only for a pass that ran to its end.
    if (ok)
        out.count(counted);
    out.release();
    return ok;
}
