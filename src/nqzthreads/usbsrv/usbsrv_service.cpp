// The USB device server's record.
#include "usbsrv_service.h"
#include "key_expiry.h"
#include "server.h"

namespace {
bool startUsbServer()
{
    UsbSrvd* srv = new UsbSrvd;
    if (srv->start(0x8000) < 0) {
        delete srv;
        srv = nullptr;
    }
    usbsrvService().server = srv;
    return true;
}
}  // namespace

UsbsrvService& usbsrvService()
{
    static UsbsrvService record =
        makeServiceRecord<UsbsrvService>("USB server", startUsbServer, nullptr, expireKeys);
    return record;
}
