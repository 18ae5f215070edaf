// The baseline page of bench/web_pages: a small FastCGI responder that
// lighttpd starts (the listening socket on descriptor 0) and that answers
// every request with a start page of 20 port tiles, formatted per request
// and padded to PAGE_SIZE bytes (the size of the appliance's start page).
//
//   PAGE_SIZE=10432 fcgi_page      (started by lighttpd's mod_fastcgi)
#include "fileutil.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum : unsigned char { kBegin = 1, kAbort = 2, kEnd = 3, kParams = 4, kStdin = 5, kStdout = 6 };

void appendRecord(std::string& out, unsigned char type, int id, const char* data, size_t n)
{
    const unsigned char pad = (unsigned char)((8 - n % 8) % 8);
    const unsigned char head[8] = {1, type, (unsigned char)(id >> 8), (unsigned char)id,
                                   (unsigned char)(n >> 8), (unsigned char)n, pad, 0};
    out.append(reinterpret_cast<const char*>(head), 8);
    out.append(data, n);
    out.append(pad, '\0');
}

// The page: a head, 20 port tiles and a padding comment up to size bytes.
std::string page(size_t size)
{
    std::string body =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<title>Start - DS20</title>\n"
        "<link rel=\"stylesheet\" href=\"/css/style.css\">\n</head>\n<body class=\"orange\">\n"
        "<main id=\"content\">\n<section class=\"card\">\n<h2>USB ports</h2>\n<div class=\"tiles\">\n";
    char tile[768];
    for (int port = 1; port <= 20; ++port) {
        const int n = std::snprintf(
            tile, sizeof tile,
            "<article class=\"tile %s\">\n<h3><a href=\"/security/usbport%d.html\">Port %d</a> "
            "<span class=\"chip usb2\">USB 2.0</span></h3>\n<ul><li>Acme Keyboard%d</li>"
            "<li title=\"Acme (1234) Keyboard%d (%04x) SNA%d\">Keyboard%d</li><li>SanDisk Stick%d</li></ul>\n"
            "<p><span class=\"chip free\">Available</span></p>\n<div class=\"foot-line\"><span>"
            "<span class=\"prot status\" title=\"Port access control\"></span> </span></div>\n</article>\n",
            port % 3 ? "free" : "busy", port, port, port, port, port, port, port, port);
        body.append(tile, size_t(n));
    }
    body += "</div>\n</section>\n</main>\n</body>\n</html>\n";
    if (body.size() + 9 < size)
        body += "<!--" + std::string(size - body.size() - 9, '-') + "-->\n\n";
    return body;
}

void serve(int fd, size_t size)
{
    unsigned char head[8];
    std::string content;
    int id = 0;
    bool keep = false;
    while (readFull(fd, head, 8)) {
        const size_t n = size_t(head[4]) << 8 | head[5];
        content.resize(n + head[6]);
        if (!content.empty() && !readFull(fd, &content[0], content.size()))
            return;
        if (head[1] == kBegin) {
            id = head[2] << 8 | head[3];
            keep = n >= 3 && (content[2] & 1);
        } else if (head[1] == kAbort) {
            return;
        } else if (head[1] == kStdin && n == 0) {
            // The request is complete (a GET has no body).
            const std::string body = page(size);
            std::string out;
            const std::string headLines =
                "Status: 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";
            std::string all = headLines + body;
            for (size_t at = 0; at < all.size(); at += 32768)
                appendRecord(out, kStdout, id, all.data() + at, std::min<size_t>(32768, all.size() - at));
            appendRecord(out, kStdout, id, "", 0);
            const char end[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // application status 0, request complete
            appendRecord(out, kEnd, id, end, 8);
            if (!writeAll(fd, out.data(), out.size()) || !keep)
                return;
        }
    }
}

}  // namespace

int main()
{
    const char* s = std::getenv("PAGE_SIZE");
    const size_t size = s ? size_t(std::strtoul(s, nullptr, 10)) : 10432;
    for (;;) {
        const int fd = ::accept(0, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        serve(fd, size);
        ::close(fd);
    }
}
