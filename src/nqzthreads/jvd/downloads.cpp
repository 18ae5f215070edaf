// The downloads under "/txt/" and "/bin/": parameter listings, logs,
// certificate files and the workload picture.
#include "answer.h"
#include "bmp_image.h"
#include "catalogue.h"
#include "custom.h"
#include "htmlstrm.h"
#include "http_request.h"
#include "info_pages.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"
#include "ticks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The file copy of a download row: the row's own file, whatever its mode
// (the certificate store keeps imported files owner-only). Unlike the
// information page's file view it serves no path a request names, and no
// row names a private key.
void ownFileStream(HtmlStreamer* st)
{
    HtmlPathStreamer* s = static_cast<HtmlPathStreamer*>(st);
    streamRegularFile(s, sysPath(s->path ? s->path : ""), false);
}

struct Download {
    const char* name;  // a prefix of the page's file name
    const char* file;  // null: the row's name is the streamer's path
    void (*body)(HtmlStreamer*);
    const char* attachment;
};

const Download kDownloads[] = {
    {"monilog", nullptr, html_monilog, "monitor.txt"},
    {"sysmon", nullptr, html_sysmon, "sysmon.txt"},
    {"parameters", "/etc/params.dat", params_download, "parameters.txt"},
    {"hidden", "/etc/params.dat", hidden_download, "hidden.txt"},
    {"cert_req.pem", "/etc/certs/cert_req.pem", ownFileStream, "certreq.csr"},
    {"cert_self.pem", "/etc/certs/cert_srv.pem", ownFileStream, "certssc.crt"},
    {"cert_forg.pem", "/etc/certs/cert_fsrv.pem", ownFileStream, "certimported.pem"},
    {"workload.bmp", kWorkloadPicture, ownFileStream, "workload.bmp"},
};

// When the workload picture was drawn last (ticks); kNever: not yet.
constexpr int64_t kNever = INT64_MIN;
std::atomic<int64_t> g_lastDrawing{kNever};

bool isTokenChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

void listParams(HtmlStreamer* st, bool hidden)
{
    HtmlPathStreamer* s = static_cast<HtmlPathStreamer*>(st);
    const char* path = "/etc/params.dat";
    const int fd = open(sysPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        s->printf("sorry, can't open %s, reason: %s\n", path, std::strerror(errno));
        return;
    }
    close(fd);
    int count = 0;
    Param* const* items = paramTable().items(&count);
    auto listed = [hidden](Param* p) {
        const uint32_t f = p->getFlags();
        if (f & PF_HIDDEN)
            return false;
        return hidden ? (f & (PF_NOSNMP | PF_VOLATILE)) != 0 : (f & (PF_RDONLY | PF_NOSNMP | PF_VOLATILE)) == 0;
    };
    int width = 0;
    for (int i = 0; i < count; ++i)
        if (listed(items[i]))
            width = std::max(width, int(std::strlen(items[i]->name)));
    for (int i = 0; i < count; ++i) {
        Param* p = items[i];
        if (!listed(p))
            continue;
        char value[1024];
        const int n = p->toString(value, sizeof value, hidden);
        std::string line;
        char head[128];
        std::snprintf(head, sizeof head, " %-*s = ", width, p->name);
        line = head;
        line.append(value, size_t(n > 0 ? std::min(n, int(sizeof value) - 1) : 0));
        if (hidden && (p->getFlags() & PF_VOLATILE))
            line += " (temporarily)";
        line += "\r\n";
        if (!s->write(line.data(), int(line.size())))
            return;
    }
}

}  // namespace

std::string attachmentValue(const std::string& name)
{
    bool token = !name.empty();
    for (unsigned char c : name)
        token = token && isTokenChar(c);
    if (token)
        return name;
    std::string out = "\"";
    for (unsigned char c : name)
        out += (c < 0x20 || c == 0x7f || c == '"' || c == '\\') ? '_' : char(c);
    return out + "\"";
}

void params_download(HtmlStreamer* s)
{
    listParams(s, false);
}

void hidden_download(HtmlStreamer* s)
{
    listParams(s, true);
}

int download_page(HttpRequest* req, PageEntry*)
{
    int dirLength = 0;
    const char* table = custom ? custom->currentPath(req->pageIndex, &dirLength) : "";
    const char* fileName = table + dirLength;
    const Download* row = nullptr;
    if (*fileName) {
        for (const Download& d : kDownloads) {
            if (std::strncmp(fileName, d.name, std::strlen(d.name)) == 0) {
                row = &d;
                break;
            }
        }
    }
    if (!row)
        return wait_page(custom, req, getmuText("Invalid request."));
    if (std::strcmp(row->name, "workload.bmp") == 0) {
        const int64_t now = getTicks();
        int64_t last = g_lastDrawing.load();
        if ((last == kNever || now - last > 100) && g_lastDrawing.compare_exchange_strong(last, now)) {
            BmpImage picture(768, 128);
            picture.drawLoad(true, sysPath(kWorkloadPicture).c_str());
        }
    }
    // A certificate, request or picture that is not there is no download:
    // 404, not an attachment that holds an error text.
    if (row->body == ownFileStream) {
        struct stat st{};
        if (stat(sysPath(row->file).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            return PAGE_ABSENT;
    }
    std::free(req->attachmentName);
    req->attachmentName = nullptr;
    if (std::strncmp(table, "/bin/", 5) == 0) {
        req->mimeOverride = "application/octet-stream";
        const std::string name = attachmentValue(std::string(product_params.default_name) + "_" + row->attachment);
        req->attachmentName = strdup(name.c_str());
    } else {
        req->mimeOverride = "text/plain";
    }
    HtmlPathStreamer* s = new HtmlPathStreamer("GetFileStream", row->file ? row->file : row->name);
    s->callback = row->body;
    return s->launch();
}

