// The USB device server's record.
#include "usbsrv_service.h"
#include "connect.h"
#include "key_expiry.h"
#include "notify.h"
#include "server.h"

namespace {
// How long the stop waits for the clients to let their devices go.
constexpr int kStopReleaseMs = 3000;
// How long it then waits for the notification task to hand the releases'
// traps to the agent (a trap pass waits up to 1 s for the agent's library).
constexpr int kReleaseSignalsMs = 2000;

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

// The listeners are opened again in the server's own thread.
void reloadUsbServer()
{
    Task::postByName("UsbSrvd", &pmReload);
}

void releaseBeforeStop()
{
    releaseAllClientsDevices(kStopReleaseMs);
    // The releases' traps leave before the stop ends the agent.
    NotiRing::waitSignalsHandled(kReleaseSignalsMs);
}

UsbsrvService makeRecord()
{
    UsbsrvService r =
        makeServiceRecord<UsbsrvService>("USB server", startUsbServer, reloadUsbServer, expireKeys);
    r.beforeStop = releaseBeforeStop;
    return r;
}
}  // namespace

UsbsrvService& usbsrvService()
{
    static UsbsrvService record = makeRecord();
    return record;
}
