// The USB device server's record.
#include "usbsrv_service.h"
#include "key_expiry.h"
#include "server.h"

namespace {
bool startUsbServer()
{
    UsbSrvd* srv = new UsbSrvd;
    // The hot-plug watcher is the server's own task, made with it: a
    // server that cannot see devices come and go did not start either.
    const bool watcher = srv->watcherStarted;
    if (srv->start(0x8000) < 0) {
        delete srv;
        srv = nullptr;
    }
    usbsrvService().server = srv;
    return srv && watcher;
}
}  // namespace

UsbsrvService& usbsrvService()
{
    static UsbsrvService record =
        makeServiceRecord<UsbsrvService>("USB server", startUsbServer, nullptr, expireKeys);
    return record;
}
