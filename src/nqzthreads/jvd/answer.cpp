// The answering routines of the product's pages: a template through a
// pipe, the waiting page, the redirector to HTTPS and the exit page.
#include "answer.h"
#include "applog.h"
#include "custom.h"
#include "http_request.h"
#include "sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int show_page(Custom*, HttpRequest* req, const char* path)
{
    if (!req || !path)
        return -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        LOGF_ERROR("jvd", kLogConsole, "show_page %s:%d pipe failed: %s", "answer", __LINE__,
                   std::strerror(errno));
        return -1;
    }
    // The include token of the template; the expansion reads it whole.
    const std::string token = std::string("{.") + path + "}\n";
    const bool written = ::write(fds[1], token.data(), token.size()) == ssize_t(token.size());
    ::close(fds[1]);
    if (!written) {
        ::close(fds[0]);
        return -1;
    }
    req->mimeOverride = "text/html";
    return fds[0] * 256 + HttpRequest::BUFFER_READ;
}

int wait_page(Custom* custom, HttpRequest* req, const char* message)
{
    if (!req)
        return -1;
    if (!req->refreshPath)
        req->refreshPath = "/start.html";
    if (message && *message)
        req->setVar("DisplayMsg", message);
    req->setVarf("HowLong", "%d", req->refreshDelay);
    return show_page(custom, req, "/wait4.html");
}

int redirector(Custom* custom, HttpRequest* req, int flag)
{
    if (!req)
        return -1;
    req->refreshPath = "/start.html";
    req->refreshDelay = flag ? -3 : 1;
    return show_page(custom, req, "/redirector.html");
}

int exit_page(HttpRequest* req, PageEntry*)
{
    const char* key = req->cookie ? std::strstr(req->cookie, "SessKey=") : nullptr;
    if (key) {
        char copy[17] = {};
        std::snprintf(copy, sizeof copy, "%s", key + 8);
        sessEnd(sessKeys, copy);
    }
    req->clearVars();
    return show_page(custom, req, "/index.html");
}
