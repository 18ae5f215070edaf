// Records of the USB client protocol, in host order after decoding. The wire
// forms and the encoders and decoders live in src/nqzthreads/usbsrv/.
#pragma once
#include <cstddef>
#include <cstdint>

// Sizes of the fixed wire records.
constexpr size_t kUsbReqHeaderSize = 16;
constexpr size_t kUsbReplyHeaderSize = 24;
constexpr size_t kUsbUrbHeaderSize = 12;
constexpr size_t kUsbIsoDescSize = 16;
constexpr size_t kUsbSetupSize = 8;
constexpr size_t kUsbDevEntrySize = 22;
constexpr size_t kUsbDescriptorSize = 18;
constexpr size_t kUsbNoticeHeaderSize = 16;

// Reply opcodes: the request's opcode plus this bit; 0x101C is a transfer
// piece that more replies follow.
constexpr uint32_t kUsbReplyBit = 0x1000;
constexpr uint32_t kUsbReplyUrb = 0x1008;
constexpr uint32_t kUsbReplyUrbPiece = 0x101C;

// Reply status values. Pending is internal: it means "no reply now".
enum UsbStatus : uint32_t {
    usbDone = 0,
    usbPending = 1,
    usbGone = 2,
    usbFailed = 3,
    usbRefused = 5,
};

// Error numbers the server chooses itself (others are kernel errnos).
enum UsbServerError : int32_t {
    usbErrFailed = 1,
    usbErrFixed = 3,
    usbErrNotOwner = 12,
    usbErrTlsRequired = 13,
    usbErrIdsRefused = 14,
    usbErrNoDevice = 19,
    usbErrAborted = 32,
    usbErrRefusedSetting = 53,
    usbErrProtocol = 71,
};

// Transfer types of the URB header.
enum UsbXferType : uint8_t {
    usbXferIso = 0,
    usbXferInterrupt = 1,
    usbXferControl = 2,
    usbXferBulk = 3,
};

struct UsbReqHeader {
    uint8_t word0[4];    // verbatim: iso count (24 bits) and echo byte
    uint32_t isoCount;
    uint8_t echo;
    uint32_t opcode;
    uint8_t tag[4];      // opaque, copied back unchanged
    uint32_t length;     // only opcode 29 reads it
};

struct UsbReplyHeader {
    uint8_t word0[4];
    uint32_t opcode;
    uint8_t tag[4];
    uint32_t length;
    uint32_t status;
    int32_t error;       // positive errno, or negative for URB failures
};

struct UsbUrbHeader {
    uint8_t slot;
    uint8_t port;
    uint8_t endpoint;    // bit 7 set = IN
    uint8_t type;        // UsbXferType
    uint32_t inLength;
    uint32_t outLength;
};

// Control setup packet, with the three 16-bit fields in host order.
struct UsbSetup {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// Key proof forms.
enum UsbProofForm : uint8_t {
    usbProofDes = 0,
    usbProofSha1 = 1,
};

constexpr size_t kUsbProofDesEntry = 12;
constexpr size_t kUsbProofSha1Entry = 22;
constexpr size_t kUsbProofDesChars = 11;
constexpr size_t kUsbProofSha1Bytes = 20;
// A device list payload longer than this carries no proofs and is not read.
constexpr uint32_t kUsbMaxProofPayload = 444;
// Proof lists with more entries than this prove nothing.
constexpr unsigned kUsbMaxProofs = 20;

// A decoded key proof list; the entries stay in wire form.
struct UsbKeyProofList {
    uint8_t form;        // UsbProofForm
    uint8_t count;
    size_t entrySize;
    uint8_t entries[kUsbMaxProofPayload - 4];
};

// One device list entry before encoding.
struct UsbDevEntry {
    uint8_t slot;
    uint8_t port;
    uint8_t speed;       // 1 low, 2 full, 3 high, 5 super
    uint8_t access;      // 0 no key needed, 1 no proof matched, 2 matched
    uint8_t descriptor[kUsbDescriptorSize];  // USB byte order
};

// Notice codes and the kinds of notice 19.
enum UsbNoticeCode : uint32_t {
    usbNoticeTaken = 17,
    usbNoticeDisconnect = 19,
};
enum UsbDisconnectKind : uint8_t {
    usbDiscWeb = 1,
    usbDiscPower = 2,
    usbDiscKeyExpired = 4,
    usbDiscKeyExpires = 132,
};

struct UsbNotice {
    uint32_t code;       // UsbNoticeCode
    uint8_t slot;
    uint8_t port;
    uint8_t kind;        // notice 19 only
    uint32_t seconds;    // notice 19 only
};
