// The monitoring page and the backup page.
#include "monitor_pages.h"
#include "answer.h"
#include "applog.h"
#include "catalogue.h"
#include "custom.h"
#include "encode.h"
#include "form_pages.h"
#include "http_request.h"
#include "mail_subject.h"
#include "moni.h"
#include "notify.h"
#include "param_access.h"
#include "param_effects.h"
#include "paramdefs.h"
#include "paths.h"
#include "ptable.h"
#include "sdslot.h"
#include "syslog_ng.h"
#include "timetext.h"
#include "webdav.h"

#include <pthread.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// False for a null action, so callers need no separate null check.
bool actionIs(const char* action, const char* what)
{
    return action && std::strcmp(action, what) == 0;
}

// A zero time means unknown: the variable stays unset, as it also does when the time cannot be
// turned into text.
void setTimeVar(HttpRequest* req, const std::string& name, time_t when)
{
    char text[24];
    if (when != 0 && dateTimeText(when, text) > 0)
        req->setVar(name.c_str(), text);
}

// The WebDAV state variables of both pages: prefix + "State", "SAt",
// "KoStat", "KoAt", "OkAt", "Retry".
void webDavVars(HttpRequest* req, const std::string& prefix)
{
    time_t when = 0;
    req->setVar((prefix + "State").c_str(), htmlEscaped(WebDav::stateText(&when)).c_str());
    setTimeVar(req, prefix + "SAt", when);
    time_t koWhen = 0;
    const std::string ko = htmlEscaped(WebDav::errorText(&koWhen).c_str());
    // The failure text and its time are set only when errorText reports a time, so a page with no
    // failure on record shows nothing there.
    if (koWhen != 0) {
        req->setVar((prefix + "KoStat").c_str(), ko.c_str());
        setTimeVar(req, prefix + "KoAt", koWhen);
    }
    setTimeVar(req, prefix + "OkAt", WebDav::lastOk.load());
    // The retry hint appears only while the retry counter is above 0.
    if (WebDav::retry.load() > 0)
        req->setVar((prefix + "Retry").c_str(), getmuText("(try again in some minutes)"));
}

bool hasText(const ScalarKey& key)
{
    return !paramText(key).empty();
}

// Messages written to the monitoring log, read under the log's lock.
int moniMessages()
{
    // A failed lock leaves the result at 0 rather than reading the count without the lock.
    int n = 0;
    if (pthread_mutex_lock(&moniMutex) == 0) {
        n = monilog.messages;
        pthread_mutex_unlock(&moniMutex);
    }
    return n;
}

// Marks a text for the catalogue; it is translated where it is shown.
#define N_(text) text

// "bupnow": the log shipped now, by upload or by mail. 0 when neither could
// take it: the page is shown with the reason.
int backupLogNow(HttpRequest* req)
{
    // The upload is tried first, and only when incas is 0. With the upload on but busy, the mail
    // is still tried, and the upload's reason is shown only when both fail.
    const bool upload = paramOn(pk::wdav_monion);
    if (upload && WebDav::incas.load() == 0) {
        monilog.newFile();
        // The waiting page refreshes back to this same URI.
        req->refreshPath = req->uri;
        req->refreshDelay = 8;
        return wait_page(custom, req, getmuText("Backup monitoring data..."));
    }
    const bool mail = paramOn(pk::monimail) && hasText(pk::monimailto);
    // A false return from signal falls through to the reasons below.
    if (mail && NotiRing::signal(evMoniLogMail, -1)) {
        req->refreshPath = req->uri;
        req->refreshDelay = 5;
        return wait_page(custom, req, getmuText("Send email now..."));
    }
    // The texts stay untranslated here, so the log line reads the same in every language;
    // getmuText translates them for the page only.
    const char* why = upload ? N_("Nothing was sent: another WebDAV upload is at work. Try again shortly.")
                      : mail ? N_("Nothing was sent: the notification task is not running.")
                             : N_("Nothing was sent: neither the WebDAV upload nor the log mail (with a "
                                  "recipient) is set up.");
    req->setVar("ErrMsg", getmuText(why));
    LOGF_WARNING("web", kLogConsole, "%s", why);
    // A result of 0 tells monitor_page to carry on and show the page with ErrMsg set.
    return 0;
}

}  // namespace

int monitor_page(HttpRequest* req, PageEntry*)
{
    // flags may be null; then only the form's other fields can be accepted.
    Param* flags = paramTable().find(pk::moniflags);
    uint32_t mask = uint32_t(paramInt(pk::moniflags));
    const char* action = req->formValue("action");
    if (actionIs(action, "set")) {
        const uint32_t before = mask;
        // applyFormParams gathers the check boxes into mask. The whole mask is then offered to the
        // parameter as one number: boxes 0 and 2 checked give mask 5, stored from the text "5".
        int accepted = req->applyFormParams("MoniFlag_", &mask);
        // Out of range: the parameter refuses it.
        if (mask != before && flags && flags->setFromString(std::to_string(mask).c_str()))
            ++accepted;
        // accepted counts the applied fields plus the mask; nothing is committed while it is 0.
        if (accepted > 0) {
            // Restart and reload bits are not acted on here.
            if (paramTable().commitAndSave() & PT_SAVEFAILED)
                req->formErrors.push_back(getmuText(
                    "The parameters could not be saved: the changes are not stored yet."));
            else
                req->setVar("HeadInfo", getmuText("Parameters have been changed."));
        }
        reportRefusedFields(req);
        // Read again after the form, so the boxes show the stored value and not a refused one.
        mask = uint32_t(paramInt(pk::moniflags));
    }

    req->setVarf("MonitorMsgs", "%d", moniMessages());
    req->setVarf("MONIFlag#", "%d", MoniFlagsCnt);
    for (int n = 0; n < MoniFlagsCnt; ++n) {
        req->setVarN("MoniFlagName_", n, htmlEscaped(getmuText(AllMoniFlags[n].name)).c_str());
        // Bit n of the mask becomes box n: with mask 5, boxes 0 and 2 are "1" and the rest "0".
        req->setVarN("MoniFlagVal_", n, (mask & (1u << n)) ? "1" : "0");
    }
    // The subject is cut to 255 characters before it is shown and expanded; the expansion fills at
    // most 128 bytes.
    const std::string subject = paramText(pk::monimailsub).substr(0, 255);
    req->setVar("MailSub", htmlEscaped(subject.c_str()).c_str());
    char expanded[128];
    expandSubject("Monitor", subject.c_str(), expanded, int(sizeof expanded), false);
    req->setVar("MailSubExt", htmlEscaped(expanded).c_str());
    req->setVarf("MailSentOk", "%ld", long(MoniLog::mailOk.load()));
    req->setVarf("MailSentKo", "%ld", long(MoniLog::mailKo.load()));

    // The backup runs after the log and mail variables are set, so a refused backup still shows
    // them. A started backup returns the waiting page, and the rest of the page is skipped.
    if (actionIs(action, "bupnow")) {
        const int result = backupLogNow(req);
        if (result != 0)
            return result;
    }

    req->setVarf("SysLogNgMsgs", "%u", SysLogNg::forwarded());
    time_t when = 0;
    req->setVar("SysLogNgState", htmlEscaped(SysLogNg::stateText(&when)).c_str());
    setTimeVar(req, "SysLogNgSAt", when);
    webDavVars(req, "WebDavMONI");
    if (paramOn(pk::monibupdaily))
        req->setVarf("DailyBup", "%s (%ld h)", getmuText("On"), paramInt(pk::monibuphh));
    else
        req->setVar("DailyBup", getmuText("Off"));
    // Without SMTP authentication any account will do. With it, either the SMTP user and password
    // or the POP3 user and password must both be filled.
    const bool mailAccount = paramOn(pk::smtp_auth)
                                 ? (hasText(pk::smtp_usr) && hasText(pk::smtp_pwd)) ||
                                       (hasText(pk::pop3_usr) && hasText(pk::pop3_pwd))
                                 : true;
    req->setVar("SmtpOk", hasText(pk::smtp_srv) && mailAccount ? "1" : "0");
    req->setVar("WDavOk",
                paramOn(pk::wdav_on) && hasText(pk::wdav_url) && hasText(pk::wdav_usr) && hasText(pk::wdav_pwd) ? "1" : "0");
    return 1;
}

int64_t sdMegabytes(int64_t kilobytes)
{
    // For example, 2047 kB give (2047 + 521) / 1024 = 2, and 500 kB give 0.
    return (kilobytes + 521) / 1024;
}

int backup_page(HttpRequest* req, PageEntry* page)
{
    // The form is applied first, but its result is checked only after the card has been looked at.
    const int result = param_form_page(req, page);
    const SdSlotView slot = sdSlotView();
    const char* stateText = "";
    // A null value leaves "SDreq" unset: the card is missing, or its state matches none of the
    // four cases.
    const char* required = nullptr;
    switch (slot.state) {
    case SD_REMOVED:
        stateText = getmuText("SD card not found, please insert SD card.");
        break;
    case SD_FAILED:
        stateText = getmuText("SD card found, but formatting required.");
        required = getmuText("Required (FAT32)");
        break;
    case SD_READONLY:
        stateText = getmuText("SD card found, but write protected.");
        required = getmuText("not required");
        break;
    case SD_WRITABLE:
        stateText = getmuText("SD card found.");
        required = getmuText("not required");
        break;
    }
    bool sized = false;
    int64_t totalKb = 0, freeKb = 0;
    if (slot.mounted) {
        struct statvfs fs;
        // Sizes come from the mount point: the total counts all blocks, the free figure only those
        // open to ordinary users. For example, 1000 free blocks of 4096 bytes give 4000 kB.
        if (statvfs(sysPath(SdCard::slots.path).c_str(), &fs) == 0) {
            totalKb = int64_t(fs.f_blocks) * int64_t(fs.f_frsize) / 1024;
            freeKb = int64_t(fs.f_bavail) * int64_t(fs.f_frsize) / 1024;
            sized = true;
        }
    }
    // Any result other than 1 is returned unchanged.
    if (result != 1)
        return result;
    if (actionIs(req->formValue("action"), "exportnow")) {
        // A backup that waits to retry after a failure starts its pass now.
        if (paramTable().effects().startWebDavBackup()) {
            req->refreshPath = req->uri;
            req->refreshDelay = 8;
            return wait_page(custom, req, getmuText("Export to WebDAV..."));
        }
        req->setVar("ErrMsg", getmuText("The export did not start: no directory is set, another upload is at "
                                        "work, or the server is reached without HTTPS."));
        // Without HTTPS the backup start has logged the refusal itself.
        if (davUseTls())
            LOGF_WARNING("web", kLogConsole, "WebDAV export not started: no directory set or an upload at work");
    }
    webDavVars(req, "WebDavBUp");
    // An empty label sets no "SDNam".
    if (slot.label[0])
        req->setVar("SDNam", htmlEscaped(slot.label).c_str());
    if (sized)
        req->setVarf("SDMou", getmuText("yes (%d/%d MB free)"), int(sdMegabytes(freeKb)), int(sdMegabytes(totalKb)));
    else
        req->setVar("SDMou", getmuText("no"));
    if (required)
        req->setVar("SDreq", required);
    req->setVar("SDstat", stateText);
    // The alert shows only when automatic sync is on and the card cannot be written.
    if (paramOn(pk::autoSync) && slot.state != SD_WRITABLE)
        req->setVar("SDAlert", getmuText("Writing not possible"));
    return 1;
}
