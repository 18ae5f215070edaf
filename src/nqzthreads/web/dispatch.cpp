// Request dispatch: the URL is split and normalised, the language chosen,
// the page found and its file resolved under the template root; then the
// access check, the page's handler and the answer.
#include "applog.h"
#include "custom_logic.h"
#include "catalogue.h"
#include "custom.h"
#include "gpio.h"
#include "http_request.h"
#include "moni.h"
#include "param.h"
#include "param_choices.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "ptable.h"
#include "service_ports.h"
#include "tcp.h"
#include "version.h"
#include "web_guard.h"
#include "web_root.h"
#include "web_url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char* const kTemplateRoot = "/romfs/templates";

namespace {

const char* const kRetryExtensions[] = {"html", "htm", "mlc", "php", "cgi"};

enum class FileKind { None, File, Dir };

FileKind kindOf(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return FileKind::None;
    return S_ISDIR(st.st_mode) ? FileKind::Dir : FileKind::File;
}

P3List* languageParam()
{
    return paramTable().find(pk::language);
}

// The value text (the locale name) of the language row with key.
std::string languageValue(const char* key)
{
    P3List* p = languageParam();
    if (!p)
        return "";
    const int row = p->indexOf(key);
    if (row == P3List::kNoRow)
        return "";
    const char* v = p->rows()[row].value;
    return v ? v : "";
}

// Makes the request's language the setting (after the access check).
void persistLanguage(const char* lang)
{
    P3List* p = languageParam();
    if (!p || p->indexOf(lang) == P3List::kNoRow || p->key() == lang)
        return;
    if (paramSet(pk::language, lang))
        paramTable().commitAndSave();
}

// The routing up to the page: the URL split, the language from the path or
// the setting, the path check and the file; false when the request was
// answered.
bool route(HttpRequest* req)
{
    if (req->routed)
        return true;
    req->routed = true;
    char* query = nullptr;
    bool cut = false;
    if (!splitUrl(req->uri, &query, &cut) || req->uri[0] != '/') {
        req->send400();
        req->state = HttpRequest::DONE;
        return false;
    }
    req->formStart = query;
    if (!query)
        req->formEnd = nullptr;
    req->lang[0] = 0;
    normalizePath(req->uri, req->lang);
    req->langFromPath = req->lang[0] != 0;
    if (!req->langFromPath) {
        if (P3List* p = languageParam())
            std::snprintf(req->lang, sizeof req->lang, "%s", p->key().c_str());
    }
    // The request's language for its translations (this thread only).
    if (req->lang[0]) {
        const std::string value = languageValue(req->lang);
        if (!value.empty())
            setThreadLanguage(value.c_str());
    } else if (std::strstr(req->uri, ".htm")) {
        P3List* p = languageParam();
        setThreadLanguage(p ? p->currentValue().c_str() : "");
    }
    if (cut || pathEscapes(req->uri)) {
        req->pageIndex = -1;
        return true;
    }
    req->resolveFile();
    return true;
}

bool serverKeyExists()
{
    return ::access(sysPath("/etc/certs/cert_pkey.pem").c_str(), F_OK) == 0 ||
           ::access(sysPath("/etc/certs/cert_fsrv.pem").c_str(), F_OK) == 0;
}

bool refuse(HttpRequest* req)
{
    if (moniEnabled(MONI_ACC))
        logLine(LogLevel::Info, LogSource{"web", "request", __LINE__}, kLogMoni | MONI_ACC,
                "Access denied: User is not authorized to view page %s.", req->uri);
    req->redirect(req->userLevel <= 2 ? "/index.html" : "/start.html");
    return false;
}

// The origin rule and the access check; false when the request was
// answered (403 or the redirect).
bool checks(HttpRequest* req)
{
    const PageEntry* row = custom ? custom->row(req->pageIndex) : nullptr;
    if (!row)
        return true;  // serve answers 404
    if (req->method == HttpRequest::POST) {
        if (!sameOrigin(req)) {
            if (moniEnabled(MONI_ACC))
                logLine(LogLevel::Info, LogSource{"web", "request", __LINE__}, kLogMoni | MONI_ACC,
                        "Refused a request of page %s from another site.", req->uri);
            req->send403();
            req->state = HttpRequest::DONE;
            return false;
        }
    } else if (changesState(row->path, req)) {
        if (moniEnabled(MONI_ACC))
            logLine(LogLevel::Info, LogSource{"web", "request", __LINE__}, kLogMoni | MONI_ACC,
                    "Refused a change by %s of page %s: only a form may change it.",
                    req->method == HttpRequest::HEAD ? "HEAD" : "GET", req->uri);
        req->send403();
        req->state = HttpRequest::DONE;
        return false;
    }
    if (!custom->checkAccess(req->pageIndex, req))
        return refuse(req);
    if (req->langFromPath && row->level >= LEVEL_USER)
        persistLanguage(req->lang);
    return true;
}

bool serveFile(HttpRequest* req)
{
    // The file resolveFile opened already, when it is a regular one (the
    // look-up opened anything without waiting; a FIFO is opened again here
    // as it always was).
    int fd = req->pathFd;
    req->pathFd = -1;
    struct stat st = req->pathStat;
    bool known = fd >= 0 && S_ISREG(st.st_mode);
    if (fd >= 0 && !known) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        fd = req->path ? openUnderRoot(sysPath(kTemplateRoot), req->path, O_RDONLY, req->rootFd)
                       : -1;
        known = fd >= 0 && fstat(fd, &st) == 0;
    }
    if (fd < 0) {
        req->send404();
        req->state = HttpRequest::DONE;
        return true;
    }
    if (!req->mimeOverride)
        req->mimeOverride = mimeType(req->path);
    const bool empty = known && st.st_size == 0;
    // A template page is expanded for HEAD too: its head carries the
    // expanded length and the page's cache lines, as for GET.
    const int next = empty || custom->isRawFile(req->pageIndex) ? HttpRequest::FILE_READ
                                                                 : HttpRequest::BUFFER_READ;
    return req->respond(fd * 256 + next, known ? &st : nullptr);
}

}  // namespace

CustomLogic::~CustomLogic()
{
    if (custom)
        custom->end();
}

bool CustomLogic::admit(HttpRequest* req)
{
    if (!route(req))
        return false;
    if (!custom || Custom::npages <= 0 || req->pageIndex < 0) {
        req->send404();
        req->state = HttpRequest::DONE;
        return false;
    }
    if (!custom->isRawFile(req->pageIndex))
        req->setHeadVars();
    if (!checks(req))
        return false;
    req->admitted = true;
    return true;
}

bool CustomLogic::dispatch(HttpRequest* req)
{
    if (!route(req))
        return false;
    if (req->method == HttpRequest::POST)
        return true;
    return serve(req);
}

bool CustomLogic::serve(HttpRequest* req)
{
    // No product pages, or none by this name: not found.
    if (!custom || Custom::npages <= 0 || req->pageIndex < 0) {
        req->send404();
        req->state = HttpRequest::DONE;
        return true;
    }
    // Plain HTTP not allowed while a server key exists: the product's
    // redirector answers instead of the page.
    if (!req->isTls() && !paramOn(pk::http_allowed) && serverKeyExists()) {
        const int result = custom->redirectPlain(req);
        if (result != 0)
            return req->respond(result);
    }
    // The page's access checks, once per request.
    if (!req->admitted) {
        if (!custom->isRawFile(req->pageIndex))
            req->setHeadVars();
        if (!checks(req))
            return true;
    }
    // The page's handler; 1 sends the template or file itself.
    const int result = custom->callHandler(req->pageIndex, req);
    if (result == 1)
        return serveFile(req);
    if (result == PAGE_ABSENT) {
        req->send404();
        req->state = HttpRequest::DONE;
        return true;
    }
    if (req->state == HttpRequest::DONE && result == HttpRequest::DONE)
        return true;  // the handler answered itself (a redirect)
    return req->respond(result);
}

int HttpRequest::resolveFile(const char* text)
{
    const char* p = text ? text : uri;
    std::free(path);
    path = nullptr;
    // Closes what an earlier look-up opened for the answer.
    auto dropOpened = [this] {
        if (pathFd >= 0)
            ::close(pathFd);
        pathFd = -1;
        pathStat = {};
    };
    dropOpened();
    if (!custom) {
        pageIndex = -1;
        return -1;
    }
    pageIndex = custom->findPage(p, &pageNumber);
    const std::string root = sysPath(kTemplateRoot);
    if (rootFd < 0)
        rootFd = openRoot(root);
    // Opens full for the answer of a page without handler (nothing runs
    // before the answer that could change the file), with its stat.
    auto openForAnswer = [&](const std::string& full) {
        pathFd = openUnderRoot(root, full, O_RDONLY | O_NONBLOCK | O_NOCTTY, rootFd);
        if (pathFd >= 0 && fstat(pathFd, &pathStat) != 0)
            pathStat = {};
    };
    std::string full;
    if (pageIndex > 0) {
        full = root + custom->row(pageIndex)->path;
    } else {
        std::string cand = root + p;
        // A regular file under the root as named, for the catch-all row:
        // what the look-ups below would find, found by its opening alone.
        const PageEntry* any = pageIndex == 0 ? custom->row(0) : nullptr;
        if (any && !any->handler) {
            openForAnswer(cand);
            if (pathFd >= 0 && S_ISREG(pathStat.st_mode)) {
                path = strdup(cand.c_str());
                return pageIndex;
            }
            dropOpened();
        }
        FileKind kind = kindOf(cand);
        if (kind == FileKind::None) {
            const size_t slash = cand.rfind('/');
            const size_t dot = cand.rfind('.');
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
                const std::string base = cand.substr(0, dot + 1);
                for (const char* ext : kRetryExtensions) {
                    cand = base + ext;
                    kind = kindOf(cand);
                    if (kind != FileKind::None)
                        break;
                }
            }
        }
        if (kind == FileKind::Dir) {
            const std::string dir = cand.back() == '/' ? cand : cand + "/";
            kind = FileKind::None;
            for (const char* ext : kRetryExtensions) {
                cand = dir + "index." + ext;
                kind = kindOf(cand);
                if (kind == FileKind::File)
                    break;
            }
            if (kind != FileKind::File)
                kind = FileKind::None;
        }
        if (kind == FileKind::None) {
            pageIndex = -1;
            return -1;
        }
        pageIndex = custom->findPage(cand.c_str() + root.size(), &pageNumber);
        full = cand;
    }
    if (pageIndex < 0) {
        pageIndex = -1;
        return -1;
    }
    // A page without handler is answered from its file: the look-up that
    // checks it stays under the root opens it for that answer at once.
    const PageEntry* row = custom->row(pageIndex);
    if (row && !row->handler)
        openForAnswer(full);
    if (pathFd < 0 && !staysUnderRoot(root, full, rootFd)) {
        pageIndex = -1;
        return -1;
    }
    path = strdup(full.c_str());
    return pageIndex;
}

void HttpRequest::setHeadVars()
{
    int dirLength = 0;
    const char* table = custom ? custom->currentPath(pageIndex, &dirLength) : "";
    std::string subDir = dirLength >= 3 ? std::string(table + 1, size_t(dirLength - 2)) : "";
    setVar("SubDir", subDir.c_str());
    setVar("FileName", table + dirLength);
    setVar("Host", host ? host : "");
    char port[16];
    std::snprintf(port, sizeof port, "%d", _httpp);
    setVar("HttpPort", port);
    std::snprintf(port, sizeof port, "%d", _httpsp);
    setVar("HttpsPort", port);
    if (moniEnabled(MONI_ACC)) {
        const char* peer = client ? client->peer.text() : "::";
        logLine(LogLevel::Info, LogSource{"web", "request", __LINE__}, kLogMoni | MONI_ACC,
                "%s is visiting page %s (%s).", peer, table, isTls() ? "(SSL/TLS)" : "");
    }
    if (paramChoice<ProtectionTest>(pk::protection_test) == ProtectionTest::test)
        setVar("HeadInfo", getmuText("Port access control: test mode active until device restart."));
    if (gpio.fanFailures > 2)
        setVar("HeadInfo", getmuText("Warning: fan seems not operabel, please contact Vyr support!"));
    const char* version = NqzpSystemParams::sys_version_str;
    if (version && (std::strstr(version, "-dev") || std::strstr(version, "-rc")))
        setVar("SWVerComment", version);
}

void HttpRequest::redirect(const char* target, const char* extraLine)
{
    std::string p = target ? target : "/";
    if (!p.empty() && p[0] == '/')
        p.erase(0, 1);
    // The path's own language goes on into the next page; without one the
    // next page takes the setting's as well.
    if (lang[0] && langFromPath) {
        const size_t dot = p.rfind('.');
        const size_t slash = p.rfind('/');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            p.insert(dot, std::string("_") + lang);
    }
    char location[127];
    std::snprintf(location, sizeof location, "/%s", p.c_str());
    send302(location, extraLine);
    state = DONE;
}
