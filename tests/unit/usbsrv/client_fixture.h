// A client task on one end of a socket pair, plain or TLS, and a reader of
// the frames it writes.
#pragma once
#include "client.h"
#include "paths.h"
#include "peer_process.h"
#include "tcp.h"
#include "tls.h"

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace usbt {

// An appliance root with a device key pair, made once per process and made
// the appliance root again on every call (other tests of the process point
// the root elsewhere).
inline void certRoot()
{
    static const std::string root = [] {
        // A TLS peer that has gone must fail a write, not end the test.
        signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/usbsrv-certs-XXXXXX";
        std::string r = mkdtemp(tmpl);
        return th::CertRoot::putDevicePair(r + "/etc/certs") ? r : std::string();
    }();
    if (root.empty())
        return;
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
}

// Waits up to ms for pred.
template <class P>
bool waitUntil(P pred, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The peer side: a plain socket or a TLS client session on it.
class Peer {
public:
    explicit Peer(int fd) : conn_(nullptr, nullptr, -1)
    {
        conn_.fd = fd;
        conn_.state = Connection::Connected;
    }
    ~Peer() { conn_.close(); }
    bool handshake() { return (conn_.ssl = tlsConnect(&conn_, false, nullptr)) != nullptr; }
    bool send(const void* p, size_t n)
    {
        return conn_.write(static_cast<const char*>(p), int(n), 500, false) == int(n);
    }
    // Exactly n bytes, or fewer at the end of the stream.
    size_t recv(void* p, size_t n, int ticks = 1500)
    {
        size_t got = 0;
        while (got < n) {
            int r = conn_.readRaw(static_cast<char*>(p) + got, int(n - got), ticks);
            if (r < 1)
                break;
            got += size_t(r);
        }
        return got;
    }
    TcpConnection& conn() { return conn_; }

private:
    TcpConnection conn_;
};

// One frame read from the stream: a reply (24-byte header) or a notice
// (16-byte header).
struct Frame {
    bool reply = false;
    uint32_t code = 0;
    std::vector<uint8_t> head, payload;
};

inline uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline bool readFrame(Peer& peer, Frame& f)
{
    f.head.assign(8, 0);
    if (peer.recv(f.head.data(), 8) != 8)
        return false;
    f.code = be32(f.head.data() + 4);
    f.reply = f.code >= 0x1000;
    size_t headLen = f.reply ? 24 : 16;
    f.head.resize(headLen);
    if (peer.recv(f.head.data() + 8, headLen - 8) != headLen - 8)
        return false;
    uint32_t len = be32(f.head.data() + 12);
    if (len > (1u << 24))
        return false;
    f.payload.assign(len, 0);
    return peer.recv(f.payload.data(), len) == len;
}

inline std::vector<uint8_t> request(uint32_t op, uint32_t tag = 0, uint8_t echo = 0)
{
    std::vector<uint8_t> h(16, 0);
    h[3] = echo;
    for (int i = 0; i < 4; ++i) {
        h[size_t(4 + i)] = uint8_t(op >> (24 - 8 * i));
        h[size_t(8 + i)] = uint8_t(tag >> (24 - 8 * i));
    }
    return h;
}

// A started client task on one end of a socket pair.
struct ClientPair {
    explicit ClientPair(bool tls = false)
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        TcpConnection* c = new TcpConnection(nullptr, nullptr, -1);
        c->fd = sv[0];
        c->state = Connection::Connected;
        task = new UsbSrvPrcs(c, tls);
        box = task->mailbox();
        peer = std::make_unique<Peer>(sv[1]);
        id = task->start(0x8000);
        if (tls)
            tlsUp = peer->handshake();
    }
    // Closes the peer and waits until no task is left.
    bool end()
    {
        peer.reset();
        return waitUntil([] { return UsbSrvPrcs::alive.load() == 0 && Task::tasksAlive.load() == 0; });
    }
    ~ClientPair() { end(); }

    UsbSrvPrcs* task;  // deletes itself at its end: only for the start
    MailboxRef box;
    std::unique_ptr<Peer> peer;
    int id = -1;
    bool tlsUp = false;
};

}  // namespace usbt
