// Library: web.
// The web server's record: its start creates and starts the listener
// `Httpd` on `pif` with the service ports `_httpp`, `_httpsp`, `_ippp`; its
// reload has the listener open the sockets whose description changed (in
// the listener's thread).
#pragma once
#include "httpd.h"
#include "service_record.h"

// The shutdown task after delaySeconds; a task that does not start is
// logged (the process then goes on).
void restartByShutdown(int delaySeconds);

struct WebService : ServiceRecord {
    // Makes the page logic the listener serves (the product's pages); init
    // fills it.
    PageLogicMaker pageLogic = nullptr;
    // How a page's restart ends the process (the restart page: after 4 s);
    // tests put their own in.
    void (*restart)(int delaySeconds) = restartByShutdown;
    // The listener its last start made, while it runs (tests read its
    // counters).
    Httpd* listener = nullptr;
};
WebService& webService();
