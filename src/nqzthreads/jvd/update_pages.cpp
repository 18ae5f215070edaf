// The firmware update pages: the upload target, the polled state and the
// update page.
#include "update_pages.h"
#include "answer.h"
#include "catalogue.h"
#include "custom.h"
#include "flasher.h"
#include "http_request.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

int updateStateText(char* buf, size_t size, int* done, int* idle)
{
    if (!buf || size == 0)
        return 0;
    int percent = Flasher::done.load();
    int idleValue = 1;
    const int state = Flasher::state.load();
    switch (state) {
    case kUpdPrenatal:
        std::snprintf(buf, size, "%s", getmuText("Idle (ready for update)"));
        break;
    case kUpdFailed: {
        char why[64];
        Flasher::stateText(why, sizeof why);
        const std::string info = Flasher::info();
        char head[512];
        std::snprintf(head, sizeof head, getmuText("Update %s:"), info.c_str());
        std::snprintf(buf, size, "%s %s", head, why);
        break;
    }
    case kUpdAlive:
        std::snprintf(buf, size, "%s", getmuText("Update is starting. Please wait..."));
        break;
    case kUpdVerifying:
    case kUpdWorking:
    case kUpdWaitRestart:
        if (state == kUpdWorking)
            percent = std::min(percent, 98);
        else if (state == kUpdWaitRestart)
            percent = 99;
        std::snprintf(buf, size, getmuText("Update in progress: %d&#37; done. Please wait..."), percent);
        break;
    case kUpdRestart:
        std::snprintf(buf, size, "%s", getmuText("The device is restarting."));
        percent = 100;
        idleValue = 18;
        break;
    default:
        Flasher::stateText(buf, size);
        break;
    }
    if (done)
        *done = percent;
    if (idle)
        *idle = idleValue;
    return int(std::strlen(buf));
}

int updatecheck_page(HttpRequest* req, PageEntry*)
{
    const int fd = req->uploadFd;
    bool started = false;
    // precheck refuses while an update runs and resets the published state
    // otherwise.
    if (fd >= 0 && Flasher::precheck(fd) == 0) {
        const std::string name = req->uploadName ? req->uploadName : "";
        req->uploadFd = -1;  // the task owns the descriptor, also when it refuses
        started = startUpdate(fd, name.c_str()) == 0;
    }
    req->refreshDelay = 2;
    if (started) {
        req->refreshPath = "/maintenance/updater.html";
        return wait_page(custom, req, getmuText("Update file is verified. Please wait..."));
    }
    req->refreshPath = "/maintenance/update.html";
    return wait_page(custom, req, getmuText("Unrecognizable update file: the file is wrong or corrupted."));
}

int updatestate_page(HttpRequest* req, PageEntry*)
{
    char text[600];
    int done = 0;
    int idle = 1;
    const int n = updateStateText(text, sizeof text - 32, &done, &idle);
    std::snprintf(text + n, sizeof text - size_t(n), "|%d|%d|", idle, done);
    // The state changes from poll to poll: send200 marks it no-cache.
    req->mimeOverride = "text/plain";
    req->send200(text);
    return HttpRequest::DONE;
}

int update_page(HttpRequest* req, PageEntry*)
{
    char text[600];
    int done = 0;
    int idle = 1;
    updateStateText(text, sizeof text, &done, &idle);
    req->mimeOverride = "text/html";
    // The uploaded file's name in info is escaped by the update task.
    const std::string info = Flasher::info();
    if (!info.empty())
        req->setVar("FlasherInfo", info.c_str());
    req->setVar("DisplayMsg", text);
    req->setVarf("Done", "%d", done);
    req->setVarf("Idle", "%d", idle);
    if (done != 0)
        return show_page(custom, req, "/maintenance/updater.html");
    return 1;
}
