#include "applog.h"
#include "catalogue.h"
#include "custom.h"
#include "http_request.h"
#include "login_accounts.h"
#include "login_delay.h"
#include "moni.h"
#include "param_access.h"
#include "sessions.h"
#include "tcp.h"
#include "ticks.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Account {
    const ParamKey<PCharP>& nameKey;
    const ParamKey<PCharP>& pwdKey;
    int rights;
    const char* che;
    const char* badPassword;  // log format
};

// In the order the name is compared.
const Account kAccounts[] = {
    {pk::admin_name, pk::admin_pwd, 4, "1",
     "Failed login: incorrect password for administrator %s."},
    {pk::usbMg_name, pk::usbMg_pwd, 3, "2", "Failed login: incorrect password for USB Manager %s."},
    {pk::any_name, pk::any_pwd, 2, "3", "Failed login: incorrect password for user %s."},
};

// The translated format of the wait message (one %d: the seconds).
const char* waitText()
{
    return getmuText("Too many failed logins. Please wait %d seconds, then try again.");
}

// The login form again with the message; while the address waits, the
// wait is said after it.
void refuseLogin(HttpRequest* req, const char* message, int waitSeconds)
{
    if (waitSeconds <= 0) {
        req->setVar("ErrMsg", message);
        return;
    }
    char wait[256];
    std::snprintf(wait, sizeof wait, waitText(), waitSeconds);
    req->setVarf("ErrMsg", "%s %s", message, wait);
}

// A failed attempt: counted for its source and account; true while the
// failure's own log line is due (the attempts of a guessing episode share
// one line).
bool countFailure(const IpAddr& from, int account, int* waitSeconds)
{
    const LoginDelay::Failure f = g_loginDelay.failed(from, account, getTicks());
    *waitSeconds = f.waitSeconds;
    if (f.episodeStarts && paramOn(pk::monitoring))
        logLine(LogLevel::Error, LogSource{"web", "custom", __LINE__},
                kLogMoni | MONI_ERR | MONI_ACC,
                "Failed login: %d failed attempts from %s, further attempts from it wait.",
                f.failures, LoginDelay::sourceText(from).c_str());
    return f.failures <= LoginDelay::kFreeFailures;
}

}  // namespace

int login_page(HttpRequest* req, PageEntry*)
{
    // Without session keys nobody logs in: straight to the start page.
    if (!paramOn(pk::sessKeys)) {
        if (moniEnabled(MONI_ACC))
            logLine(LogLevel::Info, LogSource{"web", "custom", __LINE__}, kLogMoni | MONI_ACC,
                    "free access");
        req->redirect("/start.html");
        return HttpRequest::DONE;
    }
    // Every answer below shows the login form again.
    offerAccounts(req);
    // Anything but a submitted form shows the login form.
    const char* action = req->formValue("action");
    if (!action || std::strcmp(action, "set") != 0) {
        req->setVar("Che", "1");
        return 1;
    }
    // The account by its user name.
    const char* nameField = req->formValue("name");
    const char* pwd = req->formValue("pwd");
    const std::string name = nameField ? nameField : "";
    const Account* account = nullptr;
    for (const Account& a : kAccounts) {
        if (nameField && paramText(a.nameKey) == name) {
            account = &a;
            break;
        }
    }
    // A source that guessed this account too often waits: its attempt is
    // not checked. The wait is per account, so that a login to another
    // account neither ends nor shares it. An IPv4 client on the dual-stack
    // socket counts (and is logged) by its IPv4 address.
    IpAddr from;
    if (req->client)
        from = req->client->peer;
    const int accountNo = account ? account->rights : kLoginNoAccount;
    if (const int wait = g_loginDelay.waitSeconds(from, accountNo, getTicks())) {
        req->setVarf("ErrMsg", waitText(), wait);
        return 1;
    }
    // An unknown user name.
    if (!account) {
        int wait = 0;
        const bool logIt = countFailure(from, accountNo, &wait);
        refuseLogin(req,
               getmuText("The user name is incorrect. Type your user name and password again."),
               wait);
        if (logIt && paramOn(pk::monitoring))
            logLine(LogLevel::Error, LogSource{"web", "custom", __LINE__},
                    kLogMoni | MONI_ERR | MONI_ACC, "Failed login: user %s does not exist.",
                    name.c_str());
        return 1;
    }
    // A wrong password; an account whose password is empty (never set) has
    // no login.
    const std::string stored = paramText(account->pwdKey);
    if (!pwd || stored.empty() || stored != pwd) {
        int wait = 0;
        const bool logIt = countFailure(from, accountNo, &wait);
        refuseLogin(
            req,
            getmuText(
                "The password is incorrect. Check your user name, then type your password again."),
            wait);
        req->setVar("Che", account->che);
        if (logIt && moniEnabled(MONI_ACC))
            logLine(LogLevel::Info, LogSource{"web", "custom", __LINE__}, kLogMoni | MONI_ACC,
                    account->badPassword, name.c_str());
        return 1;
    }
    g_loginDelay.succeeded(from, accountNo);
    // A session, unless every one is taken.
    SessionSlot s;
    if (sessAlloc(sessKeys, account->rights, name.c_str(), account->rights, &s) < 0) {
        req->setVar("ErrMsg", getmuText("The maximum number of users has been reached. Please try again later."));
        if (paramOn(pk::monitoring))
            logLine(LogLevel::Error, LogSource{"web", "custom", __LINE__},
                    kLogMoni | MONI_ERR | MONI_ACC, "Access denied for \"%s\", user limit reached",
                    name.c_str());
        return 1;
    }
    // The session key as a cookie, and on to the start page. No page's
    // script reads it (HttpOnly); one given over TLS is never sent back in
    // clear (Secure).
    char cookie[112];
    std::snprintf(cookie, sizeof cookie, "Set-Cookie: %s=%s; PATH=/; HttpOnly; SameSite=Lax%s",
                  "SessKey", s.key, req->isTls() ? "; Secure" : "");
    if (moniEnabled(MONI_ACC))
        logLine(LogLevel::Info, LogSource{"web", "custom", __LINE__}, kLogMoni | MONI_ACC,
                "Access granted for \"%s\"", name.c_str());
    req->redirect("/start.html", cookie);
    return HttpRequest::DONE;
}
