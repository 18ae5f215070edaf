// The one way a client task writes to its connection: one whole frame
// (header and payload; for isochronous completions the descriptors too) in
// one write, so that replies and notices never interleave.
#pragma once
#include "usbproto.h"
#include <sys/uio.h>
#include <cstddef>

struct ioFile;
class TcpConnection;

// Limit of one frame write.
constexpr int kFrameWriteMs = 10000;

// Writes the pieces as one frame: one gathered write on plain TCP; on TLS
// one buffer, its records gathered into one socket write. 0 when all went out within the limit,
// -1 otherwise (the client then ends).
// giveUp (optional) is asked about every 100 ms while the write waits for
// room: true abandons the write (-1).
int writeFrame(TcpConnection* conn, const iovec* iov, int count, int ms = kFrameWriteMs,
               bool (*giveUp)(ioFile*) = nullptr, ioFile* rec = nullptr);
int writeFrame(ioFile* rec, const iovec* iov, int count);

// What the frame writes of a client's own thread ask while they wait for
// room: an owner that is asked to hand a device over abandons its write
// instead of holding the device until the write limit (the connection then
// ends). Set once by the client task's code; null asks nothing.
void setFrameWriteGiveUp(bool (*giveUp)(ioFile* rec));

// A reply: the header (its length set to the payload's) and the payload
// pieces. 0 or -1 as writeFrame.
int writeReply(ioFile* rec, UsbReplyHeader h, const iovec* payload = nullptr, int count = 0);
int writeReply(ioFile* rec, UsbReplyHeader h, const void* payload, size_t length);
// An unsolicited notice (17 or 19).
int writeNotice(ioFile* rec, const UsbNotice& n);
