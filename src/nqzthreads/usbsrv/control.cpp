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
#include <memory>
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

int processCtrlReq(ioFile* rec, const UsbUrbHeader& u, UsbReplyHeader& reply, std::vector<uint8_t>& in)
{
    setResult(reply, usbRefused, usbErrNotOwner);
    in.clear();
    // The client's lengths are 32-bit: never allocate them. A data stage
    // is at most 16 bits long; the surplus OUT bytes are read and dropped
    // so that the stream stays in step.
    const size_t keep = size_t(std::min<uint64_t>(u.outLength, kUsbSetupSize + kCtrlMaxData));
    HeapBytes out(keep ? static_cast<uint8_t*>(std::malloc(keep)) : nullptr);
    if (keep && !out) {
        clientLog(ClientLine::CtrlMemFault, "%s mem fault size:%d!?", "processCtrlReq", int(keep));
        setResult(reply, usbFailed, usbErrProtocol);
        return -1;
    }
    const uint32_t inRoom = std::min<uint32_t>(u.inLength, kCtrlMaxData);
    HeapBytes inBuf(inRoom ? static_cast<uint8_t*>(std::calloc(1, inRoom)) : nullptr);
    if (inRoom && !inBuf) {
        clientLog(ClientLine::CtrlInMemFault, "%s mem indata fault size:%d!?", "processCtrlReq", int(inRoom));
        setResult(reply, usbFailed, usbErrProtocol);
        return -1;
    }
    if ((keep && ioFile::read(rec, reinterpret_cast<char*>(out.get()), int(keep), kPayloadMs) != int(keep)) ||
        !dropPayload(rec, uint64_t(u.outLength) - keep)) {
        setResult(reply, usbFailed, usbErrProtocol);
        return 0;
    }
    UsbSetup s;
    if (!decodeSetup(out.get(), keep, s)) {
        setResult(reply, usbFailed, usbErrProtocol);
        return 0;
    }
    if (!isDevOnPort(u.slot, u.port)) {
        setResult(reply, usbFailed, usbErrNoDevice);
        return 0;
    }
    UsbDev* d = &myDevs[u.slot];
    const DevView v = viewOf(d);
    const bool owner = v.state == USB_DEV_CONNECTED && v.owner == rec;
    if (!owner && !portVisibleOnVlan(u.port, rec)) {
        setResult(reply, usbFailed, usbErrNoDevice);
        return 0;
    }
    const uint32_t n = std::min<uint32_t>(s.wLength, u.inLength);
    uint8_t* buf = inBuf.get();
    int result = 0;

    if (owner && s.bmRequestType == 0x01 && s.bRequest == 11) {
        // The client drives the bulk-only setting; UAS stays with the box.
        if (s.wIndex == v.uasIface && s.wValue == v.uasAlt) {
            setResult(reply, usbRefused, usbErrRefusedSetting);
            return -1;
        }
        int r = d->fs ? d->fs->setInterface(s.wIndex, s.wValue) : -ENODEV;
        setResult(reply, r < 0 ? usbRefused : usbDone, r < 0 ? usbErrRefusedSetting : 0);
        return 0;
    }
    if (owner && s.bmRequestType == 0x02 && s.bRequest == 1) {
        int r = d->fs ? d->fs->resetEndpoint(s.wIndex) : -ENODEV;
        setResult(reply, r < 0 ? usbRefused : usbDone, r < 0 ? usbErrRefusedSetting : 0);
        return 0;
    }
    if (v.state == USB_DEV_PUBLISHED && s.bmRequestType == 0xC0 && s.bRequest == 1) {
        if (!portOpenToAnyClient(rec, u.slot, u.port))
            return 0;
        // Read-write: usbfs refuses every request on a read-only node.
        std::unique_ptr<UsbDeviceFile> f;
        int o = d->openLocal(O_RDWR, &f);
        if (o < 0) {
            setResult(reply, usbFailed, -o);
            return 0;
        }
        int r = ctrlTransfer(f.get(), 0xC0, 1, s.wValue, s.wIndex, buf, int(std::min<uint32_t>(s.wLength, inRoom)),
                             kCtrlTimeoutMs);
        f.reset();
        if (r < 0) {
            setResult(reply, usbFailed, -r);
            return 0;
        }
        setResult(reply, usbDone, 0);
        result = r;
    } else if (s.bmRequestType == 0x80 && s.bRequest == 6 && (s.wValue >> 8) >= 1 && (s.wValue >> 8) <= 3) {
        const int type = s.wValue >> 8;
        const int index = s.wValue & 0xff;
        if (type == 1) {
            result = int(std::min<uint32_t>(n, kUsbDescriptorSize));
            if (result > 0)
                std::memcpy(buf, v.devDesc, size_t(result));
            setResult(reply, usbDone, 0);
        } else if (type == 2) {
            result = copyConfig(d, index, buf, n);
            if (result < 0) {
                setResult(reply, usbFailed, usbErrRefusedSetting);
                return 0;
            }
            setResult(reply, usbDone, 0);
        } else {
            result = answerString(rec, d, v, u, s, buf, n, reply);
        }
    } else {
        if (!owner)
            return 0;
        if (!d->fs) {
            setResult(reply, usbRefused, usbErrProtocol);
            return 0;
        }
        const bool inDir = s.bmRequestType & 0x80;
        usbdevfs_ctrltransfer ct{};
        ct.bRequestType = s.bmRequestType;
        ct.bRequest = s.bRequest;
        ct.wValue = s.wValue;
        ct.wIndex = s.wIndex;
        ct.wLength = uint16_t(std::min<size_t>(s.wLength, inDir ? inRoom : keep - kUsbSetupSize));
        ct.timeout = kCtrlTimeoutMs;
        ct.data = inDir ? static_cast<void*>(buf) : static_cast<void*>(out.get() + kUsbSetupSize);
        int r = d->fs->control(&ct);
        if (r < 0) {
            setResult(reply, usbFailed, -r);
            if (r == -ETIMEDOUT && d->hasQuirk(quirkCtrlTimeoutReset))
                d->fs->reset();
            return -1;
        }
        setResult(reply, usbDone, 0);
        result = inDir ? r : 0;
    }
    if (result > 0)
        in.assign(buf, buf + result);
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
