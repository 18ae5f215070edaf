// Library: jvd.
//
// The product's page logic: the page table of the product's 98 pages and
// the logins kept across restarts in "/var/sessions.raw". The first
// makeProductPageLogic makes the one ProductCustom (the global `custom`)
// and loads the saved sessions; the logic object it returns belongs to the
// listener, and deleting it saves the sessions and ends `custom`, which
// stays allocated until the process exits (connections may still read it).
#pragma once
#include "custom.h"
#include "page_logic.h"

class ProductCustom : public Custom {
public:
    ProductCustom();
    ~ProductCustom() override;
    const char* productName() override;
    // The redirector page to HTTPS.
    int redirectPlain(HttpRequest* req) override;
    // The page table's PAGE_NEEDS rows: a page of a feature the model
    // lacks is answered 404.
    bool hasPage(int page) const override;
    // Saves the sessions, then every lookup fails.
    void end() override;
};

// The page table (pages.def) and its number of rows.
extern PageEntry my_pages[];
extern const int kMyPagesCount;

// False for a table path whose PAGE_NEEDS row the model does not meet (a
// feature it lacks, a parameter hidden on it); true for any other path.
bool pageOnModel(const char* path);

// The page logic maker handed to Httpd.
PageLogic* makeProductPageLogic();
