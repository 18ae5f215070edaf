// echo_server: the framing floor of the USB server benchmarks. It reads a
// transfer request (16-byte header, 12-byte transfer header, the OUT bytes)
// and answers a 24-byte final reply with as many bytes as the request asked
// to read, with no USB behind it. One thread per client.
//
//   echo_server PORT      (prints "ready" once it listens)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(unsigned char* p, uint32_t v) { p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v; }

bool readAll(int fd, unsigned char* p, size_t n)
{
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

void serve(int fd)
{
    std::vector<unsigned char> buf, out;
    unsigned char req[28];
    while (readAll(fd, req, sizeof req)) {
        uint32_t inLen = be32(req + 20), outLen = be32(req + 24);
        if (inLen > (64u << 20) || outLen > (64u << 20))
            break;
        buf.resize(outLen);
        if (!readAll(fd, buf.data(), outLen))
            break;
        out.assign(24 + inLen, 0);
        put32(out.data(), be32(req));
        put32(out.data() + 4, 0x1008);
        for (int i = 0; i < 4; ++i)
            out[8 + i] = req[8 + i];
        put32(out.data() + 12, inLen);
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
            break;
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(argc > 1 ? std::atoi(argv[1]) : 9300));
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 16) != 0) {
        std::perror("echo_server");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0)
            continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, fd).detach();
    }
}
