// A request target as the web routing reads it: split and decoded, the
// path normalised with its language, checked for ".." segments; and the
// same bytes as form text through the form decoder. The path is then
// looked up under a small template tree with links inside and out of it:
// whatever opens there must lie under the tree.
// fuzz-libs: web
// fuzz-include: src/nqzthreads/web
#include "fuzz_support.h"
#include "http_request.h"
#include "web_root.h"
#include "web_url.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The template tree (made once): files, a directory, and links that stay
// inside, leave it relatively and absolutely, and through /proc.
const std::string& templateRoot()
{
    static const std::string root = [] {
        const std::string r = fuzz::tempRoot() + "/romfs/templates";
        const std::string cmd = "mkdir -p " + r + "/d && echo x > " + r + "/a.txt && echo y > " + r +
                                "/d/b.html && echo secret > " + fuzz::tempRoot() + "/etc/secret && ln -sfn ../a.txt " +
                                r + "/d/in && ln -sfn .. " + r + "/d/up && ln -sfn ../../etc " + r + "/out && ln -sfn " +
                                fuzz::tempRoot() + "/etc/secret " + r + "/abs && ln -sfn /proc/self/root " + r + "/proc";
        if (std::system(cmd.c_str()) != 0)
            std::abort();
        return r;
    }();
    return root;
}

// What opens under the tree lies under its real path.
void checkContained(const std::string& path)
{
    static const std::string realRoot = [] {
        char real[PATH_MAX];
        if (!::realpath(templateRoot().c_str(), real))
            std::abort();
        return std::string(real);
    }();
    const int fd = openUnderRoot(templateRoot(), path, O_PATH);
    if (fd < 0)
        return;
    char link[64], real[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, real, sizeof real - 1);
    ::close(fd);
    if (n <= 0)
        std::abort();
    real[n] = 0;
    const size_t m = realRoot.size();
    if (std::strncmp(real, realRoot.c_str(), m) != 0 || (real[m] != 0 && real[m] != '/'))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char uri[kUriMax + 1];
    const size_t n = size < size_t(kUriMax) ? size : size_t(kUriMax);
    std::memcpy(uri, data, n);
    uri[n] = 0;
    char* query = nullptr;
    bool cut = false;
    if (splitUrl(uri, &query, &cut)) {
        // Decoded but not yet normalised: ".." segments still in it.
        checkContained(templateRoot() + uri);
        char lang[3] = {};
        normalizePath(uri, lang);
        if (lang[2] != 0)
            __builtin_trap();
        (void)pathEscapes(uri);
        checkContained(templateRoot() + uri);
    }
    std::string form(reinterpret_cast<const char*>(data), size);
    const int length = formDecode(&form[0], int(form.size()));
    if (length < 0 || size_t(length) > size)
        __builtin_trap();
    return 0;
}
