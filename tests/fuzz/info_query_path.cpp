// The query path of the information pages ("/info/dir?", "/info/file?"),
// resolved as the pages resolve it before they look at the file system:
// the result is absolute, holds no "." or ".." part and no empty one, and
// resolving it again changes nothing.
// fuzz-libs: jvd
// fuzz-include: src/nqzthreads/jvd
#include "info_pages.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string asked(reinterpret_cast<const char*>(data), size);
    const std::string path = infoQueryPath(asked);
    if (path.empty() || path[0] != '/')
        __builtin_trap();
    if (path != "/" &&
        (path.back() == '/' || path.find("//") != std::string::npos ||
         path.find("/./") != std::string::npos || path.find("/../") != std::string::npos ||
         path.compare(path.size() - 2, 2, "/.") == 0 ||
         (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)))
        __builtin_trap();
    if (infoQueryPath(path) != path)
        __builtin_trap();
    return 0;
}
