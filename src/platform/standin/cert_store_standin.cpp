// STAND-IN until the certificate store and its generator exist: records
// the calls and says that the key generation is pending.
// Replaced in place by the certificate store.
#include "cert_store.h"
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mtx;
CertStoreCalls g_calls;
}  // namespace

void certInstance()
{
    std::lock_guard<std::mutex> l(g_mtx);
    ++g_calls.instances;
}

void certSetAttribute(const char* key, const char* value)
{
    std::lock_guard<std::mutex> l(g_mtx);
    g_calls.attributes[key ? key : ""] = value ? value : "";
}

bool certAccept(int mode)
{
    std::lock_guard<std::mutex> l(g_mtx);
    ++g_calls.accepts;
    g_calls.acceptMode = mode;
    return true;
}

void certStartGenerator()
{
    {
        std::lock_guard<std::mutex> l(g_mtx);
        ++g_calls.generatorStarts;
    }
    std::printf("certificate store: device key generation pending (no generator yet)\n");
}

CertStoreCalls certStoreCalls()
{
    std::lock_guard<std::mutex> l(g_mtx);
    return g_calls;
}

void certStoreCallsReset()
{
    std::lock_guard<std::mutex> l(g_mtx);
    g_calls = CertStoreCalls();
}
