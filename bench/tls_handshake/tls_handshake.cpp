// Server TLS handshakes per second and CPU per handshake, through
// tlsAccept (the appliance's shared context, checked against the
// parameters and certificate files for every connection) against one
// context used bare; and the memory an idle TLS session holds.
#include "bench_net.h"
#include "certfiles.h"
#include "param_access.h"
#include "paths.h"
#include "tcp.h"
#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {
constexpr int kHandshakes = 200;
constexpr int kIdleSessions = 20;

int listenerPort(TcpConnection& l)
{
    if (!l.socket(AF_INET, SOCK_STREAM) || !l.bind(0, true, -1) || !l.listen(64))
        return -1;
    return ntohs(l.local.port);
}

// The client side: n handshakes, each waiting for the server's close.
void clients(int port, int version, int n)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_min_proto_version(ctx, version);
    for (int i = 0; i < n; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        IpAddr to(127, 0, 0, 1);
        to.port = htons(uint16_t(port));
        if (connect(s, to.sockAddr(), to.sockLen()) != 0) {
            close(s);
            continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, s);
        if (SSL_connect(ssl) == 1) {
            // Like a real client, say something: its segment carries the
            // acknowledgement that the server's close is waiting for.
            char b = 'x';
            SSL_write(ssl, &b, 1);
            SSL_read(ssl, &b, 1);
        }
        SSL_free(ssl);
        close(s);
    }
    SSL_CTX_free(ctx);
}

struct Figures {
    double perSecond;
    double cpuMs;
};

Figures serve(int version, bool reused)
{
    TcpConnection l;
    int port = listenerPort(l);
    SSL_CTX* shared = nullptr;
    if (reused) {
        shared = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_PrivateKey_file(shared, sysPath(certFile[0]).c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_certificate_chain_file(shared, sysPath(certFile[3]).c_str());
    }
    std::thread client(clients, port, version, kHandshakes);
    const double w0 = bench::wallSeconds(), c0 = bench::threadCpu();
    int done = 0;
    for (int i = 0; i < kHandshakes; ++i) {
        if (!reused) {
            TcpConnection* c = l.accept(true);
            if (c) {
                ++done;
                c->close();
                delete c;
            }
            continue;
        }
        TcpConnection* c = l.accept(false);
        if (!c)
            continue;
        SSL* ssl = SSL_new(shared);
        SSL_set_fd(ssl, c->fd);
        if (SSL_accept(ssl) == 1)
            ++done;
        // The same end as the appliance's sessions: only the context differs.
        tlsFree(ssl);
        delete c;
    }
    const double w = bench::wallSeconds() - w0, cpu = bench::threadCpu() - c0;
    client.join();
    SSL_CTX_free(shared);
    return {done / w, cpu * 1000.0 / (done ? done : 1)};
}

// Server memory per idle session: openssl s_client processes hold the
// other ends, so only the server's share is counted here.
double idleSessionKiB()
{
    TcpConnection l;
    int port = listenerPort(l);
    std::vector<pid_t> pids;
    std::vector<int> inputs;
    std::vector<TcpConnection*> sessions;
    // One session first: the library's one-time allocations are not a
    // session's cost.
    const long base0 = bench::rssKiB();
    (void)base0;
    long before = 0;
    for (int i = 0; i <= kIdleSessions; ++i) {
        int p[2];
        if (pipe(p) != 0)
            break;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[0], 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("openssl", "openssl", "s_client", "-connect", ("127.0.0.1:" + std::to_string(port)).c_str(),
                   "-quiet", nullptr);
            _exit(127);
        }
        close(p[0]);
        pids.push_back(pid);
        inputs.push_back(p[1]);
        if (TcpConnection* c = l.accept(true))
            sessions.push_back(c);
        if (i == 0)
            before = bench::rssKiB();
    }
    const long after = bench::rssKiB();
    const int idle = int(sessions.size()) - 1;
    for (TcpConnection* c : sessions) {
        c->close();
        delete c;
    }
    for (int fd : inputs)
        close(fd);
    for (pid_t pid : pids) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return idle > 0 ? double(after - before) / idle : 0.0;
}
}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    if (!bench::ownNamespace()) {
        std::printf("needs a network namespace of its own (root)\n");
        return 1;
    }
    const std::string root = bench::certRoot();
    if (root.empty()) {
        std::printf("could not make certificates\n");
        return 1;
    }
    paramSet(pk::sslmethod, "any");
    std::printf("TLS server handshakes, RSA 2048, %d each, loopback\n", kHandshakes);
    std::printf("%-8s %-22s %12s %14s\n", "version", "context", "per second", "CPU ms each");
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        const char* name = version == TLS1_3_VERSION ? "TLS1.3" : "TLS1.2";
        Figures fresh = serve(version, false);
        Figures reused = serve(version, true);
        std::printf("%-8s %-22s %12.1f %14.2f\n", name, "tlsAccept", fresh.perSecond, fresh.cpuMs);
        std::printf("%-8s %-22s %12.1f %14.2f\n", name, "one bare context", reused.perSecond, reused.cpuMs);
        std::printf("%-8s ratio tlsAccept/bare: rate %.2f, CPU %.2f\n", name, fresh.perSecond / reused.perSecond,
                    fresh.cpuMs / reused.cpuMs);
    }
    std::printf("RSS growth per idle TLS session (%d sessions): %.1f KiB\n", kIdleSessions, idleSessionKiB());
    bench::removeRoot(root);
    return 0;
}
