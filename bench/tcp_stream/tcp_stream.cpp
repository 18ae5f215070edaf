// 256 MiB through TcpConnection over loopback, plain against TLS
// (AES-GCM), as a ratio of the two rates.
#include "bench_net.h"
#include "iobuffer.h"
#include "param_access.h"
#include "tcp.h"

#include <signal.h>
#include <cstdio>
#include <thread>
#include <vector>

namespace {
// 256 MiB is 4096 chunks of 64 KiB, so the sender's loop ends exactly at kTotal.
constexpr long kTotal = 256L << 20;
constexpr int kChunk = 64 << 10;

// MiB per second of one transfer, the receiver being this thread.
double transfer(bool tls)
{
    TcpConnection l;
    if (!l.socket(AF_INET, SOCK_STREAM) || !l.bind(0, true, -1) || !l.listen(4))
        return 0;
    // The port is read back after binding, so the sender knows where to connect.
    const int port = ntohs(l.local.port);
    std::thread sender([port, tls] {
        TcpConnection c;
        c.socket(AF_INET, SOCK_STREAM);
        c.peer = IpAddr(127, 0, 0, 1);
        c.peer.port = htons(uint16_t(port));
        if (!c.connect(300, tls, "bench.test"))
            return;
        std::vector<char> chunk(kChunk, 's');
        for (long sent = 0; sent < kTotal; sent += kChunk)
            if (c.write(chunk.data(), kChunk, -1, false) != kChunk)
                break;
        c.close();
    });
    TcpConnection* c = l.accept(tls);
    long got = 0;
    // The clock starts after accept returns, so connecting and any handshake done there fall
    // outside the rate.
    const double t0 = bench::wallSeconds();
    if (c) {
        std::vector<char> buf(kChunk);
        while (got < kTotal) {
            int n = c->readRaw(buf.data(), kChunk, 1000);
            // A read that returns nothing or fails ends the transfer; the shortfall is reported
            // below.
            if (n <= 0)
                break;
            got += n;
        }
    }
    const double secs = bench::wallSeconds() - t0;
    // The sender is joined before the receiving side closes its connection.
    sender.join();
    if (c) {
        c->close();
        delete c;
    }
    if (got < kTotal)
        std::printf("%s transfer stopped after %ld bytes\n", tls ? "TLS" : "plain", got);
    // The rate counts only bytes received: 268435456 bytes in 2 s gives 128 MiB/s.
    return double(got) / (1 << 20) / secs;
}
}  // namespace

int main()
{
    // Ignoring SIGPIPE turns a write to a closed peer into an error return instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    if (!bench::ownNamespace()) {
        std::printf("needs a network namespace of its own (root)\n");
        return 1;
    }
    const std::string root = bench::certRoot();
    if (root.empty())
        return 1;
    paramSet(pk::sslmethod, "tls13");  // TLS_AES_256_GCM_SHA384
    const double plain = transfer(false);
    const double tls = transfer(true);
    std::printf("256 MiB over loopback: plain %.0f MiB/s, TLS (AES-GCM) %.0f MiB/s, ratio plain/TLS %.2f\n", plain,
                tls, plain / tls);
    bench::removeRoot(root);
    return 0;
}
