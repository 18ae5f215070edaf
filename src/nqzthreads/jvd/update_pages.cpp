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

namespace {

// Why an update failed, in words (translated); empty for an unknown code.
const char* failureText(int error)
{
    // An unknown code gives "", so the caller adds no separating space.
    switch (error) {
    case kUpdErrWrite:
        return getmuText("The flash memory could not be written.");
    case kUpdErrFile:
        return getmuText("The file is damaged: its length or checksum is wrong.");
    case kUpdErrSignature:
        return getmuText("The file's signature is not valid.");
    case kUpdErrExamine:
        return getmuText("The file could not be read.");
    case kUpdErrIncompatible:
        return getmuText("The file is not made for this device.");
    default:
        return "";
    }
}

}  // namespace

int updateStateText(char* buf, size_t size, int* done, int* idle)
{
    // With no buffer the function returns 0 without reading any state, and `done` and `idle` are
    // left as they are.
    if (!buf || size == 0)
        return 0;
    // Progress and state are two separate atomic loads, so they can come from different moments of
    // the update.
    int percent = Flasher::done.load();
    int idleValue = 1;
    const int state = Flasher::state.load();
    switch (state) {
    case kUpdPrenatal:
        std::snprintf(buf, size, "%s", getmuText("Idle (ready for update)"));
        break;
    case kUpdFailed: {
        char codes[64];
        Flasher::stateText(codes, sizeof codes);
        const std::string info = Flasher::info();
        char head[512];
        // Example: no info and a bad signature give "Update failed: The file's signature is not
        // valid. " followed by the state codes.
        if (info.empty())
            std::snprintf(head, sizeof head, "%s", getmuText("Update failed:"));
        else
            std::snprintf(head, sizeof head, getmuText("Update %s:"), info.c_str());
        const char* why = failureText(Flasher::error.load());
        std::snprintf(buf, size, "%s %s%s%s", head, why, *why ? " " : "", codes);
        break;
    }
    case kUpdAlive:
        std::snprintf(buf, size, "%s", getmuText("Update is starting. Please wait..."));
        break;
    case kUpdVerifying:
    case kUpdWorking:
    case kUpdWaitRestart:
        // While working, progress is capped at 98 and waiting for restart reports 99, so 100
        // appears only in the restart state; verifying reports the raw value.
        if (state == kUpdWorking)
            percent = std::min(percent, 98);
        else if (state == kUpdWaitRestart)
            percent = 99;
        std::snprintf(buf, size, getmuText("Update in progress: %d&#37; done. Please wait..."), percent);
        break;
    case kUpdRestart:
        std::snprintf(buf, size, "%s", getmuText("The device is restarting."));
        percent = 100;
        // Only the restart state sets `idle` to 18; every other state leaves it at 1.
        idleValue = 18;
        break;
    default:
        // An unlisted state is shown as the flasher's own state text, with the loaded percentage.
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
        // The name is copied before the task starts, so the later call does not depend on the
        // request's own buffer.
        const std::string name = req->uploadName ? req->uploadName : "";
        req->uploadFd = -1;  // the task owns the descriptor, also when it refuses
        // `started` is true only when startUpdate returns 0.
        started = startUpdate(fd, name.c_str()) == 0;
    }
    req->refreshDelay = 2;
    if (started) {
        req->refreshPath = "/maintenance/updater.html";
        return wait_page(custom, req, getmuText("Update file is verified. Please wait..."));
    }
    req->refreshPath = "/maintenance/update.html";
    // A failed start is reported as a file that is too large or as one that is not recognised;
    // both wait pages refresh to the update page after 2.
    if (req->uploadTooLarge()) {
        char text[256];
        std::snprintf(text, sizeof text,
                      getmuText("The update file is too large: at most %d MB can be uploaded."),
                      kMaxUpload / 1000000);
        return wait_page(custom, req, text);
    }
    return wait_page(custom, req, getmuText("Unrecognizable update file: the file is wrong or corrupted."));
}

int updatestate_page(HttpRequest* req, PageEntry*)
{
    char text[600];
    int done = 0;
    int idle = 1;
    // Thirty-two bytes are held back for "|idle|done|": two ints need at most 11 characters each,
    // plus 3 bars, which is 25. A poll can return "Update in progress: 42&#37; done. Please
    // wait...|1|42|".
    const int n = updateStateText(text, sizeof text - 32, &done, &idle);
    std::snprintf(text + n, sizeof text - size_t(n), "|%d|%d|", idle, done);
    // The state changes from poll to poll: send200 marks it no-cache.
    req->mimeOverride = "text/plain";
    req->send200(text);
    // DONE means the answer has been sent and no page template follows.
    return HttpRequest::DONE;
}

int update_page(HttpRequest* req, PageEntry*)
{
    char text[600];
    int done = 0;
    int idle = 1;
    // The full buffer is used here because nothing is appended.
    updateStateText(text, sizeof text, &done, &idle);
    req->mimeOverride = "text/html";
    // The uploaded file's name in info is escaped by the update task.
    const std::string info = Flasher::info();
    // "FlasherInfo" is set only when the update task has published info.
    if (!info.empty())
        req->setVar("FlasherInfo", info.c_str());
    req->setVar("DisplayMsg", text);
    req->setVarf("Done", "%d", done);
    req->setVarf("Idle", "%d", idle);
    // Any progress other than 0 switches to the updater page; 0 keeps the page that was asked for,
    // which covers the idle state and also a failure or a start that has made no progress.
    if (done != 0)
        return show_page(custom, req, "/maintenance/updater.html");
    return 1;
}
