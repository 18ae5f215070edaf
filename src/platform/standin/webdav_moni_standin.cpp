// STAND-IN until the WebDAV upload exists: startWebDavMoni records the file
// index it was given. Replaced in place by the upload task's start.
#include "../moni/moni_inputs.h"
#include "moni_standin.h"
#include <mutex>

namespace {
std::mutex g_mtx;
std::vector<int> g_starts;
}  // namespace

void startWebDavMoni(int index)
{
    std::lock_guard<std::mutex> l(g_mtx);
    g_starts.push_back(index);
}

std::vector<int> webDavMoniStarts()
{
    std::lock_guard<std::mutex> l(g_mtx);
    return g_starts;
}

void clearWebDavMoniStarts()
{
    std::lock_guard<std::mutex> l(g_mtx);
    g_starts.clear();
}
