/*
 * Turns the USB client protocol's request and reply headers between bytes and structs, and tells
 * per request opcode how the connection serves it. decodeReqHeader splits the 16 request bytes;
 * makeReplyHeader looks the opcode up in the table for the reply code and the word-0 rule;
 * setReplyIsoCount may then overwrite the packet count; encodeReplyHeader writes the 24 bytes out.
 */
#include "protocol.h"
#include "byteorder.h"
#include <cstring>

namespace {

constexpr UsbOpcodeInfo kEnds{UsbOpClass::Ends, UsbWord0::None, 0};
constexpr UsbOpcodeInfo kIgnored{UsbOpClass::Ignored, UsbWord0::None, 0};
// Example: echoReply(1) gives reply opcode kUsbReplyBit + 1 with word 0 carrying only the echo
// byte; wholeReply differs only in copying the request's whole word 0.
constexpr UsbOpcodeInfo echoReply(uint32_t op)
{
    return {UsbOpClass::Handled, UsbWord0::Echo, kUsbReplyBit + op};
}
constexpr UsbOpcodeInfo wholeReply(uint32_t op)
{
    return {UsbOpClass::Handled, UsbWord0::Whole, kUsbReplyBit + op};
}

// Indexed by request opcode.
constexpr UsbOpcodeInfo kOpcodes[] = {
    kEnds,              // 0
    echoReply(1),       // hello
    wholeReply(2),      // old device list
    kIgnored,           // 3
    wholeReply(4),      // claim interface
    wholeReply(5),      // release interface
    wholeReply(6),      // release device
    kIgnored,           // 7
    echoReply(8),       // submit URB
    wholeReply(9),      // unlink URB
    kEnds,              // 10
    wholeReply(11),     // abort endpoint
    wholeReply(12),     // clear halt
    wholeReply(13),     // reset device
    kEnds,              // 14
    kEnds,              // 15
    wholeReply(16),     // keep-alive
    kEnds,              // 17
    kIgnored,           // 18
    kEnds,              // 19
    kIgnored,           // 20
    wholeReply(21),     // set configuration
    wholeReply(22),     // tag list
    wholeReply(23),     // connected mask
    wholeReply(24),     // server name
    wholeReply(25),     // connect
    wholeReply(26),     // owner information
    echoReply(27),      // server information
    kEnds,              // 28
    wholeReply(29),     // device list
    wholeReply(30),     // connect with key proof
    echoReply(31),      // server information with name
};

// First four bytes of the server information payload; the hello payload begins with the same four.
const uint8_t kInfoMagic[4] = {0x00, 0x6C, 0x00, 0x0A};

} // namespace

const UsbOpcodeInfo& usbOpcodeInfo(uint32_t opcode)
{
    // The table has 32 rows, for opcodes 0 to 31; any larger opcode gets the Ends row, so its
    // reply code is 0.
    if (opcode >= sizeof kOpcodes / sizeof kOpcodes[0])
        return kEnds;
    return kOpcodes[opcode];
}

bool decodeReqHeader(const uint8_t* p, size_t len, UsbReqHeader& out)
{
    if (!p || len < kUsbReqHeaderSize)
        return false;
    // Word 0 is kept raw and also split: its first three bytes are the isochronous packet count
    // and byte 3 is the echo byte.
    memcpy(out.word0, p, 4);
    out.isoCount = getBe24(p);
    out.echo = p[3];
    out.opcode = getBe32(p + 4);
    memcpy(out.tag, p + 8, 4);
    out.length = getBe32(p + 12);
    return true;
}

uint32_t reqTagValue(const UsbReqHeader& h)
{
    return getBe32(h.tag);
}

UsbReplyHeader makeReplyHeader(const UsbReqHeader& req, uint32_t status, int32_t error)
{
    const UsbOpcodeInfo& info = usbOpcodeInfo(req.opcode);
    // h{} zeroes the header, so length stays 0 and, outside the Whole rule, bytes 0 to 2 of word 0
    // are zero; byte 3 gets the echo byte for Echo and None rows alike.
    UsbReplyHeader h{};
    if (info.word0 == UsbWord0::Whole)
        memcpy(h.word0, req.word0, 4);
    else
        h.word0[3] = req.echo;
    h.opcode = info.reply;
    memcpy(h.tag, req.tag, 4);
    h.status = status;
    h.error = error;
    return h;
}

// Call after makeReplyHeader: it overwrites bytes 0 to 2 of word 0 and keeps the echo byte.
void setReplyIsoCount(UsbReplyHeader& h, uint32_t packets)
{
    putBe24(h.word0, packets);
}

void encodeReplyHeader(const UsbReplyHeader& h, uint8_t out[kUsbReplyHeaderSize])
{
    memcpy(out, h.word0, 4);
    putBe32(out + 4, h.opcode);
    memcpy(out + 8, h.tag, 4);
    putBe32(out + 12, h.length);
    putBe32(out + 16, h.status);
    // A negative error goes out in two's complement, so -1 becomes FF FF FF FF.
    putBe32(out + 20, static_cast<uint32_t>(h.error));
}

size_t encodeHelloPayload(uint8_t out[6])
{
    static const uint8_t hello[6] = {0x00, 0x6C, 0x00, 0x0A, 0xFF, 0xF3};
    memcpy(out, hello, sizeof hello);
    return sizeof hello;
}

size_t encodeServerInfo(uint16_t ports, uint16_t slots, const char* defaultName, uint8_t out[16])
{
    memcpy(out, kInfoMagic, 4);
    putBe16(out + 4, ports);
    putBe16(out + 6, slots);
    if (!defaultName)
        return 8;
    // The name field is fixed: a shorter name is padded with zeros.
    memset(out + 8, 0, 8);
    // Example: the name "ab" puts 'a' and 'b' in bytes 8 and 9 and zeros in 10 to 15; a
    // ten-character name keeps its first eight and gets no terminator.
    memcpy(out + 8, defaultName, strnlen(defaultName, 8));
    return 16;
}
