/*
 * Builds the product's page table and the per-page model checks from one list, "pages.def",
 * included twice: PAGE rows become entries of my_pages and PAGE_NEEDS rows become kPageNeeds.
 * pageOnModel looks a path up in kPageNeeds, and ProductCustom::hasPage uses it to hide pages the
 * model lacks. ProductCustom loads the login sessions from a file when it is built and saves them
 * in end(). makeProductPageLogic creates the one shared ProductCustom under a mutex and hands out
 * a new CustomLogic on each call.
 */
#include "product_custom.h"
#include "answer.h"
#include "cert_pages.h"
#include "custom_logic.h"
#include "form_pages.h"
#include "info_pages.h"
#include "monitor_pages.h"
#include "net_pages.h"
#include "product_pages.h"
#include "status_pages.h"
#include "wifi_pages.h"
#include "start_page.h"
#include "usb_pages.h"
#include "http_request.h"
#include "paths.h"
#include "product.h"
#include "product_features.h"
#include "paramdefs.h"
#include "ptable.h"
#include "sessions.h"
#include "update_pages.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {
constexpr PageHandler NONE = nullptr;
const char* const kSessionFile = "/var/sessions.raw";
}  // namespace

PageEntry my_pages[] = {
#define PAGE(path, level, flags, handler) {path, level, flags, handler, nullptr},
#define PAGE_NEEDS(path, what)
#include "pages.def"
#undef PAGE_NEEDS
#undef PAGE
};
// The row count tells Custom the table's size and restores npages when a listener is made again.
const int kMyPagesCount = int(sizeof my_pages / sizeof my_pages[0]);

namespace {

struct PageNeeds {
    const char* path;
    const char* what;
};

const PageNeeds kPageNeeds[] = {
#define PAGE(path, level, flags, handler)
#define PAGE_NEEDS(path, what) {path, what},
#include "pages.def"
#undef PAGE_NEEDS
#undef PAGE
};

}  // namespace

bool pageOnModel(const char* path)
{
    for (const PageNeeds& n : kPageNeeds) {
        // A null path matches no row; the first row with the path decides.
        if (!path || std::strcmp(n.path, path) != 0)
            continue;
        // A text starting with '?' asks whether the parameter named after it exists; any other
        // text is a feature name.
        if (n.what[0] == '?')
            return paramTable().find(n.what + 1) != nullptr;
        return hasFeature(n.what);
    }
    return true;
}

ProductCustom::ProductCustom() : Custom(my_pages, kMyPagesCount)
{
    std::setvbuf(stdin, nullptr, _IOLBF, 0);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A start without its parameter file runs on the factory settings
    // (after a reset, or a file lost): no session of before opens a page.
    if (!paramTable().fileLoaded())
        unlink(sysPath(kSessionFile).c_str());
    sessLoad(sessKeys, sysPath(kSessionFile).c_str());
}

bool ProductCustom::hasPage(int page) const
{
    const PageEntry* r = row(page);
    // An index with no row stays allowed.
    return !r || pageOnModel(r->path);
}

ProductCustom::~ProductCustom()
{
    ProductCustom::end();
}

void ProductCustom::end()
{
    // An npages below 0 is taken as already ended, so the destructor after an explicit end() saves
    // the sessions only once.
    if (npages < 0)
        return;
    sessSave(sessKeys, sysPath(kSessionFile).c_str());
    Custom::end();
}

int ProductCustom::redirectPlain(HttpRequest* req)
{
    return redirector(this, req, 1);
}

const char* ProductCustom::productName()
{
    return product_params.product_name;
}

PageLogic* makeProductPageLogic()
{
    static std::mutex made;
    std::lock_guard<std::mutex> lock(made);
    // One ProductCustom serves all listeners, while each call gets its own CustomLogic.
    if (!custom) {
        custom = new ProductCustom;
    } else if (Custom::npages < 0) {
        // A listener made again: the same object serves on.
        Custom::npages = kMyPagesCount;
    }
    return new CustomLogic;
}
