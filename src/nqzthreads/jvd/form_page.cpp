// The generic configuration form and the maintenance actions.
#include "applog.h"
#include "form_pages.h"
#include "form_labels.h"
#include "commit_result.h"
#include "answer.h"
#include "catalogue.h"
#include "custom.h"
#include "http_request.h"
#include "login_guard.h"
#include "paramdefs.h"
#include "ptable.h"
#include "task.h"
#include "web_service.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the login guard left as it was, a line of the page's error text;
// null when it undid nothing.
const char* loginGuardText(int outcome)
{
    if (outcome == LoginGuard::kLoginsKeptOff)
        return getmuText("Login cannot be turned on while the administrator password is empty.");
    if (outcome == LoginGuard::kPasswordKept)
        return getmuText("The administrator password cannot be emptied while login is required.");
    return nullptr;
}

bool actionIs(HttpRequest* req, const char* what)
{
    const char* action = req->formValue("action");
    return action && std::strcmp(action, what) == 0;
}

}  // namespace

void setReturnPage(Custom* logic, HttpRequest* req)
{
    const char* path = logic ? logic->currentPath(req->pageIndex, nullptr) : "";
    req->refreshPath = path && *path ? path : "/index.html";
}

int restartAction(HttpRequest* req)
{
    if (req->formValue("cold")) {
        Task::global_return = kExitReboot;
        req->refreshDelay = 20;
    } else {
        req->refreshDelay = 10;
    }
    webService().restart(4);
    return wait_page(custom, req, getmuText("The device is restarting."));
}

int commitForm(HttpRequest* req)
{
    const int result = commitParameters(CommitPolicy::ReloadOnNetRestart);
    if (result & PT_SAVEFAILED) {
        // The values apply, but a restart now would lose them: no restart,
        // and no word of success.
        req->formErrors.push_back(
            getmuText("The parameters could not be saved: the changes are not stored yet."));
        if (result & PT_NETRESTART)
            setReturnPage(custom, req);
        reportRefusedFields(req);
        return 1;
    }
    if (result & PT_REBOOT) {
        setReturnPage(custom, req);
        // The waiting page shows them too.
        reportRefusedFields(req);
        return restartAction(req);
    }
    // Run-time values (hidden, volatile) a network restart or another task
    // left marked are no change of the form's.
    if (result & PT_STORED)
        req->setVar("HeadInfo", getmuText("Parameters have been changed."));
    if (result & PT_NETRESTART)
        setReturnPage(custom, req);
    reportRefusedFields(req);
    return 1;
}

namespace {

// One line of the form's "ErrMsg" for a value its parameter refused; name
// is the field's name on the page.
std::string refusalText(const std::string& name, const ParamRefusal& why)
{
    char line[512];
    const char* k = name.c_str();
    switch (why.why) {
    case Refusal::Number:
        snprintf(line, sizeof line, getmuText("Not saved: %s needs a number from %d to %d."), k,
                 why.min, why.max);
        break;
    case Refusal::Length:
        snprintf(line, sizeof line, getmuText("Not saved: %s needs %d to %d characters."), k,
                 why.min, why.max);
        break;
    case Refusal::Characters:
        snprintf(line, sizeof line,
                 getmuText("Not saved: %s holds a control character or text that is not UTF-8."),
                 k);
        break;
    case Refusal::Address:
        snprintf(line, sizeof line, getmuText("Not saved: %s is not a valid address."), k);
        break;
    default:
        snprintf(line, sizeof line, getmuText("Not saved: %s is not a valid value."), k);
        break;
    }
    return line;
}

}  // namespace

void reportRefusedFields(HttpRequest* req)
{
    // Field names from the box's own pages and catalogue, or parameter
    // keys: nothing to escape.
    std::vector<std::string> lines;
    if (const char* guarded = loginGuardText(req->loginGuarded))
        lines.push_back(guarded);
    req->loginGuarded = 0;
    if (!req->refusedFields.empty()) {
        std::string keys;
        for (const std::string& k : req->refusedFields)
            keys += (keys.empty() ? "" : ", ") + fieldName(req, k.c_str());
        lines.push_back(std::string(getmuText("Not saved (not permitted):")) + " " + keys);
    }
    for (const HttpRequest::InvalidField& f : req->invalidFields)
        lines.push_back(refusalText(fieldName(req, f.key.c_str()), f.why));
    lines.insert(lines.end(), req->formErrors.begin(), req->formErrors.end());
    req->refusedFields.clear();
    req->invalidFields.clear();
    req->formErrors.clear();
    if (lines.empty())
        return;
    std::string text;
    for (const std::string& l : lines)
        text += (text.empty() ? "" : "\n") + l;
    req->setVar("ErrMsg", text.c_str());
}

int param_form_page(HttpRequest* req, PageEntry*)
{
    if (!actionIs(req, "set"))
        return 1;
    if (req->applyFormParams() == 0) {
        reportRefusedFields(req);
        return 1;
    }
    return commitForm(req);
}

int restart_cgi(HttpRequest* req, PageEntry*)
{
    return restartAction(req);
}

int reset_cgi(HttpRequest* req, PageEntry*)
{
    paramTable().reset();
    return restartAction(req);
}

int setparams_cgi(HttpRequest* req, PageEntry*)
{
    const char* message = getmuText("Invalid parameter file. No parameters have been changed.");
    ParamReadReport report;
    if (req->uploadFd >= 0 && lseek(req->uploadFd, 0, SEEK_SET) == 0) {
        // The table takes the descriptor over. A file that would have
        // locked the administrator out: its other lines count, and the page
        // says what was left as it was.
        const int read = paramTable().loadFd(&req->uploadFd, &report);
        req->loginGuarded = report.loginGuarded;
        if (read > 0) {
            const int bits = commitParameters(CommitPolicy::ReloadOnNetRestart);
            if (bits & PT_SAVEFAILED) {
                // The values apply, but a restart would lose them.
                message =
                    getmuText("The parameters could not be saved: the changes are not stored yet.");
            } else {
                // Lines the table refused are named, on the waiting page too.
                for (const ParamReadReport::Refused& r : report.refused)
                    req->invalidFields.push_back({r.key, r.why});
                if (bits & PT_REBOOT) {
                    reportRefusedFields(req);
                    return restartAction(req);
                }
                message = getmuText("Parameters are changed. Please wait.");
            }
        } else {
            // A file refused whole says why.
            for (const ParamReadReport::Refused& r : report.refused)
                if (report.refusedWhole)
                    req->invalidFields.push_back({r.key, r.why});
        }
    }
    reportRefusedFields(req);
    return wait_page(custom, req, message);
}
