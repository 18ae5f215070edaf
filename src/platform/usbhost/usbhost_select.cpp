// The process's USB host: made once, by the factory init installed.
#include "usbhost.h"
#include <atomic>
#include <mutex>

namespace {
std::atomic<UsbHostFactory> g_factory{nullptr};
std::once_flag g_once;
UsbHost* g_host;

UsbHost* makeKernelHost()
{
    return makeLinuxUsbHost().release();
}
}  // namespace

void setUsbHostFactory(UsbHostFactory make)
{
    g_factory.store(make);
}

UsbHost& usbHost()
{
    std::call_once(g_once, [] {
        UsbHostFactory make = g_factory.load();
        g_host = (make ? make : makeKernelHost)();
    });
    return *g_host;
}
