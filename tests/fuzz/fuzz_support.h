// Helpers shared by the fuzz targets: a private appliance root so that a
// reader that follows a path from its input only ever sees an empty tree,
// and the input as a NUL-terminated text.
#pragma once
#include "paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Makes (once) an empty temporary appliance root with etc/, proc/, tmp/ and
// sys/, and points the path layer at it. Returns the root.
inline const std::string& tempRoot()
{
    static const std::string root = [] {
        char tmpl[] = "/tmp/appliance-fuzz-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made)
            std::abort();
        std::string r = made;
        std::string cmd = "mkdir -p " + r + "/etc " + r + "/proc " + r + "/tmp " + r + "/sys " + r + "/var";
        if (std::system(cmd.c_str()) != 0)
            std::abort();
        setenv("APPLIANCE_ROOT", r.c_str(), 1);
        reloadApplianceRoot();
        return r;
    }();
    return root;
}

// The input as a string (NULs inside stay; c_str() ends at the first).
inline std::string text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Writes the input to path (a real path) whole; false on failure.
inline bool writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz
