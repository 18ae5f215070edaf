// Library: platform.
// TCP streams, optionally inside TLS, and the results every caller tests:
// a count, 0 for nothing, or a ConnResult (connection.h): kConnNoConnection,
// kConnTimedOut, kConnClosed, kConnBroken.
#pragma once
#include "connection.h"
#include <openssl/types.h>

struct EpollRecord;

class TcpConnection : public Connection {
public:
    using Connection::Connection;
    ~TcpConnection();

    // On a listener: waits for a connection and accepts it, with the TLS
    // server handshake when tls is set. Null when none could be had.
    TcpConnection* accept(bool tls);
    // Connects to peer; with tls, the TLS client handshake verifying the
    // server's certificate against the store's CA certificates and, when
    // host is given, against that name or address literal.
    bool connect(int ticks, bool tls, const char* host);

    // Reads what is there into buf (grown to fit when grow is set); the
    // bytes now in buf, 0 for nothing, or a negative result. waitFirst:
    // the caller expects nothing there yet (a keep-alive connection's next
    // request), so a plain socket is waited on before the first look.
    int read(ioBuffer& buf, int64_t ticks, bool grow, bool waitFirst = false);
    // read, growing buf when it owns its memory or has none.
    int readInto(ioBuffer& buf, int64_t ticks);
    // read into the caller's memory.
    int readRaw(char* data, int size, int64_t ticks, bool waitFirst = false);
    int tlsRead(char* data, int size, int64_t ticks);
    int tlsWrite(const char* data, int length, int64_t ticks);
    // SSL_read (reading) or SSL_write of size bytes at data, again after
    // each wait tlsAgain asks for: the bytes moved or tlsAgain's result.
    int tlsCall(bool reading, char* data, int size, int64_t ticks);
    // Waits for what the TLS engine asked for (err: SSL_ERROR_WANT_READ or
    // _WRITE) within what is left of ticks since start: 1 ready, 0 a
    // wake-up with nothing to report, -2 timed out, -4 broken.
    int tlsWait(int err, int64_t ticks, int64_t start);
    // After SSL_read (reading) or SSL_write gave result (< 1): 1 when the
    // socket is ready for what the session wants and the call is made
    // again; else the call's result: 0 nothing yet (ticks 0), -2 timed out,
    // -3 the peer's close_notify (reading), -4 broken (condition set). A
    // wait that a wake-up ends with nothing to report ends a read (-4) and
    // lets a write try again.
    int tlsAgain(int result, bool reading, int64_t ticks, int64_t start);

    // Writes all bytes (once: what goes without waiting); length, the
    // bytes so far (once), or a negative result. Through TLS the records
    // of one call are gathered and leave in as few socket writes as the
    // socket takes; the call returns length only when all have left.
    // After a failure some may still be held: the next write, flush or
    // close sends them first. more (plain TCP): the bytes wait in the
    // socket for the next write (MSG_MORE).
    int write(const char* data, int length, int ticks, bool once, bool more = false);
    int writev(const iovec* iov, int count);
    // Sends what a TLS session still holds (see write) within ticks
    // (negative: no limit): 0 when nothing is left, -2 timed out, -4
    // broken. Plain TCP holds nothing: 0.
    int flush(int64_t ticks);
    // Copies the descriptor's content from its position to the connection:
    // plain TCP by sendfile(2) (a descriptor it cannot take is copied like
    // TLS), TLS in reads of one record's size (16 KiB), each written whole.
    // head (headLength bytes, a response head) goes first; on plain TCP it
    // is held back to leave with the file's first bytes. length < 0 copies
    // up to the end of the file; else exactly length bytes, and a file that
    // ends before is a failure (the peer was promised them). A wait for
    // room lasts at most ticks (negative: no limit). True when whole.
    bool sendFile(int fd, int ticks = -1, const char* head = nullptr, int headLength = 0, long long length = -1);
    // The session's cipher description.
    bool tlsInfo(char* buffer, int length);
    // Ends the TLS session and closes the socket.
    void close();
    // Ends the connection from this side once the last byte of an answer
    // is written, so that this side holds the TIME-WAIT and the peer never
    // gets a reset that could cut that answer: the TLS close_notify, then
    // the FIN (shutdown for writing); then, when input is pending (pending,
    // or bytes the kernel or the TLS session hold), its rest is read and
    // dropped until the peer's FIN, at most drainBytes or drainTicks (0:
    // only what is there); then the close. A TLS peer answers the
    // close_notify with its own: input is always pending there. The owner's
    // messages end the drain early (PM_FIN).
    void closeFirst(int64_t drainTicks, int drainBytes, bool pending);
    // on: the answer being written is the connection's last. Plain TCP and
    // TLS alike, the socket stays corked (only full segments leave) until
    // closeFirst, whose FIN then leaves in the same segment as the
    // answer's tail: the peer cannot read the tail and close before the
    // FIN is on its way. off: what is held leaves now. sendFile keeps it.
    void lastAnswer(bool on);
    bool lastAnswer() const { return lastAnswer_; }

    // On a listener whose accept failed with err: for a lack of resources
    // (EMFILE, ENFILE, ENOBUFS, ENOMEM) the owner task stops watching the
    // listener's record rec for a back-off of 100 ms, doubling up to 1 s
    // while the failures go on, and one line per episode is logged. True
    // when err was such a failure. Only in the owner's thread.
    bool acceptBackoff(EpollRecord* rec, int err);
    // On a listener after a successful accept: the episode, if any, ends.
    void acceptResumed();
    int backoffMs = 0;  // the last back-off; 0 outside an episode

    int bytesSent = 0;
    int tlsResult = 0;
    SSL* ssl = nullptr;

private:
    bool lastAnswer_ = false;
};

// True when the USB server takes TLS connections only (`dsv_sec`).
bool tlsRequired();
