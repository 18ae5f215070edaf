// Request and reply headers of the USB client protocol and the table that
// tells, per request opcode, how the request is served.
#pragma once
#include "usbproto.h"
#include <cstddef>
#include <cstdint>

// What the connection does with a request opcode.
enum class UsbOpClass : uint8_t {
    Ends,      // closes the connection without a reply
    Ignored,   // reads nothing and answers nothing
    Handled,
};

// How the reply's first word is formed.
enum class UsbWord0 : uint8_t {
    None,
    Echo,      // 00 00 00 and the request's echo byte
    Whole,     // the request's first four bytes
};

struct UsbOpcodeInfo {
    UsbOpClass cls;
    UsbWord0 word0;
    uint32_t reply;    // reply opcode, 0 when there is none
};

// The table row of a request opcode; every opcode above 31 ends the
// connection.
const UsbOpcodeInfo& usbOpcodeInfo(uint32_t opcode);

// Decodes a request header. False when fewer than 16 bytes are given.
bool decodeReqHeader(const uint8_t* p, size_t len, UsbReqHeader& out);

// The tag read as a big-endian number (the salt value of hello and the
// server information requests).
uint32_t reqTagValue(const UsbReqHeader& h);

// A reply header for a request, with its opcode's reply code and word-0
// rule applied; length 0. For opcodes that have no reply the opcode is 0.
UsbReplyHeader makeReplyHeader(const UsbReqHeader& req, uint32_t status, int32_t error);

// Puts a packet count into bytes 0-2 of word 0 (isochronous completions).
void setReplyIsoCount(UsbReplyHeader& h, uint32_t packets);

// Writes the 24-byte reply header.
void encodeReplyHeader(const UsbReplyHeader& h, uint8_t out[kUsbReplyHeaderSize]);

// Fixed payloads: the hello reply's 6 bytes and the server information
// (8 bytes, or 16 with the first 8 bytes of the default name when
// defaultName is given). Return the bytes written.
size_t encodeHelloPayload(uint8_t out[6]);
size_t encodeServerInfo(uint16_t ports, uint16_t slots, const char* defaultName, uint8_t out[16]);
