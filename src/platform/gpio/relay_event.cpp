// Relay control by events: the code tables, the switching and the record of
// the codes seen.
#include "relay_event.h"
#include "gpio.h"
#include "param.h"
#include "paramdefs.h"
#include "product_features.h"
#include "ptable.h"
#include "ticks.h"
#include "wallclock.h"

#include <deque>
#include <mutex>

// Marks a message id for the catalogue without translating it.
#define N_(text) text

// The texts stay message ids: the relay page translates them when it shows
// them.
RelayMsg relayMsgs[kRelayMsgRows + 1] = {
    {RELAY_RESTART, {0}, N_("Restart")},
    {RELAY_NET_DOWN, {0}, N_("Network connection interrupted")},
    {RELAY_NET_UP, {0}, N_("Network connection established")},
    {RELAY_PWR1_UP, {0}, N_("Power supply 1 established")},
    {RELAY_PWR2_UP, {0}, N_("Power supply 2 established")},
    {RELAY_PWR1_DOWN, {0}, N_("Power supply 1 interrupted")},
    {RELAY_PWR2_DOWN, {0}, N_("Power supply 2 interrupted")},
    {RELAY_SD_IN, {0}, N_("SD card connected")},
    {RELAY_SD_OUT, {0}, N_("SD card disconnected")},
    {RELAY_SD_ERR, {0}, N_("SD card cannot be used")},
    {RELAY_USB1_IN, {0}, N_("USB device connected (port 1)")},
    {RELAY_USB1_OUT, {0}, N_("USB device disconnected (port 1)")},
    {RELAY_USB1_ACT, {0}, N_("USB device activated (port 1)")},
    {RELAY_USB1_DEACT, {0}, N_("USB device deactivated (port 1)")},
    {RELAY_USBN_IN, {0}, N_("USB device connected (port 2)")},
    {RELAY_USBN_OUT, {0}, N_("USB device disconnected (port 2)")},
    {RELAY_USBN_ACT, {0}, N_("USB device activated (port 2)")},
    {RELAY_USBN_DEACT, {0}, N_("USB device deactivated (port 2)")},
    {0, {0}, nullptr},
};

namespace {

// A condition: the list parameter `key` holds one of the values (null ends
// the list; at most two).
struct Condition {
    const ParamKey<P3List>* key;
    // Three slots, so a null always ends a two-value list.
    const char* values[3];
};

// Mode "stat": the state followers. The opposite code's bit is cleared.
struct StatRow {
    uint32_t code;
    Condition on;
    Condition off;
    // Clearing the opposite code's bit lets that event switch the relay again.
    uint32_t opposite;
};
// Each code occurs once, so a lookup finds at most one row.
const StatRow kStatRows[] = {
    {RELAY_NET_DOWN, {&pk::relay_stat_net, {"netoff"}}, {&pk::relay_stat_net, {"neton"}}, RELAY_NET_UP},
    {RELAY_NET_UP, {&pk::relay_stat_net, {"neton"}}, {&pk::relay_stat_net, {"netoff"}}, RELAY_NET_DOWN},
    {RELAY_USB1_IN, {&pk::relay_stat_ucon, {"any", "1"}}, {&pk::relay_stat_udis, {"any", "1"}}, RELAY_USB1_OUT},
    {RELAY_USB1_OUT, {&pk::relay_stat_udis, {"any", "1"}}, {&pk::relay_stat_ucon, {"any", "1"}}, RELAY_USB1_IN},
    {RELAY_USB1_ACT, {&pk::relay_stat_uact, {"any", "1"}}, {&pk::relay_stat_udea, {"any", "1"}}, RELAY_USB1_DEACT},
    {RELAY_USB1_DEACT, {&pk::relay_stat_udea, {"any", "1"}}, {&pk::relay_stat_uact, {"any", "1"}}, RELAY_USB1_ACT},
    {RELAY_USBN_IN, {&pk::relay_stat_ucon, {"any", "2"}}, {&pk::relay_stat_udis, {"any", "2"}}, RELAY_USBN_OUT},
    {RELAY_USBN_OUT, {&pk::relay_stat_udis, {"any", "2"}}, {&pk::relay_stat_ucon, {"any", "2"}}, RELAY_USBN_IN},
    {RELAY_USBN_ACT, {&pk::relay_stat_uact, {"any", "2"}}, {&pk::relay_stat_udea, {"any", "2"}}, RELAY_USBN_DEACT},
    {RELAY_USBN_DEACT, {&pk::relay_stat_udea, {"any", "2"}}, {&pk::relay_stat_uact, {"any", "2"}}, RELAY_USBN_ACT},
};

// Mode "eve": the triggers; events only switch the relay on.
struct EveRow {
    uint32_t code;
    Condition on;
};
// Rows only ever set bits in relay_eves, so each code switches the relay at most once while its
// bit stays set.
const EveRow kEveRows[] = {
    {RELAY_RESTART, {&pk::relay_eve_start, {"warm"}}},
    {RELAY_NET_DOWN, {&pk::relay_eve_net, {"netoff"}}},
    {RELAY_NET_UP, {&pk::relay_eve_net, {"neton"}}},
    {RELAY_PWR1_UP, {&pk::relay_eve_1pwr, {"pwron"}}},
    {RELAY_PWR2_UP, {&pk::relay_eve_2pwr, {"pwron"}}},
    {RELAY_PWR1_DOWN, {&pk::relay_eve_1pwr, {"pwroff"}}},
    {RELAY_PWR2_DOWN, {&pk::relay_eve_2pwr, {"pwroff"}}},
    {RELAY_SD_IN, {&pk::relay_eve_sd, {"sdin"}}},
    {RELAY_SD_OUT, {&pk::relay_eve_sd, {"sdout"}}},
    {RELAY_SD_ERR, {&pk::relay_eve_sd, {"sderr"}}},
    {RELAY_USB1_IN, {&pk::relay_eve_ucon, {"any", "1"}}},
    {RELAY_USB1_OUT, {&pk::relay_eve_udis, {"any", "1"}}},
    {RELAY_USB1_ACT, {&pk::relay_eve_uact, {"any", "1"}}},
    {RELAY_USB1_DEACT, {&pk::relay_eve_udea, {"any", "1"}}},
    {RELAY_USBN_IN, {&pk::relay_eve_ucon, {"any", "2"}}},
    {RELAY_USBN_OUT, {&pk::relay_eve_udis, {"any", "2"}}},
    {RELAY_USBN_ACT, {&pk::relay_eve_uact, {"any", "2"}}},
    {RELAY_USBN_DEACT, {&pk::relay_eve_udea, {"any", "2"}}},
};

// Calls kept in g_calls; the oldest ones are dropped first.
constexpr size_t kCallRecordMax = 256;

// Serialises the steps from reading the state to stamping the row; also
// guards the call record.
std::mutex g_relayLock;
std::deque<uint32_t> g_calls;

// Null when the table has no such parameter.
P3List* list(const ParamKey<P3List>& key)
{
    return paramTable().ref(key);
}

// A missing parameter never holds.
bool holds(const Condition& c)
{
    P3List* p = list(*c.key);
    return p && p->isOneOf(c.values);
}

// Event control needs the relay feature bit and relay_ctrl set to anything but "fix"; relayEvent
// relies on this to find relay_ctrl non-null.
bool underEventControl()
{
    if (!(swFeatures() & FEAT_RELAY))
        return false;
    P3List* mode = list(pk::relay_ctrl);
    return mode && !mode->is("fix");
}

// Seconds since the epoch once the clock is set, else since start.
uint32_t stampNow()
{
    struct tm tm {};
    // A local year after 2015 is taken as a set clock; otherwise ticks divided by 100 are used.
    if (wallLocalNow(&tm) && tm.tm_year + 1900 > 2015)
        return uint32_t(wallNow());
    return uint32_t(getTicks() / 100);
}

void stamp(uint32_t code)
{
    // Every row carrying the code gets the stamp.
    for (RelayMsg* m = relayMsgs; m->code; ++m)
        if (m->code == code)
            m->time.store(stampNow(), std::memory_order_relaxed);
}

}  // namespace

// Returns the relay_eves bits after the call, or 0 without event control or without that
// parameter.
uint32_t relayEvent(uint32_t code)
{
    std::lock_guard<std::mutex> lk(g_relayLock);
    // Each call is recorded first, even when event control is off.
    g_calls.push_back(code);
    if (g_calls.size() > kCallRecordMax)
        g_calls.pop_front();

    if (!underEventControl())
        return 0;
    PInt* eves = paramTable().ref(pk::relay_eves);
    if (!eves)
        return 0;
    // relay_eves holds one bit per code, so the codes act as bit masks.
    uint32_t state = uint32_t(eves->value());

    bool on = false;
    bool off = false;
    // Stat trace with relay_stat_net set to "netoff": NET_DOWN clears NET_UP's bit, finds on true,
    // sets its own bit and turns the relay on; a repeated NET_DOWN finds its bit set and does
    // nothing; NET_UP then clears NET_DOWN's bit, finds off true and turns the relay off.
    if (list(pk::relay_ctrl)->is("stat")) {
        const StatRow* row = nullptr;
        for (const StatRow& r : kStatRows)
            if (r.code == code)
                row = &r;
        // A code without a row returns the state unchanged.
        if (!row)
            return state;
        state &= ~row->opposite;
        on = holds(row->on);
        off = holds(row->off);
    } else {
        const EveRow* row = nullptr;
        for (const EveRow& r : kEveRows)
            if (r.code == code)
                row = &r;
        if (!row)
            return state;
        on = holds(row->on);
    }
    // When neither condition holds, or the code's bit is already set, the relay and the stored
    // state are left alone.
    if (!on && !off)
        return state;
    if (state & code)
        return state;
    state |= code;
    // on is false only when the off condition alone holds, which switches the relay off.
    gpio.setRelay(on);
    eves->setChecked(int32_t(state));
    stamp(code);
    return state;
}

std::vector<uint32_t> relayEventCalls()
{
    std::lock_guard<std::mutex> lk(g_relayLock);
    // A copy taken under the lock, oldest first.
    return std::vector<uint32_t>(g_calls.begin(), g_calls.end());
}

void relayEventCallsReset()
{
    std::lock_guard<std::mutex> lk(g_relayLock);
    // Only the call record is cleared; relay_eves keeps its bits.
    g_calls.clear();
}
