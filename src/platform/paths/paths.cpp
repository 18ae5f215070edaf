#include "paths.h"
#include <cstdlib>
#include <mutex>

namespace {
std::string g_root;
std::once_flag g_once;

void readRoot()
{
    const char* r = std::getenv("APPLIANCE_ROOT");
    g_root = (r && *r) ? r : "";
    while (!g_root.empty() && g_root.back() == '/')
        g_root.pop_back();
}
}  // namespace

const std::string& applianceRoot()
{
    std::call_once(g_once, readRoot);
    return g_root;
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

void reloadApplianceRoot()
{
    applianceRoot();
    readRoot();
}
