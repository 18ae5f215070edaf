// Fixed request payloads of the USB client protocol. Each decoder takes the
// bytes read so far and answers false when they are too few.
#pragma once
#include "usbproto.h"
#include <cstddef>
#include <cstdint>

// {slot, port} of opcodes 6, 13 and 26.
struct UsbSlotPort {
    uint8_t slot;
    uint8_t port;
};
bool decodeSlotPort(const uint8_t* p, size_t len, UsbSlotPort& out);

// {slot, port, byte} of opcodes 4, 5 (interface), 11 and 12 (endpoint).
struct UsbSlotPortArg {
    uint8_t slot;
    uint8_t port;
    uint8_t arg;
};
bool decodeSlotPortArg(const uint8_t* p, size_t len, UsbSlotPortArg& out);

// Connect (25, 34 bytes) and connect with key proof (30, 54 bytes). The
// user name field is 32 bytes and need not end in NUL; user always does.
constexpr size_t kUsbUserField = 32;
constexpr size_t kUsbConnectSize = 2 + kUsbUserField;
constexpr size_t kUsbConnectKeySize = kUsbConnectSize + kUsbProofSha1Bytes;
struct UsbConnectReq {
    uint8_t slot;
    uint8_t port;
    char user[kUsbUserField + 1];
    uint8_t digest[kUsbProofSha1Bytes];   // opcode 30 only
};
bool decodeConnect(const uint8_t* p, size_t len, bool withProof, UsbConnectReq& out);

// Set configuration (21): {slot, port, value, n}, then n pairs, which are
// read only when value and n are both non-zero.
struct UsbSetConfigReq {
    uint8_t slot;
    uint8_t port;
    uint8_t value;
    uint8_t pairs;
};
bool decodeSetConfig(const uint8_t* p, size_t len, UsbSetConfigReq& out);
// Number of pair bytes that follow the 4-byte head.
size_t setConfigPairBytes(const UsbSetConfigReq& r);
