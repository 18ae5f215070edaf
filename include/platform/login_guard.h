// Library: platform.
// Logins need an administrator password. An account with an empty password
// has no login, so with `sessKeys` on and `admin_pwd` empty nobody could
// reach the administrator's pages again (every page sends to the login).
// Every writer of a batch of parameters (a parameter file read at start or
// uploaded, a form, a command mail, an SNMP SET) keeps that state from
// arising: a LoginGuard taken before the writes undoes, after them, the
// write that made it. Logins turned on stay off; an administrator password
// emptied while logins stay on keeps its old value. The undo is logged
// once (console, and the monitoring log's errors when `monitoring` is on).
//
// Threads: any; the two values are read and written under their own
// mutexes. Concurrent batches are not serialised against each other, as
// for any parameter write.
#pragma once
#include <string>

class PTable;

class LoginGuard {
public:
    enum Outcome {
        kNothing = 0,
        kLoginsKeptOff,  // `sessKeys` on was refused
        kPasswordKept,   // emptying `admin_pwd` was refused
    };
    // Notes the two values before the writes; via names the path in the
    // log line ("parameter file", "SNMP", ...).
    LoginGuard(PTable& table, const char* via);
    // After the writes: undoes the write that would lock the administrator
    // out, and says which.
    Outcome settle();

private:
    PTable& table_;
    const char* via_;
    bool wasOn_ = false;
    bool onMarked_ = false;
    bool pwdMarked_ = false;
    bool wasLockedOut_ = false;
    std::string pwd_;
};

// Logins are on and the administrator has no password.
bool loginsLockedOut(PTable& table);
