#include "custom.h"
#include "encode.h"
#include "http_request.h"
#include "param_access.h"
#include "sessions.h"
#include "paramdefs.h"
#include "ptable.h"
#include "template_params.h"
#include <cstdio>

#include <cstdlib>
#include <climits>
#include <cstring>
#include <string>

std::atomic<int> Custom::npages{-1};
Custom* custom = nullptr;

Custom::Custom(PageEntry* table, int rows) : pages_(table)
{
    npages = rows;
    indexPages();
}

Custom::~Custom()
{
    npages = -1;
}

void Custom::end()
{
    npages = -1;
}

const char* Custom::productName()
{
    return "";
}

void Custom::indexPages()
{
    const int n = npages;
    for (int i = 0; i < n; ++i) {
        const char* slash = std::strrchr(pages_[i].path, '/');
        pages_[i].fileName = slash ? slash + 1 : pages_[i].path;
    }
}

PageEntry* Custom::row(int page) const
{
    if (!pages_ || page < 0 || page >= npages)
        return nullptr;
    return &pages_[page];
}

int Custom::matchNumbered(const PageEntry* row, const char* path)
{
    if (!row || !path)
        return -1;
    const char* r = row->path;
    const char* p = path;
    int number = 0;
    for (;;) {
        // A number stands where the row has 'N'; otherwise the characters
        // are compared as they are (a literal 'N' matches with number 0).
        if (*r == 'N' && *p >= '0' && *p <= '9') {
            // A number beyond int names no page (it must not wrap round
            // onto a small one).
            long long n = 0;
            while (*p >= '0' && *p <= '9') {
                n = n * 10 + (*p - '0');
                if (n > INT_MAX)
                    return -1;
                ++p;
            }
            number = int(n);
            ++r;
            continue;
        }
        if (*r != *p)
            return -1;
        if (!*r)
            return number;
        ++r;
        ++p;
    }
}

int Custom::findPage(const char* path, int* pageNumber) const
{
    if (pageNumber)
        *pageNumber = -1;
    const int n = npages;
    if (n <= 0 || !path || !pages_)
        return -1;
    for (int i = 0; i < n; ++i) {
        if (pages_[i].flags & PAGE_NUMBERED) {
            const int number = matchNumbered(&pages_[i], path);
            if (number >= 0) {
                if (pageNumber)
                    *pageNumber = number;
                return i;
            }
        } else if (std::strcmp(pages_[i].path, path) == 0) {
            return i;
        }
    }
    const size_t len = std::strlen(path);
    if (len > 5 && std::strcmp(path + len - 5, ".html") == 0)
        return -1;
    return 0;
}

const char* Custom::currentPath(int page, int* dirLength) const
{
    const PageEntry* r = row(page);
    if (!r) {
        if (dirLength)
            *dirLength = 0;
        return "";
    }
    if (dirLength) {
        const char* slash = std::strrchr(r->path, '/');
        *dirLength = slash ? int(slash - r->path) + 1 : 0;
    }
    return r->path;
}

bool Custom::isRawFile(int page) const
{
    const PageEntry* r = row(page);
    return r && (r->flags & PAGE_RAW);
}

bool Custom::hasFlag8(int page) const
{
    const PageEntry* r = row(page);
    return r && (r->flags & PAGE_ENGINE);
}

bool Custom::hasPage(int) const
{
    return true;
}

int Custom::callHandler(int page, HttpRequest* req) const
{
    PageEntry* r = row(page);
    if (!r)
        return 0;
    if (!hasPage(page))
        return PAGE_ABSENT;
    if (!r->handler)
        return 1;
    return r->handler(req, r);
}

namespace {

// An account name as a page shows it.
void setNameVar(HttpRequest* req, const char* name)
{
    char escaped[6 * 64 + 1];
    htmlAttrEscape(name, escaped, sizeof escaped);
    req->setVar("SessUsr", escaped);
}

}  // namespace

bool Custom::checkAccess(int page, HttpRequest* req)
{
    const PageEntry* r = row(page);
    if (!r || !req)
        return false;
    // No login needed: everybody is the administrator. The rights are
    // the request's for its whole handling, also when its form turns
    // logins on.
    if (!paramOn(pk::sessKeys)) {
        setNameVar(req, ::paramText(pk::admin_name).c_str());
        req->setVar("SessAdm", "1");
        req->setVar("SessMgr", "1");
        req->userLevel = LEVEL_ADMIN;
        return true;
    }
    // An open page needs no session.
    if (r->level == LEVEL_OPEN)
        return true;
    // The session key from the cookie; "SessKey" counts only when '='
    // follows it. Without one only a public page opens.
    const char* key = req->cookie ? std::strstr(req->cookie, "SessKey") : nullptr;
    if (key && key[7] != '=')
        key = nullptr;
    if (!key) {
        if (r->level == LEVEL_PUBLIC)
            return true;
        req->setVar("ErrMsg", "Illegal request.You are not logged in.");
        return false;
    }
    // The session of the key, kept alive unless the page refreshes itself.
    SessionSlot s;
    const int slot = sessFind(sessKeys, key + 8, (r->flags & PAGE_REFRESH) != 0, &s);
    const int rights = slot >= 0 ? s.rights : 0;
    // A public page opens without a valid session; any other needs a
    // session that has not timed out and the rights of the page.
    if (r->level == LEVEL_PUBLIC) {
        if (slot < 0)
            return true;
    } else {
        if (slot == kSessionUnknown) {
            req->setVar("ErrMsg", "Invalid session key");
            return false;
        }
        if (slot < 0) {
            req->setVar("ErrMsg", "Session key timed out");
            return false;
        }
        if (rights < r->level || (slot == kSpecialSlot && r->level != LEVEL_SPECIAL)) {
            req->setVar("ErrMsg", "Insufficient rights");
            req->userLevel = rights;
            if (slot == kSpecialSlot)
                req->setVar("SessGod", "1");
            return false;
        }
    }
    // The session's key, user and rights for the page.
    req->setVar("SessKey", s.key);
    setNameVar(req, s.userName);
    req->setVar("SessAdm", rights == 4 ? "1" : "0");
    // The USB manager's pages (level 3): a user (rights 2) gets no link to
    // them and no control that only they may use.
    req->setVar("SessMgr", rights >= LEVEL_USBMGR ? "1" : "0");
    req->userLevel = rights;
    if (slot == kSpecialSlot)
        req->setVar("SessGod", "1");
    return true;
}

int Custom::redirectPlain(HttpRequest*)
{
    return 0;
}

int Custom::paramCount(const char* name)
{
    if (!name || !*name)
        return 1;
    const size_t n = std::strlen(name);
    if (n >= 2 && name[n - 1] == '_')
        return paramTable().maxIndex(name, n);
    Param* p = paramTable().find(name);
    return p ? p->count() : 0;
}

int templateParamText(const char* name, int index, char* buffer, int size)
{
    if (!name || !buffer || size <= 0)
        return -1;
    const size_t n = std::strlen(name);
    Param* p;
    uint32_t selector;
    if (index >= 0 && n >= 3 && name[n - 1] == '_') {
        // A family member: its current row; the display flag goes along.
        char key[96];
        std::snprintf(key, sizeof key, "%s%d", name, index & 0xffff);
        p = paramTable().find(key);
        selector = uint32_t(index) | 0x80000000u;
    } else {
        p = paramTable().find(name);
        selector = uint32_t(index);
    }
    if (!p)
        return -1;
    return p->getText(selector, buffer, size_t(size));
}

int Custom::paramText(const char* name, int index, char* buffer, int size)
{
    const int n = templateParamText(name, index, buffer, size);
    return n < 0 ? 0 : n;
}
