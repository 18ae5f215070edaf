// Library: web.
// The web server's record: its start creates and starts the listener
// `Httpd` on `pif` with the service ports `_httpp`, `_httpsp`, `_ippp`.
#pragma once
#include "httpd.h"
#include "service_record.h"

struct WebService : ServiceRecord {
    // Makes the page logic the listener serves (the product's pages); init
    // fills it.
    PageLogicMaker pageLogic = nullptr;
    // The listener its last start made, while it runs (tests read its
    // counters).
    Httpd* listener = nullptr;
};
WebService& webService();
