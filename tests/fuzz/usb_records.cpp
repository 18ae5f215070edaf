// The fixed records of the USB client protocol with any bytes and any
// lengths: request header, URB header, isochronous packet tables (the count
// taken from the URB's own header word), setup packet, the {slot, port}
// payloads, connect with and without key proof, set configuration with its
// pairs, and the key proof list of a device list request (both forms).
// fuzz-libs: usbsrv
// fuzz-include: src/nqzthreads/usbsrv
#include "keyproofs.h"
#include "payloads.h"
#include "protocol.h"
#include "urbcodec.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// An exact-size copy, so that ASan sees a read past the length it is told.
std::vector<uint8_t> piece(const uint8_t* p, size_t len)
{
    return std::vector<uint8_t>(p, p + len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the record; the rest is its bytes.
    uint8_t pick = data[0];
    auto b = piece(data + 1, size - 1);
    const uint8_t* p = b.data();
    size_t len = b.size();
    switch (pick % 8) {
    case 0: {
        UsbReqHeader h;
        if (decodeReqHeader(p, len, h)) {
            const UsbOpcodeInfo& info = usbOpcodeInfo(h.opcode);
            UsbReplyHeader r = makeReplyHeader(h, usbDone, 0);
            if (info.cls == UsbOpClass::Handled)
                setReplyIsoCount(r, h.isoCount);
            uint8_t out[kUsbReplyHeaderSize];
            encodeReplyHeader(r, out);
        }
        break;
    }
    case 1: {
        UsbUrbHeader u;
        if (!decodeUrbHeader(p, len, u) || len < kUsbUrbHeaderSize + 4)
            break;
        // A packet count from the input, as a request header carries it.
        uint32_t n = uint32_t(p[len - 4]) << 16 | uint32_t(p[len - 3]) << 8 | p[len - 2];
        size_t bytes = 0;
        if (!isoDescBytes(n, bytes))
            break;
        const uint8_t* descs = p + kUsbUrbHeaderSize;
        size_t have = len - kUsbUrbHeaderSize;
        if (have < bytes)
            break;
        std::vector<usbdevfs_iso_packet_desc> iso(n ? n : 1);
        if (!decodeIsoRequest(descs, have, n, iso.data()))
            std::abort();
        // The completion of the same packets over a data area that the
        // rest of the input sizes.
        size_t dataLen = have - bytes;
        std::vector<uint8_t> area(descs + bytes, descs + bytes + dataLen);
        std::vector<uint8_t> out(size_t(n) * kUsbIsoDescSize + 1);
        size_t moved = buildIsoCompletion(iso.data(), n, area.data(), area.size(), out.data());
        if (moved > dataLen)
            std::abort();
        break;
    }
    case 2: {
        UsbSetup s;
        decodeSetup(p, len, s);
        break;
    }
    case 3: {
        UsbSlotPort sp;
        UsbSlotPortArg spa;
        decodeSlotPort(p, len, sp);
        decodeSlotPortArg(p, len, spa);
        break;
    }
    case 4:
    case 5: {
        UsbConnectReq c;
        if (decodeConnect(p, len, pick % 8 == 5, c) && std::strlen(c.user) > kUsbUserField)
            std::abort();
        break;
    }
    case 6: {
        UsbSetConfigReq r;
        if (decodeSetConfig(p, len, r)) {
            size_t pairs = setConfigPairBytes(r);
            if (pairs > 2 * 255)
                std::abort();
        }
        break;
    }
    case 7: {
        if (!proofPayloadIsRead(uint32_t(len)))
            break;
        UsbKeyProofList l;
        if (decodeProofList(p, len, l) == ProofListResult::Ok) {
            unsigned count = l.count;
            for (unsigned i = 0; i < count; ++i) {
                (void)proofEntryPort(l, i);
                const uint8_t* proof = proofEntryProof(l, i);
                size_t n = l.form == usbProofDes ? kUsbProofDesChars : kUsbProofSha1Bytes;
                volatile uint8_t sum = 0;
                for (size_t k = 0; k < n; ++k)
                    sum = uint8_t(sum + proof[k]);
            }
        }
        break;
    }
    }
    return 0;
}
