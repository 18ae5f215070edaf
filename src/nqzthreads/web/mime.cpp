// Content types by file extension.
#include "http_request.h"

#include <cctype>
#include <cstring>

namespace {
// One row of the extension table: the extension in capitals, without its dot, and the content type
// sent for it.
struct MimeRow {
    const char* ext;
    const char* type;
};
const MimeRow kMimeTypes[] = {
    {"JPG", "image/jpeg"},
    {"JPEG", "image/jpeg"},
    {"JPE", "image/jpeg"},
    {"GIF", "image/gif"},
    {"PNG", "image/png"},
    {"CSS", "text/css"},
    {"TXT", "text/plain"},
    {"TEXT", "text/plain"},
    {"BIN", "application/octet-stream"},
    {"ZIP", "application/zip"},
    {"GZ", "application/zip"},
    {"PHP", "application/x-httpd-php"},
    {"CGI", "application/x-httpd-cgi"},
    {"JS", "application/x-javascript"},
};
// Longest extension copied for the comparison; a longer one is cut to this many characters and so
// matches no row.
constexpr int kExtMax = 11;
}  // namespace

const char* mimeType(const char* uri)
{
    // Only the text after the last dot counts, upper-cased, so "logo.PnG" and "logo.png" both give
    // image/png; a null uri, a name without a dot or an extension not in the table gives
    // text/html.
    const char* dot = uri ? std::strrchr(uri, '.') : nullptr;
    if (!dot)
        return "text/html";
    char ext[kExtMax + 1];
    int n = 0;
    for (const char* p = dot + 1; *p && n < kExtMax; ++p)
        ext[n++] = char(std::toupper(static_cast<unsigned char>(*p)));
    ext[n] = 0;
    for (const MimeRow& r : kMimeTypes)
        if (std::strcmp(r.ext, ext) == 0)
            return r.type;
    return "text/html";
}
