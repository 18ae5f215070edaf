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

// Writes the pieces as one frame: one gathered write on plain TCP, one
// buffer and one SSL_write on TLS. 0 when all went out within the limit,
// -1 otherwise (the client then ends).
int writeFrame(TcpConnection* conn, const iovec* iov, int count, int ms = kFrameWriteMs);
int writeFrame(ioFile* rec, const iovec* iov, int count);

// A reply: the header (its length set to the payload's) and the payload
// pieces. 0 or -1 as writeFrame.
int writeReply(ioFile* rec, UsbReplyHeader h, const iovec* payload = nullptr, int count = 0);
int writeReply(ioFile* rec, UsbReplyHeader h, const void* payload, size_t length);
// An unsolicited notice (17 or 19).
int writeNotice(ioFile* rec, const UsbNotice& n);
