// usbload: the load generator of the USB server benchmarks. It speaks the
// client protocol on its own (it shares no code with the server), keeps a
// given number of transfers in flight for a given time from one thread, and
// checks every frame it reads: an unknown reply opcode, an absurd length or
// a notice of the wrong shape ends the run with exit status 2.
//
//   usbload --host A --port P [--tls] --mode M --size N --depth K --seconds T
//           [--slot S --devport D [--connect] [--setmode V]]
// Modes: bulk-in, bulk-out, loop (OUT then IN, verified), int-rtt, ctl-rtt.
// Prints one line: in=<bytes> out=<bytes> secs= n= p50= p95= p99= (µs).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Replies carry 0x1000 plus the request's opcode: 0x1008 answers opcode 8, the transfer request
// built by urb, and ends that transfer's entry in pending_.
constexpr uint32_t kReplyFinal = 0x1008;
// A piece reply (0x1000 plus 28) carries data only: onReply counts it as IN bytes and leaves the
// transfer pending.
constexpr uint32_t kReplyPiece = 0x101C;
// Caps both --size and any reply payload length that parse accepts.
constexpr size_t kMaxPayload = 16u << 20;
constexpr size_t kPeriod = 65521;  // pattern period: divides no request size

uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(unsigned char* p, uint32_t v) { p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v; }

// True for the piece opcode and for 0x1000 plus any listed request number: 0x1019 (25) passes,
// 0x1003 does not.
bool knownReply(uint32_t op)
{
    static const uint32_t kOps[] = {1, 2, 4, 5, 6, 8, 9, 11, 12, 13, 16, 21, 22, 23, 24, 25, 26, 27, 29, 30, 31};
    if (op == kReplyPiece)
        return true;
    for (uint32_t o : kOps)
        if (op == 0x1000 + o)
            return true;
    return false;
}

struct Options {
    std::string host = "127.0.0.1", mode = "bulk-in";
    int port = 9200, slot = 0, devport = 1, depth = 1, setmode = -1;
    size_t size = 65536;
    double seconds = 1;
    bool tls = false, connect = false;
};

// One outgoing frame. hdr holds the 16-byte request header, or 28 bytes with the transfer header.
// data points at bytes Out does not own. done counts bytes of both already written, so flush can
// resume a partial write.
struct Out {
    unsigned char hdr[36];
    size_t hlen = 0;
    const unsigned char* data = nullptr;
    size_t dlen = 0, done = 0;
};

// t0 is taken at queueing, so latency includes time spent in outq_. in says whether the final
// reply's payload counts as IN bytes.
struct Pending {
    Clock::time_point t0;
    bool in = false;
};

class Conn {
public:
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;

    ~Conn()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0)
            close(fd);
    }

    // Bytes read, 0 when nothing is there now, -1 at the end.
    ssize_t rd(unsigned char* p, size_t n)
    {
        if (!ssl) {
            ssize_t r = recv(fd, p, n, 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR))
                return 0;
            return r <= 0 ? -1 : r;
        }
        // SSL_read takes an int length, hence the 1 GiB clamp.
        int r = SSL_read(ssl, p, int(std::min(n, size_t(1) << 30)));
        if (r > 0)
            return r;
        int e = SSL_get_error(ssl, r);
        // WANT_READ and WANT_WRITE become 0, so callers go back to poll and try again.
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    ssize_t wr(const unsigned char* p, size_t n)
    {
        if (!ssl) {
            ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
            if (r < 0 && (errno == EAGAIN || errno == EINTR))
                return 0;
            return r;
        }
        // With partial writes enabled in open, SSL_write may take fewer bytes than offered; flush
        // advances done by what was taken.
        int r = SSL_write(ssl, p, int(std::min(n, size_t(1) << 20)));
        if (r > 0)
            return r;
        int e = SSL_get_error(ssl, r);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    // Data already decrypted inside SSL does not show on the socket, so run and callOne skip poll
    // then rather than wait up to 100 ms.
    bool pendingTls() const { return ssl && SSL_pending(ssl) > 0; }
};

class Loader {
public:
    explicit Loader(const Options& o) : o_(o)
    {
        // The pattern holds one period beyond the request size, so a slice at any offset below
        // kPeriod has size bytes. For size 65536 it is 131057 bytes, and offset 65520 plus 65536
        // ends at 131056.
        size_t n = std::max<size_t>(o.size, 64) + kPeriod;
        pattern_.resize(n);
        for (size_t i = 0; i < n; ++i)
            pattern_[i] = static_cast<unsigned char>((i % kPeriod) * 2654435761u >> 13);
        // Twice the largest frame (header plus 16 MiB), so reading can go on while a whole reply
        // still sits in the buffer.
        rbuf_.resize((kMaxPayload + 64) * 2);
    }

    bool open()
    {
        addrinfo hints{}, *res = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(o_.host.c_str(), std::to_string(o_.port).c_str(), &hints, &res) != 0)
            return false;
        c_.fd = socket(res->ai_family, SOCK_STREAM, 0);
        bool ok = ::connect(c_.fd, res->ai_addr, res->ai_addrlen) == 0;
        freeaddrinfo(res);
        if (!ok)
            return false;
        int one = 1;
        setsockopt(c_.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (o_.tls) {
            c_.ctx = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(c_.ctx, SSL_VERIFY_NONE, nullptr);
            c_.ssl = SSL_new(c_.ctx);
            SSL_set_fd(c_.ssl, c_.fd);
            // These modes let SSL_write return part of a buffer and accept a retry from a moved
            // pointer, as flush does after each partial write.
            SSL_set_mode(c_.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            if (SSL_connect(c_.ssl) != 1)
                return false;
        }
        // Non-blocking mode is set after SSL_connect, so the handshake runs blocking and every
        // later read and write returns at once.
        fcntl(c_.fd, F_SETFL, fcntl(c_.fd, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // Connects the device and sets the loop mode, one request at a time.
    bool setup()
    {
        // Opcode 25 with a 34-byte body: slot, device port, then the name. The reply must be
        // 0x1019 with status 0.
        if (o_.connect) {
            unsigned char p[34] = {};
            p[0] = static_cast<unsigned char>(o_.slot);
            p[1] = static_cast<unsigned char>(o_.devport);
            std::memcpy(p + 2, "usbload", 7);
            Out r = request(25, p, sizeof p);
            std::vector<unsigned char> keep(p, p + sizeof p);
            r.data = keep.data();
            if (!callOne(r, 0x1019))
                return false;
        }
        if (o_.setmode >= 0) {
            // Setup fields travel big-endian on this protocol.
            unsigned char setup[8] = {0x40, 2, 0, static_cast<unsigned char>(o_.setmode), 0, 0, 0, 0};
            // A control transfer on endpoint 0 with no IN bytes and the 8 setup bytes as OUT data.
            if (!callOne(urb(0, 2, 0, setup, 8), kReplyFinal))
                return false;
        }
        return true;
    }

    // Keeps depth transfers in flight until the time is up, then only drains pending_. Exit status
    // is 0, or 4 when any reply had a bad status or pattern, 2 on a bad frame, and 3 on a write
    // failure, a close, or transfers still open 30 s after the end.
    int run()
    {
        auto t0 = Clock::now();
        auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.seconds));
        bool stopping = false;
        while (!stopping || !pending_.empty()) {
            auto now = Clock::now();
            if (!stopping && now >= end)
                stopping = true;
            if (stopping && now >= end + std::chrono::seconds(30)) {
                std::fprintf(stderr, "usbload: %zu transfers never ended\n", pending_.size());
                return 3;
            }
            // Refilling stops once stopping is set; after that, the only new transfers are loop
            // mode's INs, queued from OUT replies.
            while (!stopping && inFlight() < size_t(o_.depth))
                submitNext();
            // POLLOUT is asked for only while frames wait; otherwise poll would return at once on
            // a writable socket.
            pollfd pf{c_.fd, short(POLLIN | (outq_.empty() ? 0 : POLLOUT)), 0};
            if (!c_.pendingTls())
                poll(&pf, 1, 100);
            if (!flush())
                return fail("write failed");
            int r = readSome();
            if (r < 0)
                return r == -2 ? 2 : fail("connection closed");
        }
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::sort(lat_.begin(), lat_.end());
        // Nearest-rank percentile on the sorted microsecond list: with 1000 samples, 0.95 picks
        // index 950, and the min keeps q near 1 inside the list.
        auto pct = [&](double q) { return lat_.empty() ? 0.0 : lat_[std::min(lat_.size() - 1, size_t(q * lat_.size()))]; };
        std::printf("in=%llu out=%llu secs=%.3f n=%zu p50=%.0f p95=%.0f p99=%.0f errors=%llu\n",
                    (unsigned long long)inBytes_, (unsigned long long)outBytes_, secs, lat_.size(), pct(0.5),
                    pct(0.95), pct(0.99), (unsigned long long)errors_);
        return errors_ ? 4 : 0;
    }

private:
    const Options& o_;
    Conn c_;
    std::vector<unsigned char> pattern_, rbuf_;
    size_t rstart_ = 0, rend_ = 0;
    std::deque<Out> outq_;
    std::unordered_map<uint32_t, Pending> pending_;
    std::vector<double> lat_;
    uint32_t nextTag_ = 1;
    uint64_t inBytes_ = 0, outBytes_ = 0, errors_ = 0;
    // Running byte offsets into the pattern stream, taken modulo kPeriod.
    uint64_t outStream_ = 0, inStream_ = 0;  // loop: bytes sent and checked

    int fail(const char* why)
    {
        std::fprintf(stderr, "usbload: %s\n", why);
        return 3;
    }

    size_t inFlight() const { return pending_.size(); }

    // Header words: 0, the opcode, the tag, then the payload length, 16 bytes in all.
    Out request(uint32_t op, const unsigned char* data, size_t n, uint32_t tag = 0)
    {
        Out r;
        put32(r.hdr, 0);
        put32(r.hdr + 4, op);
        put32(r.hdr + 8, tag);
        put32(r.hdr + 12, uint32_t(n));
        r.hlen = 16;
        r.data = data;
        r.dlen = n;
        return r;
    }

    // Builds an opcode-8 transfer with a new tag. Its length word covers the 12-byte transfer
    // header plus the OUT data: a 65536-byte bulk OUT gives 65548 and a 28-byte hdr. The transfer
    // bytes are slot, device port, endpoint and type, then the IN and OUT lengths.
    Out urb(uint8_t ep, uint8_t type, uint32_t inLen, const unsigned char* out, size_t outLen)
    {
        Out r = request(8, nullptr, 0, nextTag_++);
        put32(r.hdr + 12, uint32_t(12 + outLen));
        unsigned char* u = r.hdr + 16;
        u[0] = static_cast<unsigned char>(o_.slot);
        u[1] = static_cast<unsigned char>(o_.devport);
        u[2] = ep;
        u[3] = type;
        put32(u + 4, inLen);
        put32(u + 8, uint32_t(outLen));
        r.hlen = 28;
        r.data = out;
        r.dlen = outLen;
        return r;
    }

    // pending_ is keyed by the tag in the header, the same key onReply looks up.
    void queue(Out r, bool in)
    {
        pending_[be32(r.hdr + 8)] = Pending{Clock::now(), in};
        outq_.push_back(r);
    }

    void submitNext()
    {
        const std::string& m = o_.mode;
        if (m == "bulk-in") {
            queue(urb(0x81, 3, uint32_t(o_.size), nullptr, 0), true);
        } else if (m == "bulk-out") {
            queue(urb(0x01, 3, 0, pattern_.data(), o_.size), false);
        } else if (m == "loop") {
            // The IN follows its OUT's completion, so the device always
            // holds the bytes every waiting IN asks for.
            queue(urb(0x01, 3, 0, pattern_.data() + outStream_ % kPeriod, o_.size), false);
            outStream_ += o_.size;
        } else if (m == "int-rtt") {
            queue(urb(0x83, 1, 8, nullptr, 0), true);
        } else {
            static const unsigned char kGetDevice[8] = {0x80, 6, 1, 0, 0, 0, 0, 18};
            queue(urb(0x80, 2, 18, kGetDevice, 8), true);
        }
    }

    // Writes queued frames in order. A write that would block returns true, with the front frame's
    // progress kept in done; only an error returns false.
    bool flush()
    {
        while (!outq_.empty()) {
            Out& r = outq_.front();
            size_t total = r.hlen + r.dlen;
            while (r.done < total) {
                ssize_t w;
                // Without TLS, the rest of the header and all of the data go out in one sendmsg
                // call; a short write just moves done, and the loop continues.
                if (r.done < r.hlen && !c_.ssl) {
                    iovec v[2] = {{r.hdr + r.done, r.hlen - r.done}, {const_cast<unsigned char*>(r.data), r.dlen}};
                    msghdr mh{};
                    mh.msg_iov = v;
                    mh.msg_iovlen = r.dlen ? 2 : 1;
                    w = sendmsg(c_.fd, &mh, MSG_NOSIGNAL);
                    if (w < 0 && (errno == EAGAIN || errno == EINTR))
                        w = 0;
                } else if (r.done < r.hlen) {
                    w = c_.wr(r.hdr + r.done, r.hlen - r.done);
                } else {
                    w = c_.wr(r.data + (r.done - r.hlen), total - r.done);
                }
                if (w < 0)
                    return false;
                if (w == 0)
                    return true;
                r.done += size_t(w);
            }
            outq_.pop_front();
        }
        return true;
    }

    // -1 closed, -2 a frame the protocol does not have, else 0.
    int readSome()
    {
        // At most 64 reads per call, so a steady stream of replies still hands control back to run
        // to refill and flush.
        for (int rounds = 0; rounds < 64; ++rounds) {
            // Once rstart_ passes half the buffer, the unparsed tail moves to the front, which
            // frees the space behind it.
            if (rstart_ > rbuf_.size() / 2) {
                std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
                rend_ -= rstart_;
                rstart_ = 0;
            }
            ssize_t r = c_.rd(rbuf_.data() + rend_, rbuf_.size() - rend_);
            if (r < 0)
                return -1;
            rend_ += size_t(r);
            int f = parse();
            if (f < 0)
                return f;
            if (r == 0)
                return 0;
        }
        return 0;
    }

    // A reply is a 24-byte header (word 1 opcode, word 2 tag, word 3 length, word 4 status) and
    // the payload. A notice is opcode 17 or 19 with a 16-byte header whose words must be 1, the
    // opcode, 0 and a length of 2 or 8. Returns 0 at an incomplete frame and -2 at a bad one.
    int parse()
    {
        for (;;) {
            size_t have = rend_ - rstart_;
            const unsigned char* p = rbuf_.data() + rstart_;
            if (have < 8)
                return 0;
            uint32_t code = be32(p + 4);
            // The opcode is judged as soon as 8 bytes are in, before the rest of the header
            // arrives.
            if (code >= 0x1000) {
                if (!knownReply(code))
                    return bad("unknown reply opcode", p);
                if (have < 24)
                    return 0;
                size_t len = be32(p + 12);
                if (len > kMaxPayload)
                    return bad("payload length", p);
                if (have < 24 + len)
                    return 0;
                onReply(code, be32(p + 8), be32(p + 16), p + 24, len);
                rstart_ += 24 + len;
            } else {
                if ((code != 17 && code != 19))
                    return bad("unknown notice", p);
                if (have < 16)
                    return 0;
                size_t want = code == 17 ? 2 : 8;
                if (be32(p) != 1 || be32(p + 8) != 0 || be32(p + 12) != want)
                    return bad("notice header", p);
                if (have < 16 + want)
                    return 0;
                rstart_ += 16 + want;
            }
        }
    }

    int bad(const char* what, const unsigned char* p)
    {
        std::fprintf(stderr, "usbload: %s:", what);
        for (int i = 0; i < 8; ++i)
            std::fprintf(stderr, " %02x", p[i]);
        std::fprintf(stderr, "\n");
        return -2;
    }

    void onReply(uint32_t code, uint32_t tag, uint32_t status, const unsigned char* data, size_t len)
    {
        // Loop mode checks IN data, pieces and finals alike, against the pattern at the running IN
        // offset, so it relies on IN bytes arriving in the order the OUTs sent them.
        if (o_.mode == "loop" && len && (code == kReplyPiece || code == kReplyFinal)) {
            if (std::memcmp(data, pattern_.data() + inStream_ % kPeriod, len) != 0)
                ++errors_;
            inStream_ += len;
        }
        if (code == kReplyPiece) {
            inBytes_ += len;
            return;
        }
        if (code != kReplyFinal)
            return;
        // Finals whose tag is not in pending_ are ignored.
        auto it = pending_.find(tag);
        if (it == pending_.end())
            return;
        Pending pd = it->second;
        pending_.erase(it);
        // Latency runs from queueing to the final reply; a nonzero status counts as an error but
        // still gives a sample.
        lat_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - pd.t0).count());
        if (status != 0)
            ++errors_;
        if (pd.in) {
            inBytes_ += len;
        } else {
            // A refused OUT moved nothing: it must not count as throughput.
            if (status == 0)
                outBytes_ += o_.size;
            // In loop mode each completed OUT queues an IN of the same size. The IN enters
            // pending_, so run keeps going until it ends.
            if (o_.mode == "loop")
                queue(urb(0x81, 3, uint32_t(o_.size), nullptr, 0), true);
        }
    }

    // One request and its reply, before the timed run.
    bool callOne(Out r, uint32_t replyOp)
    {
        // Sends r and reads until a reply with replyOp and r's tag arrives, giving up after 10 s.
        // Notices and other replies are skipped without checks.
        uint32_t tag = be32(r.hdr + 8);
        outq_.push_back(r);
        auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            if (!flush())
                return false;
            pollfd pf{c_.fd, short(POLLIN | (outq_.empty() ? 0 : POLLOUT)), 0};
            if (!c_.pendingTls())
                poll(&pf, 1, 100);
            ssize_t n = c_.rd(rbuf_.data() + rend_, rbuf_.size() - rend_);
            if (n < 0)
                return false;
            rend_ += size_t(n);
            while (rend_ - rstart_ >= 24) {
                const unsigned char* p = rbuf_.data() + rstart_;
                uint32_t code = be32(p + 4);
                if (code < 0x1000) {
                    // A notice skips its 16-byte header plus the length in word 3.
                    rstart_ += 16 + be32(p + 12);
                    continue;
                }
                size_t len = be32(p + 12);
                if (rend_ - rstart_ < 24 + len)
                    break;
                rstart_ += 24 + len;
                if (code == replyOp && be32(p + 8) == tag) {
                    if (be32(p + 16) != 0)
                        std::fprintf(stderr, "usbload: setup request %#x: status %u error %d\n", replyOp,
                                     be32(p + 16), int(be32(p + 20)));
                    return be32(p + 16) == 0;
                }
            }
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        // --tls and --connect take no value; every other option consumes the next argument.
        if (a == "--tls") { o.tls = true; continue; }
        if (a == "--connect") { o.connect = true; continue; }
        ++i;
        if (a == "--host") o.host = v;
        else if (a == "--port") o.port = std::atoi(v);
        else if (a == "--mode") o.mode = v;
        else if (a == "--size") o.size = std::strtoul(v, nullptr, 0);
        else if (a == "--depth") o.depth = std::max(1, std::atoi(v));
        else if (a == "--seconds") o.seconds = std::atof(v);
        else if (a == "--slot") o.slot = std::atoi(v);
        else if (a == "--devport") o.devport = std::atoi(v);
        else if (a == "--setmode") o.setmode = std::atoi(v);
        else { std::fprintf(stderr, "usbload: unknown option %s\n", a.c_str()); return 1; }
    }
    if (o.size > kMaxPayload) {
        std::fprintf(stderr, "usbload: size above 16 MiB\n");
        return 1;
    }
    Loader l(o);
    if (!l.open()) {
        std::fprintf(stderr, "usbload: cannot reach %s:%d\n", o.host.c_str(), o.port);
        return 3;
    }
    // setup drives its requests through callOne's own loop, so it must finish before run starts
    // keeping transfers in flight.
    if (!l.setup())
        return 3;
    return l.run();
}
