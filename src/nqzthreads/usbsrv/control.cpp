// Control transfers: from the descriptor caches, or one synchronous request.
#include "control.h"
#include "clientlog.h"
#include "byteorder.h"
#include "client.h"
#include "connect.h"
#include "devtable.h"
#include "frames.h"
#include "iofile.h"
#include "param_access.h"
#include "protocol.h"
#include "quirks.h"
#include "tcp.h"
#include "urbcodec.h"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace {
constexpr int kPayloadMs = 10000;
constexpr int kMsOsString = 0xEE;
constexpr int kStringRoom = 255;
constexpr int kDropPiece = 4096;
// usbfs answers ENODEV on a node that is gone; a connected device cannot be
// opened by another client.
constexpr int kErrConnected = EBUSY;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t, FreeDeleter>;

void setResult(UsbReplyHeader& r, uint32_t status, int32_t error)
{
    r.status = status;
    r.error = error;
}

// What the request needs of the record, copied under its lock.
struct DevView {
    UsbDevState state = USB_DEV_EMPTY;
    ioFile* owner = nullptr;
    int uasIface = -1, uasAlt = -1;
    uint8_t devDesc[kUsbDescriptorSize] = {};
};

DevView viewOf(UsbDev* d)
{
    DevView v;
    int locked = muxIn(d, "processCtrlReq");
    v.state = d->state;
    v.owner = d->owner;
    v.uasIface = d->uasIface;
    v.uasAlt = d->uasAlt;
    std::memcpy(v.devDesc, d->devDesc, sizeof v.devDesc);
    if (locked)
        muxOut(d);
    return v;
}

// Configuration descriptor index, at most n bytes and at most its
// wTotalLength, copied under the record lock (an unplug frees it): the
// bytes given, or -1 when it is not there.
int copyConfig(UsbDev* d, int index, uint8_t* out, uint32_t n)
{
    int r = -1;
    int locked = muxIn(d, "processCtrlReq");
    if (index < d->devDesc[17] && size_t(index) < d->configs.size() && d->configs[size_t(index)].desc.size() >= 4) {
        const std::vector<uint8_t>& c = d->configs[size_t(index)].desc;
        uint32_t total = std::min<uint32_t>(getLe16(c.data() + 2), uint32_t(c.size()));
        r = int(std::min(n, total));
        if (r > 0)
            std::memcpy(out, c.data(), size_t(r));
    }
    if (locked)
        muxOut(d);
    return r;
}

// A string descriptor: from the cache, or fetched once through a local
// handle on a device that no client has connected. The bytes given.
int answerString(ioFile* rec, UsbDev* d, const DevView& v, const UsbUrbHeader& u, const UsbSetup& s,
                 uint8_t* buf, uint32_t n, UsbReplyHeader& reply)
{
    const int index = s.wValue & 0xff;
    int r = d->cachedString(s.wIndex, index, buf, int(n));
    if (r < 0 && index < kMsOsString) {
        if (v.state == USB_DEV_CONNECTED) {
            setResult(reply, usbFailed, kErrConnected);
            return 0;
        }
        if (!portOpenToAnyClient(rec, u.slot, u.port))
            return 0;  // refused 5/12
        std::unique_ptr<UsbDeviceFile> f;
        int o = d->openLocal(O_RDWR, &f);
        if (o < 0) {
            setResult(reply, usbFailed, -o);
            return 0;
        }
        uint8_t whole[kStringRoom];
        int got = d->readString(f.get(), s.wIndex, index, whole, sizeof whole);
        f.reset();
        r = got > 0 ? int(std::min<uint32_t>(uint32_t(got), n)) : 0;
        if (r > 0)
            std::memcpy(buf, whole, size_t(r));
    }
    if (r >= 1) {
        setResult(reply, usbDone, 0);
        return r;
    }
    if (index < kMsOsString && n >= 2) {
        buf[0] = 2;
        buf[1] = 3;
        setResult(reply, usbDone, 0);
        return 2;
    }
    setResult(reply, usbRefused, usbErrFixed);
    return 0;
}
}  // namespace

bool dropPayload(ioFile* rec, uint64_t n)
{
    char sink[kDropPiece];
    while (n > 0) {
        int piece = int(std::min<uint64_t>(n, sizeof sink));
        if (ioFile::read(rec, sink, piece, kPayloadMs) != piece)
            return false;
        n -= uint64_t(piece);
    }
    return true;
}

bool ownsDevice(ioFile* rec, int slot)
{
    if (!rec || !usbIndexValid(slot))
        return false;
    UsbDev* d = &myDevs[slot];
    int locked = muxIn(d, "ownsDevice");
    bool mine = d->state == USB_DEV_CONNECTED && d->owner == rec;
    if (locked)
        muxOut(d);
    return mine;
}

bool portOpenToAnyClient(ioFile* rec, int slot, int port)
{
    std::string mode = paramText(pk::dsv_accctrl_, port);
    if (mode != "---" && mode != "ids")
        return false;
    if (!portAccessAllowed(slot, port))
        return false;
    return !tlsRequired() || ioFile::isTls(rec);
}

namespace {
// One control request on its way: the client and its URB header, the
// buffers of both data stages, the setup packet and the device as seen
// under its lock.
struct CtrlReq {
    CtrlReq(ioFile* r, const UsbUrbHeader& h, UsbReplyHeader& rep) : rec(r), u(h), reply(rep) {}
    ioFile* rec;
    const UsbUrbHeader& u;
    UsbReplyHeader& reply;
    size_t keep = 0;  // OUT bytes kept: the setup packet and its data
    HeapBytes out;
    uint32_t inRoom = 0;
    HeapBytes inBuf;
    UsbSetup s;
    UsbDev* d = nullptr;
    DevView v;
    bool owner = false;
};

// What a step leaves: none when the request goes on, else processCtrlReq's
// result, the reply set.
using CtrlDone = std::optional<int>;

// The buffers of both data stages. The client's lengths are 32-bit: never
// allocate them. A data stage is at most 16 bits long; the surplus OUT
// bytes are read and dropped so that the stream stays in step.
CtrlDone allocateStages(CtrlReq& c)
{
    c.keep = size_t(std::min<uint64_t>(c.u.outLength, kUsbSetupSize + kCtrlMaxData));
    c.out.reset(c.keep ? static_cast<uint8_t*>(std::malloc(c.keep)) : nullptr);
    if (c.keep && !c.out) {
        clientLog(ClientLine::CtrlMemFault, "%s mem fault size:%d!?", "processCtrlReq",
                  int(c.keep));
        setResult(c.reply, usbFailed, usbErrProtocol);
        return -1;
    }
    c.inRoom = std::min<uint32_t>(c.u.inLength, kCtrlMaxData);
    c.inBuf.reset(c.inRoom ? static_cast<uint8_t*>(std::calloc(1, c.inRoom)) : nullptr);
    if (c.inRoom && !c.inBuf) {
        clientLog(ClientLine::CtrlInMemFault, "%s mem indata fault size:%d!?", "processCtrlReq",
                  int(c.inRoom));
        setResult(c.reply, usbFailed, usbErrProtocol);
        return -1;
    }
    return std::nullopt;
}

// The OUT stage read (its surplus dropped) and its setup packet decoded.
CtrlDone readSetup(CtrlReq& c)
{
    if ((c.keep &&
         ioFile::read(c.rec, reinterpret_cast<char*>(c.out.get()), int(c.keep), kPayloadMs) !=
             int(c.keep)) ||
        !dropPayload(c.rec, uint64_t(c.u.outLength) - c.keep)) {
        setResult(c.reply, usbFailed, usbErrProtocol);
        return 0;
    }
    if (!decodeSetup(c.out.get(), c.keep, c.s)) {
        setResult(c.reply, usbFailed, usbErrProtocol);
        return 0;
    }
    return std::nullopt;
}

// The device on the request's port, seen under its lock; its owner, or a
// client that sees the port on its VLAN, goes on.
CtrlDone findDevice(CtrlReq& c)
{
    if (!isDevOnPort(c.u.slot, c.u.port)) {
        setResult(c.reply, usbFailed, usbErrNoDevice);
        return 0;
    }
    c.d = &myDevs[c.u.slot];
    c.v = viewOf(c.d);
    c.owner = c.v.state == USB_DEV_CONNECTED && c.v.owner == c.rec;
    if (!c.owner && !portVisibleOnVlan(c.u.port, c.rec)) {
        setResult(c.reply, usbFailed, usbErrNoDevice);
        return 0;
    }
    return std::nullopt;
}

// Set interface on the owner's device. The client drives the bulk-only
// setting; UAS stays with the box.
int ownerSetInterface(CtrlReq& c)
{
    if (c.s.wIndex == c.v.uasIface && c.s.wValue == c.v.uasAlt) {
        setResult(c.reply, usbRefused, usbErrRefusedSetting);
        return -1;
    }
    int r = c.d->fs ? c.d->fs->setInterface(c.s.wIndex, c.s.wValue) : -ENODEV;
    setResult(c.reply, r < 0 ? usbRefused : usbDone, r < 0 ? usbErrRefusedSetting : 0);
    return 0;
}

// Clear halt of an endpoint on the owner's device.
int ownerClearHalt(CtrlReq& c)
{
    int r = c.d->fs ? c.d->fs->resetEndpoint(c.s.wIndex) : -ENODEV;
    setResult(c.reply, r < 0 ? usbRefused : usbDone, r < 0 ? usbErrRefusedSetting : 0);
    return 0;
}

// The vendor read (0xC0, 1) of a published device, through a short-lived
// handle of the client's own on a port open to any client: the IN bytes.
int vendorRead(CtrlReq& c)
{
    if (!portOpenToAnyClient(c.rec, c.u.slot, c.u.port))
        return 0;
    // Read-write: usbfs refuses every request on a read-only node.
    std::unique_ptr<UsbDeviceFile> f;
    int o = c.d->openLocal(O_RDWR, &f);
    if (o < 0) {
        setResult(c.reply, usbFailed, -o);
        return 0;
    }
    int r = ctrlTransfer(f.get(), 0xC0, 1, c.s.wValue, c.s.wIndex, c.inBuf.get(),
                         int(std::min<uint32_t>(c.s.wLength, c.inRoom)), kCtrlTimeoutMs);
    f.reset();
    if (r < 0) {
        setResult(c.reply, usbFailed, -r);
        return 0;
    }
    setResult(c.reply, usbDone, 0);
    return r;
}

// A device, configuration or string descriptor, from the caches (a string
// possibly fetched once): the IN bytes.
int descriptorRead(CtrlReq& c)
{
    const uint32_t n = std::min<uint32_t>(c.s.wLength, c.u.inLength);
    uint8_t* buf = c.inBuf.get();
    const int type = c.s.wValue >> 8;
    const int index = c.s.wValue & 0xff;
    int result = 0;
    if (type == 1) {
        result = int(std::min<uint32_t>(n, kUsbDescriptorSize));
        if (result > 0)
            std::memcpy(buf, c.v.devDesc, size_t(result));
        setResult(c.reply, usbDone, 0);
    } else if (type == 2) {
        result = copyConfig(c.d, index, buf, n);
        if (result < 0) {
            setResult(c.reply, usbFailed, usbErrRefusedSetting);
            return 0;
        }
        setResult(c.reply, usbDone, 0);
    } else {
        result = answerString(c.rec, c.d, c.v, c.u, c.s, buf, n, c.reply);
    }
    return result;
}

// Any other request, for the owner only: one synchronous transfer through
// the owner's usbfs handle. The IN bytes (0 for an OUT request).
int ownerTransfer(CtrlReq& c)
{
    if (!c.owner)
        return 0;
    UsbDev* d = c.d;
    if (!d->fs) {
        setResult(c.reply, usbRefused, usbErrProtocol);
        return 0;
    }
    const UsbSetup& s = c.s;
    const bool inDir = s.bmRequestType & 0x80;
    usbdevfs_ctrltransfer ct{};
    ct.bRequestType = s.bmRequestType;
    ct.bRequest = s.bRequest;
    ct.wValue = s.wValue;
    ct.wIndex = s.wIndex;
    ct.wLength = uint16_t(std::min<size_t>(s.wLength, inDir ? c.inRoom : c.keep - kUsbSetupSize));
    ct.timeout = kCtrlTimeoutMs;
    ct.data =
        inDir ? static_cast<void*>(c.inBuf.get()) : static_cast<void*>(c.out.get() + kUsbSetupSize);
    int r = d->fs->control(&ct);
    if (r < 0) {
        setResult(c.reply, usbFailed, -r);
        if (r == -ETIMEDOUT && d->hasQuirk(quirkCtrlTimeoutReset))
            d->fs->reset();
        return -1;
    }
    setResult(c.reply, usbDone, 0);
    return inDir ? r : 0;
}

// The step that serves the request, by its setup packet.
int serveRequest(CtrlReq& c)
{
    const UsbSetup& s = c.s;
    if (c.owner && s.bmRequestType == 0x01 && s.bRequest == 11)
        return ownerSetInterface(c);
    if (c.owner && s.bmRequestType == 0x02 && s.bRequest == 1)
        return ownerClearHalt(c);
    if (c.v.state == USB_DEV_PUBLISHED && s.bmRequestType == 0xC0 && s.bRequest == 1)
        return vendorRead(c);
    if (s.bmRequestType == 0x80 && s.bRequest == 6 && (s.wValue >> 8) >= 1 && (s.wValue >> 8) <= 3)
        return descriptorRead(c);
    return ownerTransfer(c);
}
}  // namespace

int processCtrlReq(ioFile* rec, const UsbUrbHeader& u, UsbReplyHeader& reply,
                   std::vector<uint8_t>& in)
{
    setResult(reply, usbRefused, usbErrNotOwner);
    in.clear();
    CtrlReq c{rec, u, reply};
    for (CtrlDone (*step)(CtrlReq&) : {allocateStages, readSetup, findDevice})
        if (const CtrlDone done = step(c))
            return *done;
    const int result = serveRequest(c);
    if (result > 0)
        in.assign(c.inBuf.get(), c.inBuf.get() + result);
    return result;
}

int answerCtrlReq(ioFile* rec, const UsbReqHeader& h, const UsbUrbHeader& u)
{
    UsbReplyHeader reply = makeReplyHeader(h, usbRefused, usbErrNotOwner);
    std::vector<uint8_t> in;
    int n = processCtrlReq(rec, u, reply, in);
    if (n > 0)
        return writeReply(rec, reply, in.data(), size_t(n)) < 0 ? -1 : 0;
    return writeReply(rec, reply, nullptr, 0) < 0 ? -1 : 0;
}
