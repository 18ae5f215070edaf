// Library: notify.
// The request heads the WebDAV client sends: GET, PUT, MKCOL and PROPFIND
// with the fixed header set and Basic authorization. Pure text building.
#pragma once
#include <string>

// The PROPFIND body (229 bytes): the properties a folder listing asks for.
extern const char kDavPropfindBody[];
constexpr int kDavPropfindLength = 229;
// The largest request head; a longer one is not sent.
constexpr int kDavRequestMax = 4096;

// The host part of the URL, in place: "name", "name:port", "[IPv6]" or
// "[IPv6]:port". host keeps the name or the address (without brackets);
// *port is set when one is given (1..65535), *portSep to the index where it
// began (-1 when none). False when the text does not read so.
bool davSplitHostPort(char* host, int* port, int* portSep);

// The Host header's value: the host, with ":port" when the port is not
// the scheme's own (80, or 443 with TLS).
std::string davHostHeader(const char* host, int port, bool tls);

// Base64 of the credentials text on one line.
std::string davAuthorization(const char* credentials, int length);

// "GET <base><name>"; name begins with "/".
std::string davGetHead(const char* base, const char* name, const std::string& host,
                       const std::string& auth);
// "PUT <base><name>" with the body's length.
std::string davPutHead(const char* base, const char* name, long length, const std::string& host,
                       const std::string& auth);
// "MKCOL <the first length bytes of path>/".
std::string davMkcolHead(const char* path, int length, const std::string& host,
                         const std::string& auth);
// "PROPFIND <the first length bytes of path>" with Depth 0; the body
// follows the head.
std::string davPropfindHead(const char* path, int length, const std::string& host,
                            const std::string& auth);
