// Library: web.
//
// The page logic: the page table, the lookup of a request path, the access
// check against the request's session and the call of a page's handler.
// One object serves every connection thread without a lock: it holds no
// per-request data (the page found is handed back to the caller), and the
// table is constant after indexPages. The product makes the one instance
// (ProductCustom, src/nqzthreads/jvd) and keeps it until the process ends;
// end() makes every lookup fail from then on.
#pragma once
#include <atomic>

class HttpRequest;
struct PageEntry;

// A page handler's result: 0 or below a failure (500), except PAGE_ABSENT;
// 1 serve the page's own file or template, otherwise descriptor × 256 +
// response state (HttpRequest::FILE_READ, PIPE_READ, PIPE_READRAW,
// BUFFER_READ), or HttpRequest::DONE when the handler wrote its whole answer.
using PageHandler = int (*)(HttpRequest* req, PageEntry* page);

// The handler's result for a page this model does not have (a feature or a
// port it lacks, a number that names nothing): answered 404 like a page
// that is not in the table.
constexpr int PAGE_ABSENT = -404;

enum : int {
    PAGE_RAW = 0x1,       // sent unchanged: no template, no head variables
    PAGE_REFRESH = 0x2,   // the request refreshes the session's last access
    PAGE_ENGINE = 0x8,    // template engine mode
    PAGE_NUMBERED = 0x10, // an 'N' in the path stands for a decimal number
};

// Access levels of a row.
enum : int {
    LEVEL_OPEN = 0,     // no session needed, nothing set
    LEVEL_PUBLIC = 1,   // anybody; session variables with a valid key
    LEVEL_USER = 2,
    LEVEL_USBMGR = 3,
    LEVEL_ADMIN = 4,
    LEVEL_SPECIAL = 5,  // slot 16 of the session table only
};

struct PageEntry {
    const char* path;
    int level;
    int flags;
    PageHandler handler;  // null: the file or template is served
    const char* fileName; // after the path's last '/', set by indexPages
};

class Custom {
public:
    Custom(PageEntry* table, int rows);
    virtual ~Custom();

    virtual const char* productName();
    virtual int alwaysTrue() { return 1; }
    // Checks the row's level against the request's session and sets the
    // session's page variables ("SessUsr", "SessKey", "SessAdm" for an
    // administrator, "SessMgr" for rights of a USB manager or more, "SessGod").
    // False: refused, "ErrMsg" and userLevel set.
    virtual bool checkAccess(int page, HttpRequest* req);
    // The end of the page logic (the listener ends): every lookup fails
    // from now on; the object itself stays.
    virtual void end();
    // The answer to a plain-HTTP request while plain HTTP is not allowed
    // and a server key exists: a handler result, or 0 when the logic has
    // none (the page is then served as usual).
    virtual int redirectPlain(HttpRequest* req);

    // The element count of a template list token: no name 1; a family
    // ("name_") its highest visible index; else the parameter's count, 0
    // when it does not exist.
    static int paramCount(const char* name);
    // A parameter's text for templates: with index >= 0 and a family name
    // (3 or more characters ending in '_') the member name + index (its
    // current row's text), else name with the list selector index. The
    // length; 0 and the buffer untouched for a missing parameter.
    static int paramText(const char* name, int index, char* buffer, int size);

    // The row of a request path, or -1 (a ".html" path not in the table)
    // or 0 (any other path: a raw file). *pageNumber: the number of a
    // numbered row, else -1.
    int findPage(const char* path, int* pageNumber) const;
    // The number in path where row has 'N', 0 for none there; -1: no match.
    static int matchNumbered(const PageEntry* row, const char* path);
    // The table path of a row and the length of its directory part (up to
    // its last '/'); "" and 0 for no row.
    const char* currentPath(int page, int* dirLength) const;
    bool isRawFile(int page) const;
    bool hasFlag8(int page) const;
    // False for a row of a page this model does not have (a feature it
    // lacks): the handler does not run and the page answers 404.
    virtual bool hasPage(int page) const;
    // Outside the table 0; a page the model does not have PAGE_ABSENT; no
    // handler 1; else the handler's result.
    int callHandler(int page, HttpRequest* req) const;
    void indexPages();
    // The row, null outside 0..npages-1.
    PageEntry* row(int page) const;

    // The CA certificates 802.1X may use ("/etc/certs/802.1x/????????.0"):
    // one that does not parse is removed, one not self-signed skipped; the
    // others, numbered from 1, give "CAcertCN_", "CAcertOHash_" and
    // "CAcertExp_" (escaped) and "CAcerts#" their number.
    static void setCaCertVars(HttpRequest* req);

    // Rows in the table; -1 once the logic has ended.
    static std::atomic<int> npages;

protected:
    PageEntry* pages_;
};

// The page logic of the running web server; null before it is made.
extern Custom* custom;


// The login page ("/index.html"): with the form action "set" checks the
// name and password against the three accounts and, when they fit, opens a
// session and redirects to "/start.html" with the cookie.
int login_page(HttpRequest* req, PageEntry* page);
