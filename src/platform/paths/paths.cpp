#include "paths.h"
#include <cstdlib>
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

void reloadApplianceRoot()
{
    applianceRoot();
    readRoot();
}
