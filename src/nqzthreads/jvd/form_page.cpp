// The generic configuration form and the maintenance actions.
#include "applog.h"
#include "form_pages.h"
#include "commit_result.h"
#include "answer.h"
#include "catalogue.h"
#include "custom.h"
#include "http_request.h"
#include "login_guard.h"
#include "paramdefs.h"
#include "ptable.h"
#include "shutdown.h"
#include "task.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void startShutdownTask(int delaySeconds)
{
    ShutDown* s = new ShutDown;
    s->delay = delaySeconds;
    if (s->start(0x8000) < 0) {
        LOGF_ERROR("jvd", kLogConsole, "restart: the shutdown task does not start");
        delete s;
    }
}

// What the login guard left as it was, in the page's error line.
void showLoginGuard(HttpRequest* req, int outcome)
{
    if (outcome == LoginGuard::kLoginsKeptOff)
        req->setVar(
            "ErrMsg",
            getmuText("Login cannot be turned on while the administrator password is empty."));
    else if (outcome == LoginGuard::kPasswordKept)
        req->setVar(
            "ErrMsg",
            getmuText("The administrator password cannot be emptied while login is required."));
}

bool actionIs(HttpRequest* req, const char* what)
{
    const char* action = req->formValue("action");
    return action && std::strcmp(action, what) == 0;
}

}  // namespace

void (*g_startShutdown)(int delaySeconds) = startShutdownTask;

void setReturnPage(Custom* logic, HttpRequest* req)
{
    const char* path = logic ? logic->currentPath(req->pageIndex, nullptr) : "";
    req->refreshPath = path && *path ? path : "/index.html";
}

int restartAction(HttpRequest* req)
{
    if (req->formValue("cold")) {
        Task::global_return = 2;
        req->refreshDelay = 20;
    } else {
        req->refreshDelay = 10;
    }
    g_startShutdown(4);
    return wait_page(custom, req, getmuText("The device is restarting."));
}

int commitForm(HttpRequest* req)
{
    const int result = commitParameters(CommitPolicy::ReloadOnNetRestart);
    if (result & PT_REBOOT) {
        setReturnPage(custom, req);
        return restartAction(req);
    }
    // Run-time values (hidden, volatile) a network restart or another task
    // left marked are no change of the form's.
    if (result & PT_STORED)
        req->setVar("HeadInfo", getmuText("Parameters have been changed."));
    if (result & PT_NETRESTART)
        setReturnPage(custom, req);
    return 1;
}

void reportRefusedFields(HttpRequest* req)
{
    showLoginGuard(req, req->loginGuarded);
    if (req->refusedFields.empty())
        return;
    // Parameter keys only: nothing to escape.
    std::string keys;
    for (const std::string& k : req->refusedFields)
        keys += (keys.empty() ? "" : ", ") + k;
    req->setVarf("ErrMsg", "%s %s", getmuText("Not saved (not permitted):"), keys.c_str());
}

int param_form_page(HttpRequest* req, PageEntry*)
{
    if (!actionIs(req, "set"))
        return 1;
    const int accepted = req->applyFormParams();
    reportRefusedFields(req);
    if (accepted == 0)
        return 1;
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
    const char* message = "Invalid parameter file. No parameters have been changed.";
    int guarded = LoginGuard::kNothing;
    if (req->uploadFd >= 0 && lseek(req->uploadFd, 0, SEEK_SET) == 0) {
        // The table takes the descriptor over.
        const int read = paramTable().loadFd(&req->uploadFd, &guarded);
        // A file that would have locked the administrator out: its other
        // lines count, and the page says what was left as it was.
        showLoginGuard(req, guarded);
        if (read > 0) {
            if (commitParameters(CommitPolicy::ReloadOnNetRestart) & PT_REBOOT)
                return restartAction(req);
            message = "Parameters are changed. Please wait.";
        }
    }
    return wait_page(custom, req, getmuText(message));
}
