#include "paths.h"
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
// Built on first use (static initialisers may ask) and never destroyed:
// detached task threads may still build paths while the process runs its
// exit handlers.
std::string& rootText()
{
    static std::string* root = new std::string;
    return *root;
}
std::once_flag g_once;

void readRoot()
{
    std::string& root = rootText();
    const char* r = std::getenv("APPLIANCE_ROOT");
    root = (r && *r) ? r : "";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
}
}  // namespace

const std::string& applianceRoot()
{
    std::call_once(g_once, readRoot);
    return rootText();
}

std::string sysPath(const char* path)
{
    const std::string& root = applianceRoot();
    if (!path)
        return root;
    if (root.empty() || path[0] != '/')
        return path;
    return root + path;
}

std::string kernelOrRootPath(const char* path)
{
    std::string p = sysPath(path);
    if (!path || p == path)
        return p;
    const bool kernel = std::strcmp(path, "/proc") == 0 || std::strcmp(path, "/sys") == 0 ||
                        std::strncmp(path, "/proc/", 6) == 0 || std::strncmp(path, "/sys/", 5) == 0;
    struct stat st;
    if (kernel && lstat(p.c_str(), &st) != 0)
        return path;
    return p;
}

void reloadApplianceRoot()
{
    applianceRoot();
    readRoot();
}
