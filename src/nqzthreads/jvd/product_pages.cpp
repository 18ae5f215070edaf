// The product's settings pages: description, servers, Bonjour, HTTP
// security, IP-VLAN, TLS overview and details, relay, time, notifications
// and e-mail.
#include "product_pages.h"
#include "answer.h"
#include "applog.h"
#include "bonjour.h"
#include "catalogue.h"
#include "custom.h"
#include "encode.h"
#include "form_pages.h"
#include "gpio.h"
#include "http_request.h"
#include "iface.h"
#include "mail.h"
#include "mail_subject.h"
#include "net_pages.h"
#include "net_setup.h"
#include "notify_task.h"
#include "param.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "product_features.h"
#include "ptable.h"
#include "relay_event.h"
#include "sessions.h"
#include "snmp_agent.h"
#include "syslog_ng.h"
#include "system_clock.h"
#include "tcp.h"
#include "ticks.h"
#include "timetext.h"
#include "usbsrv_status.h"
#include "webdav.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The notification task's mailbox check (event 0x80000).
constexpr uint32_t kCheckMailNow = 0x80000;

void setEscaped(HttpRequest* req, const char* name, const char* text)
{
    req->setVar(name, htmlEscaped(text).c_str());
}

// "name" := the date and time of when, only when it is known.
void setTimeVar(HttpRequest* req, const char* name, time_t when, const char* format = "%s")
{
    if (when == 0)
        return;
    char text[24];
    if (dateTimeText(when, text) > 0)
        req->setVarf(name, format, text);
}

}  // namespace

int description_page(HttpRequest* req, PageEntry* page)
{
    return param_form_page(req, page);
}

int servers_page(HttpRequest* req, PageEntry* page)
{
    const int r = param_form_page(req, page);
    if (r != 1)
        return r;
    time_t when = 0;
    setEscaped(req, "WebDavState", WebDav::stateText(&when));
    setTimeVar(req, "WebDavSAt", when);
    when = 0;
    // No failure on record (none yet, or a later upload succeeded): no text.
    const std::string failure = WebDav::errorText(&when);
    if (when != 0)
        setEscaped(req, "WebDavKoStat", failure.c_str());
    setTimeVar(req, "WebDavKoAt", when, " &nbsp; %s");
    setTimeVar(req, "WebDavOkAt", WebDav::lastOk.load());
    if (WebDav::retry.load() > 0)
        req->setVarf("WebDavRetry", " &nbsp; %s", getmuText("(try again in some minutes)"));
    req->setVarf("SysLogNgMsgs", "%u", SysLogNg::forwarded());
    when = 0;
    setEscaped(req, "SysLogNgState", SysLogNg::stateText(&when));
    setTimeVar(req, "SysLogNgSAt", when);
    return 1;
}

int bonjour_page(HttpRequest* req, PageEntry* page)
{
    const int r = param_form_page(req, page);
    if (r != 1)
        return r;
    setEscaped(req, "bonjour_current", bonjourInstanceName().c_str());
    return 1;
}

namespace {

// The web access form. Logins go on only with an administrator password
// (an account with an empty password has no login): while they are off, the
// field that turns them on is applied after the others, so that the form's
// new password counts, and is refused while the password is empty.
int httpForm(HttpRequest* req, PageEntry* page)
{
    const char* action = req->formValue("action");
    if (!action || std::strcmp(action, "set") != 0 || paramOn(pk::sessKeys))
        return param_form_page(req, page);
    std::vector<HttpRequest::FormField> logins;
    std::vector<HttpRequest::FormField>& fields = req->formFields;
    for (auto f = fields.begin(); f != fields.end();) {
        if (f->name == "sessKeys") {
            logins.push_back(*f);
            f = fields.erase(f);
        } else {
            ++f;
        }
    }
    int accepted = req->applyFormParams();
    if (!logins.empty()) {
        // As the form writes it: trailing blanks do not count.
        std::string value = logins.back().value;
        value.erase(value.find_last_not_of(" \t\r\n\v\f") + 1);
        const bool turnsOn = value == "on";
        if (turnsOn && paramText(pk::admin_pwd).empty()) {
            req->formErrors.push_back(
                getmuText("Login cannot be turned on while the administrator password is empty."));
        } else {
            fields = logins;
            accepted += req->applyFormParams();
        }
    }
    if (accepted > 0)
        return commitForm(req);
    reportRefusedFields(req);
    return 1;
}

}  // namespace

int http_page(HttpRequest* req, PageEntry* page)
{
    const int r = httpForm(req, page);
    if (r != 1)
        return r;
    int admins = 0;
    int users = 0;
    sessCount(sessKeys, &admins, &users);
    req->setVarf("AnyOpenSess", "%d", users);
    req->setVarf("AdmOpenSess", "%d", admins);
    req->setVarf("UsedSess", "%d", admins + users);
    // The slots of ordinary logins (the special session's is not offered).
    req->setVarf("AvailSess", "%d", 16);
    return 1;
}

namespace {

// The first address field of the IP-VLAN rows ("ipvlan_addr_<n>",
// "ipvlan_router_<n>") whose text its parameter does not take; null when
// every filled one parses. An empty field is left to the form as ever.
const char* unparsedVlanAddress(HttpRequest* req)
{
    const char* action = req->formValue("action");
    if (!action || std::strcmp(action, "set") != 0)
        return nullptr;
    for (const HttpRequest::FormField& f : req->formFields) {
        const char* name = f.name.c_str();
        if (name[0] == '_' && name[1] == '_')
            name += 2;
        if (std::strncmp(name, "ipvlan_addr_", 12) != 0 &&
            std::strncmp(name, "ipvlan_router_", 14) != 0)
            continue;
        std::string value = f.value;
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
            value.pop_back();
        Param* p = paramTable().find(name);
        if (p && !value.empty() && !p->check(value.c_str()))
            return name;
    }
    return nullptr;
}

}  // namespace

int ipvlan_page(HttpRequest* req, PageEntry* page)
{
    // A row whose address does not parse would be switched on with the
    // address it had before (or none) and get its VLAN device anyway: the
    // whole form is refused, nothing is stored.
    if (unparsedVlanAddress(req)) {
        req->setVar("ErrMsg",
                    getmuText("One ore more required fields have not been completed or have been "
                              "completed incorrectly."));
        if (paramOn(pk::ipv6))
            ipv6Variables(req);
        return 1;
    }
    const int r = param_form_page(req, page);
    if (r != 1)
        return r;
    if ((swFeatures() & FEAT_ACCCTRL) && pif)
        setupIpVlans(*pif);
    if (paramOn(pk::ipv6))
        ipv6Variables(req);
    return 1;
}

namespace {

// The texts both TLS pages show; with details the library version and the
// connection's cipher list.
int tlsPage(HttpRequest* req, PageEntry* page, bool details)
{
    const int r = param_form_page(req, page);
    if (r != 1)
        return r;
    SSL* ssl = req->isTls() && req->client ? req->client->ssl : nullptr;
    if (ssl) {
        if (details) {
            // "OpenSSL 3.0.x 1 Sep 2023" without its first word, the blank
            // after the version number a comma.
            std::string version = OpenSSL_version(OPENSSL_VERSION);
            const size_t first = version.find(' ');
            version = first == std::string::npos ? std::string() : version.substr(first + 1);
            const size_t blank = version.find(' ');
            if (blank != std::string::npos)
                version[blank] = ',';
            setEscaped(req, "SSLEAY_VERSION", version.c_str());
            STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl);
            const int n = list ? sk_SSL_CIPHER_num(list) : 0;
            int pairs = 0;
            for (int i = 0; i < n; i += 2, ++pairs) {
                std::string cells;
                for (int j = i; j < i + 2 && j < n; ++j) {
                    const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, j);
                    char cell[160];
                    std::snprintf(cell, sizeof cell, "<td>%s+%s</td>", SSL_CIPHER_get_version(c),
                                  SSL_CIPHER_get_name(c));
                    cells += cell;
                }
                req->setVarN("Ciphers_", pairs, cells.c_str());
            }
            req->setVarf("Ciphers#", "%d", pairs);
        }
        char info[160] = "";
        if (req->client->tlsInfo(info, int(sizeof info)))
            setEscaped(req, "CipherInfo", info);
    }
    const long level = paramInt(pk::security, 4);
    if (level >= 1 && level <= 4) {
        // The four texts, each marked for the catalogue.
        const char* const text[] = {getmuText("Low"), getmuText("Medium"), getmuText("High"), getmuText("Any")};
        req->setVar("EncLevel", text[level - 1]);
    }
    setEscaped(req, "DsvSSL", usbServerSslInfo().c_str());
    char text[160] = "";
    Mail::sslInfoCopy(false, text, int(sizeof text));
    setEscaped(req, "Pop3SSL", text);
    text[0] = 0;
    Mail::sslInfoCopy(true, text, int(sizeof text));
    setEscaped(req, "SmtpSSL", text);
    setEscaped(req, "WDavSSL", WebDav::sslInfo().c_str());
    return 1;
}

}  // namespace

int ssl_page(HttpRequest* req, PageEntry* page)
{
    return tlsPage(req, page, false);
}

int ssl_details_page(HttpRequest* req, PageEntry* page)
{
    return tlsPage(req, page, true);
}

int relay_page(HttpRequest* req, PageEntry* page)
{
    if (!(swFeatures() & FEAT_RELAY))
        return PAGE_ABSENT;
    PInt* eves = paramTable().ref(pk::relay_eves);
    if (req->formValue("clear")) {
        if (eves)
            eves->setChecked(0);
        gpio.setRelay(false);
    } else {
        const int r = param_form_page(req, page);
        if (r != 1)
            return r;
    }
    const uint32_t set = eves ? uint32_t(eves->value()) : 0;
    struct Shown {
        uint32_t time;
        const char* text;
    };
    std::vector<Shown> shown;
    for (const RelayMsg* m = relayMsgs; m->code; ++m)
        if (set & m->code)
            shown.push_back({m->time.load(std::memory_order_relaxed), m->text});
    std::stable_sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.time < b.time; });
    int j = 0;
    for (const Shown& s : shown) {
        req->setVarN("Eves_", j, getmuText(s.text));
        char when[24] = "";
        if (s.time != 0)
            dateTimeText(time_t(s.time), when);
        req->setVarN("EveT_", j, when);
        ++j;
    }
    req->setVarf("Eves#", "%d", j);
    const std::string mode = paramText(pk::relay_ctrl);
    const char* state;
    if (mode == "fix")
        state = paramOn(pk::relay_on) ? getmuText("Closed (fixed)") : getmuText("Open (fixed)");
    else
        state = j > 0 ? getmuText("Closed") : getmuText("open");
    req->setVar("RelayState", state);
    req->setVar("RelayStatOrEve", mode == "stat" ? getmuText("Status") : getmuText("Event"));
    return 1;
}

bool localTimeFromText(const char* text, long long* seconds)
{
    if (!text || !seconds)
        return false;
    struct tm t {};
    const char* end = strptime(text, "%Y-%m-%d %H:%M:%S", &t);
    if (!end || *end)
        return false;
    const struct tm typed = t;
    t.tm_isdst = 0;
    time_t standard = mktime(&t);
    if (standard == time_t(-1))
        return false;
    struct tm check {};
    if (!localtime_r(&standard, &check))
        return false;
    if (check.tm_isdst > 0) {
        standard -= 3600;
        if (!localtime_r(&standard, &check))
            return false;
    }
    // The clock must show what was typed: no 31st of February, no second
    // 60, no hour that daylight saving time skips, nothing before 1970.
    if (standard < 0 || check.tm_year != typed.tm_year || check.tm_mon != typed.tm_mon ||
        check.tm_mday != typed.tm_mday || check.tm_hour != typed.tm_hour || check.tm_min != typed.tm_min ||
        check.tm_sec != typed.tm_sec)
        return false;
    *seconds = standard;
    return true;
}

namespace {

// The form's "now" (blanks around it dropped) as the clock's new time: a
// line of the page's error text when it is no valid local time or the
// clock refuses it.
void setClockFromForm(HttpRequest* req, const char* now)
{
    std::string text = now;
    const size_t first = text.find_first_not_of(" \t");
    text.erase(0, first == std::string::npos ? text.size() : first);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    long long seconds = 0;
    if (!localTimeFromText(text.c_str(), &seconds)) {
        req->formErrors.push_back(getmuText("Not set: the clock needs a valid local time as YYYY-MM-DD hh:mm:ss."));
        return;
    }
    if (systemClock().setTime(seconds, 0) != 0) {
        LOGF_ERROR("web", kLogConsole, "time page: setting the clock failed: %m");
        req->formErrors.push_back(getmuText("The clock could not be set."));
        return;
    }
    // As the time service does: committed and saved, no network reload.
    paramSet(pk::ntp_done, "off");
    paramTable().commitAndSave();
    const time_t set = time_t(seconds);
    struct tm t {};
    if (localtime_r(&set, &t))
        setRtc(&t);
}

}  // namespace

int time_page(HttpRequest* req, PageEntry* page)
{
    if (const char* now = req->formValue("now"))
        setClockFromForm(req, now);
    const int r = param_form_page(req, page);
    if (r != 1)
        return r;
    // The clock's line when the form applied no field of its own.
    reportRefusedFields(req);
    req->setNowVar();
    const char* by = "---";
    if (paramOn(pk::ntp_done))
        by = getmuText("via time server");
    else if (access(sysPath("/dev/rtc0").c_str(), F_OK) == 0)
        by = getmuText("via device clock");
    req->setVar("TimeSetBy", by);
    return 1;
}

int notify_page(HttpRequest* req, PageEntry* page)
{
    if (!featureEMAIL())
        return PAGE_ABSENT;
    const int r = param_form_page(req, page);
    if (r != 1)
        return r;
    for (int n = 1; n <= 2; ++n) {
        req->setVarNf("NotieSOk_", n, "%d", NotieSOk[n - 1].load());
        req->setVarNf("NotieSKo_", n, "%d", NotieSKo[n - 1].load());
        const int traps = TrapsOut[n - 1].load();
        if (traps < 0)
            req->setVarN("TrapsOut_", n, "---");
        else
            req->setVarNf("TrapsOut_", n, "%d", traps);
    }
    const std::string subject = paramText(pk::mailsub);
    setEscaped(req, "MailSub", subject.c_str());
    char expanded[128] = "";
    expandSubject("<event>", subject.c_str(), expanded, int(sizeof expanded), false);
    setEscaped(req, "MailSubExt", expanded);
    uint8_t id[64];
    const int length = snmpEngineId(id, int(sizeof id));
    if (length > 0) {
        std::string hex;
        char pair[3];
        for (int i = 0; i < length; ++i) {
            std::snprintf(pair, sizeof pair, "%02x", id[i]);
            hex += pair;
        }
        req->setVar("EngineID", hex.c_str());
    }
    return 1;
}

int email_page(HttpRequest* req, PageEntry* page)
{
    if (!featureEMAIL())
        return PAGE_ABSENT;
    if (req->formValue("checknow")) {
        NotiRing::signal(kCheckMailNow, -1);
        req->refreshPath = "/network/email.html";
        req->refreshDelay = 5;
        return wait_page(custom, req, getmuText("Check email now..."));
    }
    const int r = param_form_page(req, page);
    if (r != 1)
        return r;
    req->setVarf("emails_in", "%lu", (unsigned long)Mail::p3Ctr.load());
    req->setVarf("emails_spam", "%lu", (unsigned long)Mail::p3Spam.load());
    req->setVarf("emails_out", "%lu", (unsigned long)Mail::smtpCtr.load());
    setEscaped(req, "emails_instat", Mail::stateText(Mail::p3His.load()));
    setEscaped(req, "emails_inerr", Mail::stateText(Mail::p3Err.load()));
    setEscaped(req, "emails_outstat", Mail::stateText(Mail::smtpHis.load()));
    setEscaped(req, "emails_outerr", Mail::stateText(Mail::smtpErr.load()));
    const long long left = (long long)Mail::nextPop.load() - (getTicks() + 50) / 100;
    req->setVarf("emails_next", "%lld", left > 0 ? left : 0LL);
    return 1;
}
