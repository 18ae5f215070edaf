/*
 * TestRouter is a PageLogic that the web engine's tests drive. admit() screens each request by
 * path before anything else, and dispatch() lets POSTs through without serving them. serve()
 * writes the request's head fields into a map guarded by a mutex and then picks an answer by path.
 * It hands a descriptor and read mode to respond(), or finishes a short answer with send200 and
 * DONE. Static atomic counters track instances made and deleted, admissions and serves, and seen()
 * reads back the last recorded fields.
 */
#include "web_router.h"
#include "http_request.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

// The fixture directory; openFixture joins it with "/" and the requested name.
std::string TestRouter::root;
std::atomic<int> TestRouter::admitted{0};
std::atomic<int> TestRouter::served{0};
std::atomic<int> TestRouter::made{0};
std::atomic<int> TestRouter::deleted{0};

namespace {
// Guards g_seen, since seen() can read it while a request is being recorded.
std::mutex g_seenMutex;
// Holds only the last served request: each record() overwrites every key.
std::map<std::string, std::string> g_seen;

void record(HttpRequest* r)
{
    // A null head field is stored as "(none)", so a test can tell a missing header from an empty
    // one.
    auto txt = [](const char* p) { return p ? std::string(p) : std::string("(none)"); };
    std::lock_guard<std::mutex> l(g_seenMutex);
    g_seen["cookie"] = txt(r->cookie);
    g_seen["userAgent"] = txt(r->userAgent);
    g_seen["host"] = txt(r->host);
    g_seen["hostHeader"] = txt(r->hostHeader);
    g_seen["origin"] = txt(r->origin);
    g_seen["secFetchSite"] = txt(r->secFetchSite);
    g_seen["referer"] = txt(r->referer);
    g_seen["upload"] = r->uploadFd >= 0 ? "yes" : "no";
    g_seen["uploadName"] = txt(r->uploadName);
    g_seen["mode"] = std::to_string(r->mode);
}

// Everything before the first '?': "/pipe?500" gives "/pipe", and a URI without '?' is returned
// whole.
std::string pathOf(const char* uri)
{
    std::string p(uri);
    size_t q = p.find('?');
    return q == std::string::npos ? p : p.substr(0, q);
}

// Everything after the first '?': "/pipe?500" gives "500"; no '?' gives an empty string.
std::string queryOf(const char* uri)
{
    const char* q = std::strchr(uri, '?');
    return q ? std::string(q + 1) : std::string();
}

// Any name containing ".." gets -1, so "/raw/../x" is answered 404 like a missing file.
int openFixture(const std::string& name)
{
    if (name.find("..") != std::string::npos)
        return -1;
    return open((TestRouter::root + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
}

// A pipe fed by a thread of its own; the read end, or -1.
int feedPipe(std::string head, long n)
{
    // The writer thread is detached and owns the write end; closing it gives the reader
    // end-of-file after head plus n bytes.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::thread([w = p[1], head, n] {
        if (!head.empty() && write(w, head.data(), head.size()) < 0) {
            close(w);
            return;
        }
        char block[4096];
        // Each block is refilled from the absolute offset, so a partial write keeps the pattern
        // continuous. For n = 5000, the blocks are 4096 and then 904 bytes; a write returning 0 or
        // less ends the feed.
        for (long off = 0; off < n;) {
            const long k = std::min<long>(sizeof block, n - off);
            for (long i = 0; i < k; ++i)
                block[i] = pipeByte(off + i);
            ssize_t r = write(w, block, size_t(k));
            if (r <= 0)
                break;
            off += r;
        }
        close(w);
    }).detach();
    return p[0];
}

std::string uploadDigest(int fd)
{
    if (fd < 0)
        return "no file";
    // Rewinds first, so the digest covers the whole upload whatever the file offset was.
    lseek(fd, 0, SEEK_SET);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buf[8192];
    long size = 0;
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) {
        EVP_DigestUpdate(ctx, buf, size_t(r));
        size += r;
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    // The result is "<bytes read> <hex digest>"; a descriptor below 0 gives "no file" instead.
    std::string out = std::to_string(size) + " ";
    char hex[3];
    for (unsigned i = 0; i < len; ++i) {
        // Two lowercase hex digits per byte; hex holds the two digits plus the terminator.
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}
}  // namespace

// Paired with deleted, so a test can compare instances made with instances destroyed.
PageLogic* TestRouter::make()
{
    ++made;
    return new TestRouter;
}

// Every admission is counted, refused ones included. The query is stripped first, so "/refuse?x"
// is refused too, and both refusals answer and then return false.
bool TestRouter::admit(HttpRequest* req)
{
    ++admitted;
    const std::string p = pathOf(req->uri);
    if (p == "/refuse") {
        req->send403();
        return false;
    }
    if (p == "/moved") {
        req->send302("/elsewhere.html");
        return false;
    }
    return true;
}

bool TestRouter::dispatch(HttpRequest* req)
{
    // POSTs return true here without serving; other methods get whatever req->serve() returns.
    if (req->method == HttpRequest::POST)
        return true;
    return req->serve();
}

std::string TestRouter::seen(const std::string& field)
{
    std::lock_guard<std::mutex> l(g_seenMutex);
    // An unknown field name gives an empty string.
    auto it = g_seen.find(field);
    return it == g_seen.end() ? std::string() : it->second;
}

bool TestRouter::serve(HttpRequest* req)
{
    record(req);
    ++served;
    const std::string p = pathOf(req->uri);
    if (p.rfind("/raw/", 0) == 0) {
        int fd = openFixture(p.substr(5));
        if (fd < 0) {
            req->send404();
            // A missing fixture is answered directly: 404, state DONE, and true, without
            // respond().
            req->state = HttpRequest::DONE;
            return true;
        }
        // The low 8 bits carry the read mode and the rest carry the descriptor, so descriptor 7
        // gives 7*256 + FILE_READ.
        return req->respond(fd * 256 + HttpRequest::FILE_READ);
    }
    if (p.rfind("/tpl/", 0) == 0) {
        int fd = openFixture(p.substr(5));
        if (fd < 0) {
            req->send404();
            req->state = HttpRequest::DONE;
            return true;
        }
        return req->respond(fd * 256 + HttpRequest::BUFFER_READ);
    }
    if (p == "/pipe") {
        const std::string q = queryOf(req->uri);
        req->mimeOverride = "text/plain";
        // The query is the byte count through atol: "?5000" gives 5000, an empty query gives 1000,
        // and a non-numeric one gives 0. A failed pipe is passed on as -1.
        int fd = feedPipe("", q.empty() ? 1000 : std::atol(q.c_str()));
        return req->respond(fd < 0 ? -1 : fd * 256 + HttpRequest::PIPE_READ);
    }
    if (p == "/rawpipe") {
        // The pipe carries its own status line and headers, then 100 pattern bytes.
        int fd = feedPipe("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n", 100);
        return req->respond(fd < 0 ? -1 : fd * 256 + HttpRequest::PIPE_READRAW);
    }
    if (p == "/form") {
        std::string fields;
        // A POST with a form body uses formStart..formEnd; otherwise, even for POST, the query
        // string is used.
        if (req->method == HttpRequest::POST && req->formStart)
            fields.assign(req->formStart, size_t(req->formEnd - req->formStart));
        else
            fields = queryOf(req->uri);
        std::string text;
        size_t start = 0;
        // Each '&'-separated piece becomes one line. "a=1&b=2" gives "a=1\nb=2\n", a trailing '&'
        // adds an empty line, and empty fields give an empty body.
        while (start <= fields.size() && !fields.empty()) {
            size_t amp = fields.find('&', start);
            text += fields.substr(start, amp == std::string::npos ? std::string::npos : amp - start) + "\n";
            if (amp == std::string::npos)
                break;
            start = amp + 1;
        }
        req->mimeOverride = "text/plain";
        req->send200(text.c_str());
        return req->respond(HttpRequest::DONE);
    }
    if (p == "/upload") {
        const std::string text = uploadDigest(req->uploadFd);
        req->mimeOverride = "text/plain";
        req->send200(text.c_str());
        return req->respond(HttpRequest::DONE);
    }
    if (p == "/short") {
        req->mimeOverride = "text/plain";
        req->send200("short");
        return req->respond(HttpRequest::DONE);
    }
    // respond(0) is the handler failure that the header lists as 500.
    if (p == "/fail")
        return req->respond(0);
    if (p == "/attach") {
        req->mimeOverride = "text/plain";
        // A heap copy made with strdup is handed to the request as the attachment name.
        req->attachmentName = strdup("params.txt");
        req->send200("x");
        return req->respond(HttpRequest::DONE);
    }
    // Any other path gets the same 404-and-DONE answer as a missing fixture.
    req->send404();
    req->state = HttpRequest::DONE;
    return true;
}
