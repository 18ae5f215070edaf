// A request target as the web routing reads it: split and decoded, the
// path normalised with its language, checked for ".." segments; and the
// same bytes as form text through the form decoder.
// fuzz-libs: web
// fuzz-include: src/nqzthreads/web
#include "http_request.h"
#include "web_url.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char uri[kUriMax + 1];
    const size_t n = size < size_t(kUriMax) ? size : size_t(kUriMax);
    std::memcpy(uri, data, n);
    uri[n] = 0;
    char* query = nullptr;
    bool cut = false;
    if (splitUrl(uri, &query, &cut)) {
        char lang[3] = {};
        normalizePath(uri, lang);
        if (lang[2] != 0)
            __builtin_trap();
        (void)pathEscapes(uri);
    }
    std::string form(reinterpret_cast<const char*>(data), size);
    const int length = formDecode(&form[0], int(form.size()));
    if (length < 0 || size_t(length) > size)
        __builtin_trap();
    return 0;
}
