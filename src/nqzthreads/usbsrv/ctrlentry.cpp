// Opcode 8 up to the control branch, for a server without the transfer
// handler: the checks before a control transfer, then its answer. Other
// transfer types have their data dropped and are refused.
#include "client.h"
#include "control.h"
#include "devtable.h"
#include "frames.h"
#include "iofile.h"
#include "protocol.h"
#include "urb.h"
#include "urbcodec.h"

namespace {
constexpr int kPayloadMs = 10000;

int answer(ioFile* rec, const UsbReqHeader& h, uint32_t status, int32_t error)
{
    return writeReply(rec, makeReplyHeader(h, status, error), nullptr, 0) < 0 ? -1 : 0;
}
}  // namespace

int opControlEntry(ioFile* rec, const UsbReqHeader& h)
{
    uint8_t raw[kUsbUrbHeaderSize];
    UsbUrbHeader u{};
    if (ioFile::read(rec, reinterpret_cast<char*>(raw), int(sizeof raw), kPayloadMs) != int(sizeof raw) ||
        !decodeUrbHeader(raw, sizeof raw, u))
        return answer(rec, h, usbFailed, usbErrProtocol);
    size_t isoBytes = 0;
    if (u.type == usbXferIso && (!isoDescBytes(h.isoCount, isoBytes) || !dropPayload(rec, isoBytes)))
        return answer(rec, h, usbFailed, usbErrProtocol);
    if (!isDevOnPort(u.slot, u.port)) {
        dropPayload(rec, u.outLength);
        return answer(rec, h, usbFailed, usbErrNoDevice);
    }
    if (u.type == usbXferControl)
        return answerCtrlReq(rec, h, u);
    dropPayload(rec, u.outLength);
    return answer(rec, h, usbRefused, usbErrNotOwner);
}

void installControlEntry()
{
    // With the transfer handler in place, its control branch lands here.
    setControlTransferHandler(answerCtrlReq);
    if (!usbHandler(8))
        registerUsbHandler(8, opControlEntry);
}
