#include "webdav_request.h"
#include "encode.h"
#include "ip_addr.h"

#include <cstdlib>
#include <cstring>

const char kDavPropfindBody[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                "<D:propfind xmlns:D=\"DAV:\">\n"
                                "<D:prop>\n"
                                "<D:creationdate/>\n"
                                "<D:displayname/>\n"
                                "<D:getcontentlength/>\n"
                                "<D:getcontenttype/>\n"
                                "<D:getetag/>\n"
                                "<D:getlastmodified/>\n"
                                "<D:resourcetype/>\n"
                                "</D:prop>\n"
                                "</D:propfind>\n";
static_assert(sizeof kDavPropfindBody - 1 == kDavPropfindLength, "the PROPFIND body's length");

namespace {

// The client cannot decode a compressed body: identity only, so that the
// index file comes back as it was stored.
const char kCommon[] = "Accept-Encoding: identity\r\n"
                       "User-Agent: gvfs/1.28.2\r\n"
                       "Accept-Language: de-de, de;q=0.9\r\n"
                       "Connection: Keep-Alive\r\n"
                       "Authorization: Basic ";

}  // namespace

bool davSplitHostPort(char* host, int* port, int* portSep)
{
    *portSep = -1;
    char* colon;
    if (host[0] == '[') {
        // An IPv6 literal in brackets: the port follows the closing one.
        IpAddr literal;
        char* close = std::strchr(host, ']');
        if (!close || !literal.parseBracketed(host) || (close[1] && close[1] != ':'))
            return false;
        // The address moves to the start; what follows the bracket stays.
        *close = 0;
        std::memmove(host, host + 1, std::strlen(host + 1) + 1);
        colon = close[1] == ':' ? close + 1 : nullptr;
    } else {
        colon = std::strchr(host, ':');
    }
    if (!colon)
        return host[0] != 0;
    *portSep = int(colon - host);
    *colon = 0;
    char* end = nullptr;
    const long p = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end || p < 1 || p > 65535 || !host[0])
        return false;
    *port = int(p);
    return true;
}

std::string davHostHeader(const char* host, int port, bool tls)
{
    // An IPv6 literal goes in brackets, as in the URL.
    std::string h = std::strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host);
    if (port != (tls ? 443 : 80))
        h += ":" + std::to_string(port);
    return h;
}

std::string davAuthorization(const char* credentials, int length)
{
    // 57 bytes give 76 characters: less than one encoder line, so no line
    // break is ever put in.
    std::string out;
    char chunk[80];
    for (int at = 0; at < length; at += 57) {
        const int n = length - at < 57 ? length - at : 57;
        base64Encode(reinterpret_cast<const unsigned char*>(credentials) + at, n, chunk,
                     sizeof chunk, 0);
        out += chunk;
    }
    return out;
}

std::string davGetHead(const char* base, const char* name, const std::string& host,
                       const std::string& auth)
{
    return std::string("GET ") + base + name + " HTTP/1.1\r\nHost: " + host + "\r\n" + kCommon +
        auth + "\r\n\r\n";
}

std::string davPutHead(const char* base, const char* name, long length, const std::string& host,
                       const std::string& auth)
{
    return std::string("PUT ") + base + name + " HTTP/1.1\r\nHost: " + host +
        "\r\nOverwrite: F\r\nContent-Length: " + std::to_string(length) + "\r\n" + kCommon + auth +
        "\r\n\r\n";
}

std::string davMkcolHead(const char* path, int length, const std::string& host,
                         const std::string& auth)
{
    return "MKCOL " + std::string(path, size_t(length)) + "/ HTTP/1.1\r\nHost: " + host + "\r\n" +
        kCommon + auth + "\r\n\r\n";
}

std::string davPropfindHead(const char* path, int length, const std::string& host,
                            const std::string& auth)
{
    return "PROPFIND " + std::string(path, size_t(length)) + " HTTP/1.1\r\nHost: " + host +
        "\r\nDepth: 0\r\nContent-Type: application/xml\r\nApply-To-Redirect-Ref: T\r\n" + kCommon +
        auth + "\r\nContent-Length: " + std::to_string(kDavPropfindLength) + "\r\n\r\n";
}
