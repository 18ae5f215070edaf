// The requests that change a device's setup: claim and release of an
// interface, clear halt, reset and set configuration.
#include "client.h"
#include "control.h"
#include "urb.h"
#include "devtable.h"
#include "frames.h"
#include "iofile.h"
#include "param_access.h"
#include "payloads.h"
#include "portpower.h"
#include "protocol.h"
#include "quirks.h"

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {
constexpr int kPayloadMs = 10000;
constexpr int64_t kResetFailOffTicks = 100;
constexpr long kSwPowerCycleOnResetFail = 0x8000;

int reply(ioFile* rec, const UsbReqHeader& h, uint32_t status, int32_t error)
{
    return writeReply(rec, makeReplyHeader(h, status, error), nullptr, 0) < 0 ? -1 : 0;
}

bool readPayload(ioFile* rec, uint8_t* p, int n)
{
    return ioFile::read(rec, reinterpret_cast<char*>(p), n, kPayloadMs) == n;
}

struct Holder {
    UsbDevState state = USB_DEV_EMPTY;
    ioFile* owner = nullptr;
};

Holder holderOf(UsbDev* d)
{
    Holder o;
    int locked = muxIn(d, "devcontrol");
    o.state = d->state;
    o.owner = d->owner;
    if (locked)
        muxOut(d);
    return o;
}

// The device is on its port and, for a client that does not own it, that
// port is one the client can see.
bool reachable(ioFile* rec, int slot, int port)
{
    return isDevOnPort(slot, port) && (ownsDevice(rec, slot) || portVisibleOnVlan(port, rec));
}

// The device of a request on one of its interfaces or endpoints, which
// needs the client's own open handle. Null when the payload is bad (*res
// -1) or after the answer for a device that is not there for this client,
// not connected, another client's or without a handle (*res the reply's
// result). Another client's handle is its own: only its state is looked at.
UsbDev* ownedWithHandle(ioFile* rec, const UsbReqHeader& h, UsbSlotPortArg* a, int* res)
{
    uint8_t p[3];
    *res = -1;
    if (!readPayload(rec, p, sizeof p) || !decodeSlotPortArg(p, sizeof p, *a))
        return nullptr;
    if (!reachable(rec, a->slot, a->port)) {
        *res = reply(rec, h, usbFailed, usbErrNoDevice);
        return nullptr;
    }
    UsbDev* d = &myDevs[a->slot];
    const Holder o = holderOf(d);
    if (o.state != USB_DEV_CONNECTED)
        *res = reply(rec, h, usbFailed, usbErrProtocol);
    else if (o.owner != rec)
        *res = reply(rec, h, usbRefused, usbErrNotOwner);
    else if (!d->fs)
        *res = reply(rec, h, usbFailed, usbErrProtocol);
    else
        return d;
    return nullptr;
}

void dropTransfers(UsbDev* d)
{
    if (usbDeviceHooks().dropTransfers)
        usbDeviceHooks().dropTransfers(d, true);
}

// What set configuration needs of the cached configurations.
struct ConfigView {
    int current = -1;
    int currentValue = -1;
    std::vector<uint8_t> currentIfaces;
    bool haveTable = false;
};

ConfigView configView(UsbDev* d)
{
    ConfigView v;
    int locked = muxIn(d, "opSetConfiguration");
    v.haveTable = !d->configs.empty();
    if (d->curConfig >= 0 && size_t(d->curConfig) < d->configs.size()) {
        const UsbConfig& c = d->configs[size_t(d->curConfig)];
        v.current = d->curConfig;
        v.currentValue = c.desc.size() > 5 ? c.desc[5] : -1;
        v.currentIfaces.assign(c.ifaces, c.ifaces + c.ifaceCount);
    }
    if (locked)
        muxOut(d);
    return v;
}

// Index of the configuration whose bConfigurationValue is value, with its
// interface list; -1 when there is none.
int findConfig(UsbDev* d, int value, std::vector<uint8_t>* ifaces)
{
    int idx = -1;
    int locked = muxIn(d, "opSetConfiguration");
    for (size_t i = 0; i < d->configs.size() && idx < 0; ++i) {
        const UsbConfig& c = d->configs[i];
        if (c.desc.size() > 5 && c.desc[5] == value) {
            idx = int(i);
            ifaces->assign(c.ifaces, c.ifaces + c.ifaceCount);
        }
    }
    if (locked)
        muxOut(d);
    return idx;
}

void setCurrentConfig(UsbDev* d, int idx)
{
    int locked = muxIn(d, "opSetConfiguration");
    d->curConfig = idx;
    if (locked)
        muxOut(d);
}
}  // namespace

int opClaimInterface(ioFile* rec, const UsbReqHeader& h)
{
    uint8_t p[3];
    UsbSlotPortArg a{};
    if (!readPayload(rec, p, sizeof p) || !decodeSlotPortArg(p, sizeof p, a))
        return reply(rec, h, usbFailed, usbErrProtocol);
    // Only where any client may reach the device: elsewhere it is not
    // there for this client.
    if (!isDevOnPort(a.slot, a.port) || !portVisibleOnVlan(a.port, rec) ||
        !portOpenToAnyClient(rec, a.slot, a.port))
        return reply(rec, h, usbFailed, usbErrNoDevice);
    UsbDev* d = &myDevs[a.slot];
    if (holderOf(d).state == USB_DEV_CONNECTED)
        return reply(rec, h, usbFailed, usbErrProtocol);
    std::unique_ptr<UsbDeviceFile> f;
    int r = d->openLocal(O_RDWR, &f);
    if (r < 0)
        return reply(rec, h, usbFailed, -r);
    r = f->claimInterface(a.arg);
    int w = reply(rec, h, r < 0 ? usbFailed : usbDone, r < 0 ? -r : 0);
    // The claim does not outlast the request.
    f.reset();
    return w;
}

int opReleaseInterface(ioFile* rec, const UsbReqHeader& h)
{
    UsbSlotPortArg a{};
    int res = 0;
    UsbDev* d = ownedWithHandle(rec, h, &a, &res);
    if (!d)
        return res;
    int r = d->fs->releaseInterface(a.arg);
    return reply(rec, h, r < 0 ? usbFailed : usbDone, r < 0 ? -r : 0);
}

int opClearHalt(ioFile* rec, const UsbReqHeader& h)
{
    UsbSlotPortArg a{};
    int res = 0;
    UsbDev* d = ownedWithHandle(rec, h, &a, &res);
    if (!d)
        return res;
    if (d->hasQuirk(quirkNoClearHalt))
        return reply(rec, h, usbDone, 0);
    int r = d->hasQuirk(quirkClearHaltResetEp) ? d->fs->resetEndpoint(a.arg) : d->fs->clearHalt(a.arg);
    return r < 0 ? reply(rec, h, usbFailed, usbErrNoDevice) : reply(rec, h, usbDone, 0);
}

int opResetDevice(ioFile* rec, const UsbReqHeader& h)
{
    uint8_t p[2];
    UsbSlotPort a{};
    if (!readPayload(rec, p, sizeof p) || !decodeSlotPort(p, sizeof p, a))
        return -1;
    if (!reachable(rec, a.slot, a.port))
        return reply(rec, h, usbFailed, usbErrNoDevice);
    UsbDev* d = &myDevs[a.slot];
    const Holder o = holderOf(d);
    if (o.owner && o.owner != rec)
        return reply(rec, h, usbRefused, usbErrNotOwner);
    // Without an owner nobody holds the node: nothing to reset.
    if (o.owner != rec || !d->fs)
        return reply(rec, h, usbDone, 0);
    if (d->hasQuirk(quirkNoResetRequest))
        return reply(rec, h, usbDone, 0);
    if (d->hasQuirk(quirkResetRequest5520)) {
        d->fs->platformReset();
        return reply(rec, h, usbDone, 0);
    }
    int r = d->fs->reset();
    if (r >= 0)
        return reply(rec, h, usbDone, 0);
    if (paramInt(pk::sw_features) & kSwPowerCycleOnResetFail) {
        powerCyclePort(d->port - 1, kResetFailOffTicks);
        return reply(rec, h, usbDone, 0);
    }
    return reply(rec, h, usbFailed, -r);
}

int opSetConfiguration(ioFile* rec, const UsbReqHeader& h)
{
    uint8_t head[4];
    UsbSetConfigReq a{};
    if (!readPayload(rec, head, sizeof head) || !decodeSetConfig(head, sizeof head, a))
        return -1;
    uint8_t pairs[255 * 2];
    const size_t pairBytes = setConfigPairBytes(a);
    if (pairBytes && !readPayload(rec, pairs, int(pairBytes)))
        return reply(rec, h, usbFailed, usbErrProtocol);
    if (!reachable(rec, a.slot, a.port) || holderOf(&myDevs[a.slot]).state != USB_DEV_CONNECTED)
        return reply(rec, h, usbFailed, usbErrNoDevice);
    UsbDev* d = &myDevs[a.slot];
    if (holderOf(d).owner != rec)
        return reply(rec, h, usbRefused, usbErrNotOwner);

    uint32_t status = usbDone;
    int32_t error = 0;
    bool failed = false;
    auto fail = [&](int negErr) {
        status = usbFailed;
        error = -negErr;
        failed = true;
    };
    // The transfers of the old configuration end: each is answered as
    // aborted, not left without an answer.
    markUrbsAborted(d);
    dropTransfers(d);
    int r = d->fs ? 0 : d->openFs(O_RDWR);
    const ConfigView cv = configView(d);
    if (r < 0) {
        fail(r);
    } else if (a.value == 1 && cv.haveTable && d->hasQuirk(quirkConfig1MarkOnly)) {
        setCurrentConfig(d, 0);
    } else if (cv.current >= 0 && !d->hasQuirk(quirkAlwaysSetConfig) && cv.currentValue == a.value) {
        // Already current: the alternate settings sent with it are not applied.
    } else {
        for (uint8_t ifno : cv.currentIfaces)
            d->fs->releaseInterface(ifno);
        setCurrentConfig(d, -1);
        if (a.value == 0) {
            if (!d->hasQuirk(quirkConfig0Reset)) {
                if ((r = d->fs->setConfiguration(0)) < 0)
                    fail(r);
            } else if ((r = d->fs->platformReset()) < 0) {
                if (r == -ENOTTY || r == -ENODEV) {
                    int rr = d->fs->reset();
                    if (rr < 0) {
                        status = usbFailed;
                        error = -rr;
                    }
                }
                // Whatever the answer, the device is reset once more by its
                // owner's housekeeping.
                failed = true;
            }
        } else {
            std::vector<uint8_t> ifaces;
            // Looked up first: an unknown value never reaches the device.
            int idx = findConfig(d, a.value, &ifaces);
            if (idx < 0) {
                status = usbFailed;
                error = usbErrRefusedSetting;
                failed = true;
            } else {
                if (a.value > 1 && d->hasQuirk(quirkConfigResetFirst))
                    d->fs->platformReset();
                if (d->hasQuirk(quirkConfigZeroFirst))
                    d->fs->setConfiguration(0);
                if ((r = d->fs->setConfiguration(a.value)) < 0) {
                    fail(r);
                } else {
                    setCurrentConfig(d, idx);
                    for (size_t i = 0; i < ifaces.size() && !failed; ++i)
                        if ((r = d->fs->claimInterface(ifaces[i])) < 0)
                            fail(r);
                    for (size_t i = 0; i < pairBytes && !failed; i += 2)
                        if ((r = d->fs->setInterface(pairs[i], pairs[i + 1])) < 0)
                            fail(r);
                }
            }
        }
    }
    int w = reply(rec, h, status, error);
    if (failed) {
        // The connection ends as any the box ends: the pending transfers
        // answered as aborted, the device reset and let go. This is the
        // owner's task: its housekeeping need not wait for the next idle
        // wake-up, which may be seconds away.
        d->resetPending = true;
        urbHousekeeping(rec);
    }
    return w;
}

void installControlHandlers()
{
    registerUsbHandler(4, opClaimInterface);
    registerUsbHandler(5, opReleaseInterface);
    registerUsbHandler(12, opClearHalt);
    registerUsbHandler(13, opResetDevice);
    registerUsbHandler(21, opSetConfiguration);
    // Control transfers arrive as opcode 8, whose transfer handler reads the
    // URB header and hands type 2 over here.
    setControlTransferHandler(answerCtrlReq);
}
