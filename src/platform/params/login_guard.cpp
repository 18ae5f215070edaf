#include "login_guard.h"
#include "applog.h"
#include "moni.h"
#include "paramdefs.h"
#include "ptable.h"

namespace {
bool hasText(Param* p)
{
    return p && p->hasValue();
}
}  // namespace

bool loginsLockedOut(PTable& table)
{
    Param* on = table.ref(pk::sessKeys);
    Param* pwd = table.ref(pk::admin_pwd);
    return on && pwd && on->isOn() && !hasText(pwd);
}

LoginGuard::LoginGuard(PTable& table, const char* via) : table_(table), via_(via ? via : "")
{
    Param* on = table_.ref(pk::sessKeys);
    Param* pwd = table_.ref(pk::admin_pwd);
    if (on) {
        wasOn_ = on->isOn();
        onMarked_ = on->isChanged();
    }
    if (pwd) {
        pwd_ = pwd->stored();
        pwdMarked_ = pwd->isChanged();
    }
    wasLockedOut_ = loginsLockedOut(table_);
}

LoginGuard::Outcome LoginGuard::settle()
{
    // Only a state these writes made is undone.
    if (wasLockedOut_ || !loginsLockedOut(table_))
        return kNothing;
    Param* on = table_.ref(pk::sessKeys);
    Param* pwd = table_.ref(pk::admin_pwd);
    Outcome outcome;
    if (!wasOn_) {
        // Logins were turned on: they stay off, as before the writes.
        on->set("off", -1);
        on->setChanged(onMarked_);
        outcome = kLoginsKeptOff;
    } else {
        // Logins stay on: the password the writes emptied stays as it was.
        // Set as stored, so that a crypt form is not hashed again.
        const uint32_t hashed = pwd->getFlags() & PF_HASHED;
        pwd->removeFlags(hashed);
        pwd->set(pwd_.c_str(), int(pwd_.size()));
        pwd->addFlags(hashed);
        pwd->setChanged(pwdMarked_);
        outcome = kPasswordKept;
    }
    const char* what =
        outcome == kLoginsKeptOff ? "login stays off" : "the administrator password is kept";
    Param* monitoring = table_.ref(pk::monitoring);
    const unsigned to = kLogConsole | (monitoring && monitoring->isOn() ? kLogMoni | MONI_ERR : 0u);
    logLine(LogLevel::Error, LogSource{"params", "ptable", __LINE__}, to,
            "Parameter: %s (%s): login needs an administrator password.", what, via_);
    return outcome;
}
