/*
 * Turns the table's pending changes into a set of result bits and applies each changed parameter's
 * effects on the device. commit, commitQuietly and commitAndSave each take mtx_ and then call
 * commitLocked, so the changed marks are read and cleared under one lock. commitLocked first
 * decides whether a mailed backup is due, then walks every changed item, logs it and adds save and
 * restart bits, and calls sideEffects for each stored one. savePending_ and mailBackupDue_ are
 * shared with saveLocked, which clears them once the file is written.
 */
#include "notify.h"
#include "param_effects.h"
#include "paths.h"
#include "ptable.h"
#include "strutil.h"
#include <unistd.h>
#include <cstdlib>
#include <cstring>

namespace {
// A missing reference counts as off, so callers need no null check.
bool on(Param* p)
{
    return p && p->isOn();
}

long intOf(Param* p)
{
    // A null parameter gives 0, and strtol reads only the leading digits: "12abc" gives 12 and
    // "abc" gives 0.
    return p ? std::strtol(p->stored().c_str(), nullptr, 10) : 0;
}

// The bit of a feature in the parameters' feature field.
constexpr uint32_t kPortPowerFeature = 0x8000;
}  // namespace

bool PTable::logging(unsigned bit)
{
    // True only when monitoring is on and moniflags has the bit. For example, moniflags "5" gives
    // true for bit 4 and false for bit 2.
    return on(refs_.monitoring) && (intOf(refs_.moniflags) & bit);
}

int PTable::commit()
{
    std::lock_guard<std::mutex> l(mtx_);
    return commitLocked();
}

int PTable::commitQuietly()
{
    std::lock_guard<std::mutex> l(mtx_);
    return commitLocked(false);
}

int PTable::commitAndSave()
{
    std::lock_guard<std::mutex> l(mtx_);
    // A save is tried only when the commit returned PT_SAVE, which means a new stored change or an
    // earlier failed save.
    int bits = commitLocked();
    // A failed SD copy leaves the file itself stored; only the file counts.
    if ((bits & PT_SAVE) && saveLocked("/etc/params.dat") < 0 && savePending_)
        bits |= PT_SAVEFAILED;
    return bits;
}

int PTable::commitLocked(bool logChanges)
{
    ParamEffects& e = fx();
    // This check runs before the loop below because that loop clears the changed marks it reads.
    // Hidden and volatile parameters never make a backup due.
    if (e.notifyTaskExists() && (on(refs_.notibup_1) || on(refs_.notibup_2))) {
        bool savable = false;
        for (Param* p : items_)
            if (p->isChanged() && !(p->getFlags() & (PF_HIDDEN | PF_VOLATILE))) {
                savable = true;
                break;
            }
        // The mailed copy is taken once the file holds this change (saveLocked).
        if (savable)
            mailBackupDue_ = true;
    }

    // Starting from PT_SAVE when an earlier save failed makes a commit with no new change still
    // ask for the save again.
    int bits = savePending_ ? PT_SAVE : 0;
    for (Param* p : items_) {
        if (!p->isChanged())
            continue;
        // Every changed mark is cleared, hidden and volatile ones included. Those report
        // PT_CHANGED but never ask for a save, a restart or side effects.
        p->setChanged(false);
        bits |= PT_CHANGED;
        uint32_t f = p->getFlags();
        if (f & (PF_HIDDEN | PF_VOLATILE))
            continue;
        if (logChanges && logging(4)) {
            char line[256];
            // A secret parameter's value is never written to the log; only its name is.
            if (f & PF_SECRET) {
                snprintf(line, sizeof line, "Parameter: hidden parameter %s was changed.", p->name);
                e.log(4, 283, line);
            } else {
                char value[129];
                int n = p->toString(value, sizeof value, true);
                snprintf(line, sizeof line, "Parameter: %s was changed:\"%.*s\".", p->name, n, value);
                e.log(4, 286, line);
            }
        }
        // PF_NETRESTART takes precedence over the reboot bit. A PF_LIVE parameter without it needs
        // neither.
        bits |= PT_SAVE | PT_STORED;
        if (f & PF_NETRESTART)
            bits |= PT_NETRESTART;
        else if (!(f & PF_LIVE))
            bits |= PT_REBOOT;
        sideEffects(p);
    }
    return bits;
}

void PTable::sideEffects(Param* p)
{
    ParamEffects& e = fx();
    const RefSet& r = refs_;
    const char* key = p->name;
    uint32_t f = p->getFlags();

    // For "dsv_ppwr_3", n is 3 and the port index is 2. A number outside 1 to usbPortsPhy() is
    // ignored. Only "on" switches the port on, and the value "fail" leaves the port LED as it is.
    if ((f & kPortPowerFeature) && startsWith(key, "dsv_ppwr_")) {
        int n = atoi(key + 9);
        if (n >= 1 && n <= e.usbPortsPhy()) {
            std::string v = p->stored();
            e.switchPort(n - 1, v == "on");
            if (v != "fail")
                e.setPortLed(n - 1, 0, 0);
        }
    }

    if (r.relay_ctrl) {
        std::string mode = r.relay_ctrl->stored();
        // Changing the mode itself turns the relay on only in "fix" mode with relay_on on, and
        // resets relay_eves to "0".
        if (p == r.relay_ctrl) {
            e.setRelay(mode == "fix" && on(r.relay_on));
            if (r.relay_eves)
                r.relay_eves->set("0", -1);
        } else if (mode == "fix") {
            if (p == r.relay_on)
                e.setRelay(on(r.relay_on));
        } else if (mode == "stat") {
            if (startsWith(key, "relay_stat_"))
                e.setRelay(false);
        } else if (startsWith(key, "relay_eve_")) {
            e.setRelay(false);
        }
    }

    if (p == r.fan_on)
        e.fanControl(p->isOn());

    if (e.hasDisplay()) {
        if (p == r.disp_def) {
            std::string t = p->stored();
            e.displayShow(t.substr(0, 2).c_str(), 0);
        } else if (p == r.disp_pwr) {
            if (!p->isOn()) {
                e.displayShow("E1", 8);
            } else if (int dots = e.displayDotFlags()) {
                e.displayShow("E1", dots | 0x24);
            }
        } else if (p == r.disp_lnk) {
            if (!p->isOn()) {
                e.displayShow("E5", 8);
            } else {
                int word = 17;
                // word is preset to 17, so E5 is shown only when linkState succeeds and reports a
                // different word.
                if (e.linkState(&word) && word != 17)
                    e.displayShow("E5", 0x24);
            }
        } else if (p == r.disp_sdc) {
            if (!p->isOn()) {
                e.displayShow("E2", 8);
                e.displayShow("E3", 8);
                e.displayShow("E4", 8);
            } else {
                static const char* const codes[] = {"E4", "E2", "E3", nullptr};
                int state = e.sdSlotState();
                // States 0 to 2 pick a code; state 3 maps to null and shows nothing, as does any
                // value out of range.
                if (state >= 0 && state <= 3 && codes[state])
                    e.displayShow(codes[state], 0x24);
            }
        }
    }

    if (startsWith(key, "syslogng") || startsWith(key, "monitoring")) {
        // Without monitoring the forwarder still connects and announces
        // itself; the log's lines follow once monitoring is on.
        if (!e.postSysLogNg() && (on(r.syslogng) || on(r.syslogngdbg)) && r.syslogng_srv &&
            r.syslogng_srv->hasValue())
            e.startSysLogNg(false);
    }

    if (startsWith(key, "smtp_") || startsWith(key, "pop3_"))
        ++mailSettingsCommits;

    static const ScalarKey* const ledKeys[] = {&pk::snmpv1, &pk::sessKeys, &pk::http_allowed,
                                               &pk::dsv_sec};
    // Any of the four keys refreshes the Wlan LED; the loop stops at the first match.
    for (const ScalarKey* k : ledKeys)
        if (!std::strcmp(key, k->key)) {
            e.showWlanLed();
            break;
        }
}
