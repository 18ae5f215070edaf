#include "frames.h"
#include "iofile.h"
#include "records.h"
#include "protocol.h"
#include "tcp.h"
#include "ticks.h"

#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {
constexpr int kMaxPieces = 16;
// Longest single wait for room before giveUp is asked again.
constexpr int64_t kGiveUpCheckTicks = 10;

std::atomic<bool (*)(ioFile*)> g_giveUp{nullptr};

bool givingUp(bool (*giveUp)(ioFile*), ioFile* rec)
{
    return giveUp && giveUp(rec);
}

int64_t ticksLeft(int64_t deadline)
{
    int64_t left = deadline - getTicks();
    return left < 1 ? 0 : left;
}

int writePlain(TcpConnection* conn, const iovec* iov, int count, int ms, bool (*giveUp)(ioFile*), ioFile* rec)
{
    iovec parts[kMaxPieces];
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (iov[i].iov_len)
            parts[n++] = iov[i];
    const int64_t deadline = getTicks() + (ms + 9) / 10;
    int first = 0;
    while (first < n) {
        msghdr mh{};
        mh.msg_iov = parts + first;
        mh.msg_iovlen = size_t(n - first);
        // No signal for a peer that has gone: the write fails and the
        // client ends.
        ssize_t w = sendmsg(conn->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
            int64_t left = ticksLeft(deadline);
            int error = 0;
            if (left == 0 || givingUp(giveUp, rec))
                return -1;
            if (!conn->wait4write(giveUp ? std::min(left, kGiveUpCheckTicks) : left, &error,
                                  true) &&
                error != kConnTimedOut)
                return -1;
            continue;
        }
        conn->bytesSent += int(w);
        size_t done = size_t(w);
        while (first < n && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            ++first;
        }
        if (first < n) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return 0;
}

int writeTls(TcpConnection* conn, const iovec* iov, int count, int ms, bool (*giveUp)(ioFile*), ioFile* rec)
{
    // The connection layer writes each piece with its own SSL_write, which
    // would make as many records as pieces: one buffer, the fewest
    // records, all leaving in one socket write when the socket takes them.
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += iov[i].iov_len;
    thread_local std::vector<char> buf;
    buf.resize(total);
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len)
            std::memcpy(buf.data() + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
    }
    if (total == 0)
        return 0;
    if (!giveUp) {
        int r = conn->write(buf.data(), int(total), (ms + 9) / 10, false);
        return r == int(total) ? 0 : -1;
    }
    // In short waits; a time-out leaves the engine waiting to write the
    // same bytes again, which the next call passes. What went is counted
    // in bytesSent; records the session took but still holds go with a
    // flush.
    const int64_t deadline = getTicks() + (ms + 9) / 10;
    size_t done = 0;
    for (;;) {
        const int64_t left = ticksLeft(deadline);
        if (left == 0)
            return -1;
        const int64_t step = std::min(left, kGiveUpCheckTicks);
        int r;
        if (done < total) {
            const int before = conn->bytesSent;
            r = conn->write(buf.data() + done, int(total - done), int(step), false);
            done += size_t(conn->bytesSent - before);
        } else {
            r = conn->flush(step);
        }
        // write gives the length, flush 0, only when all has left.
        if (r >= 0 && done >= total)
            return 0;
        if (r != kConnTimedOut || givingUp(giveUp, rec))
            return -1;
    }
}
}  // namespace

int writeFrame(TcpConnection* conn, const iovec* iov, int count, int ms, bool (*giveUp)(ioFile*), ioFile* rec)
{
    if (!conn || conn->fd < 0 || count < 0 || count > kMaxPieces)
        return -1;
    return conn->ssl ? writeTls(conn, iov, count, ms, giveUp, rec) : writePlain(conn, iov, count, ms, giveUp, rec);
}

int writeFrame(ioFile* rec, const iovec* iov, int count)
{
    return rec ? writeFrame(rec->conn, iov, count, kFrameWriteMs, g_giveUp.load(), rec) : -1;
}

void setFrameWriteGiveUp(bool (*giveUp)(ioFile* rec))
{
    g_giveUp.store(giveUp);
}

int writeReply(ioFile* rec, UsbReplyHeader h, const iovec* payload, int count)
{
    if (count < 0 || count >= kMaxPieces)
        return -1;
    size_t len = 0;
    for (int i = 0; i < count; ++i)
        len += payload[i].iov_len;
    h.length = uint32_t(len);
    uint8_t head[kUsbReplyHeaderSize];
    encodeReplyHeader(h, head);
    iovec parts[kMaxPieces];
    parts[0] = {head, sizeof head};
    for (int i = 0; i < count; ++i)
        parts[i + 1] = payload[i];
    return writeFrame(rec, parts, count + 1);
}

int writeReply(ioFile* rec, UsbReplyHeader h, const void* payload, size_t length)
{
    iovec p{const_cast<void*>(payload), length};
    return writeReply(rec, h, &p, payload && length ? 1 : 0);
}

int writeNotice(ioFile* rec, const UsbNotice& n)
{
    uint8_t buf[kUsbNoticeMax];
    size_t len = encodeNotice(n, buf);
    if (!len)
        return 0;
    iovec p{buf, len};
    return writeFrame(rec, &p, 1);
}
