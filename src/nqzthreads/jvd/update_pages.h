// Library: jvd.
//
// The firmware update pages. The upload target accepts an update file and
// hands its descriptor to the update task (flasher.h); the update page and
// its polled state show the task's progress. Handlers run in the
// connection's thread and read the task's state through its atomics and
// copies.
#pragma once
#include <cstddef>

class HttpRequest;
struct PageEntry;

// The progress text of the update task (translated) into buf; *done the
// percentage shown, *idle 1, or 18 once the device restarts. Its length.
int updateStateText(char* buf, size_t size, int* done, int* idle);

// "/maintenance/updatecheck.html": an upload that passes the header test
// while no update runs starts the update (the task owns the descriptor
// from then on) and shows the waiting page towards
// "/maintenance/updater.html"; anything else the waiting page
// "Unrecognizable update file..." towards "/maintenance/update.html".
int updatecheck_page(HttpRequest* req, PageEntry* page);
// "/maintenance/updatestate.html": the state text followed by
// "|idle|done|" as the whole 200 answer.
int updatestate_page(HttpRequest* req, PageEntry* page);
// "/maintenance/update.html" and "/maintenance/updater.html": "DisplayMsg",
// "Done", "Idle" and "FlasherInfo"; once the task reports progress the
// answer is "/maintenance/updater.html".
int update_page(HttpRequest* req, PageEntry* page);
