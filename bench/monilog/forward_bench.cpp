// The syslog forwarder's cost to the logging threads and its throughput.
//
// bench_monilog_forward
//
// In a network namespace of its own (loopback only): mprintf p50/p99 at
// 1000 lines/s from 8 threads with forwarding off, to a plain server, to a
// TLS server (openssl s_server) and to a server that never reads (with the
// lines dropped from the forwarding); the forwarder's throughput plain and
// TLS; the "SysLogNg" task's stack high-water mark after a TLS handshake
// and a name lookup. Ratios against "off" are what counts.
#include "bench_net.h"
#include "moni.h"
#include "moni_forward.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "syslog_ng.h"
#include "task.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

constexpr int kPlainPort = 514, kTlsPort = 6514, kStallPort = 1514;
const char kText[] = "USB port 3: device 0x0b95:0x1790 connected by user admin (198.18.0.2)";

// A server that counts the lines it reads (or, stalled, accepts and never
// reads).
class CountingServer {
public:
    bool start(int port, bool stalled)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0)
            return false;
        thread_ = std::thread([this, stalled] {
            std::vector<int> conns;
            while (!stop_) {
                std::vector<pollfd> p{{fd_, POLLIN, 0}};
                if (!stalled)
                    for (int c : conns)
                        p.push_back({c, POLLIN, 0});
                if (poll(p.data(), p.size(), 20) <= 0)
                    continue;
                if (p[0].revents & POLLIN)
                    conns.push_back(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
                for (size_t i = 1; i < p.size(); ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP)))
                        continue;
                    char buf[65536];
                    ssize_t n = read(p[i].fd, buf, sizeof buf);
                    if (n <= 0) {
                        close(p[i].fd);
                        conns.erase(std::find(conns.begin(), conns.end(), p[i].fd));
                        break;
                    }
                    lines += long(std::count(buf, buf + n, '\n'));
                }
            }
            for (int c : conns)
                close(c);
        });
        return true;
    }
    ~CountingServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    std::atomic<long> lines{0};

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// openssl s_server on the TLS port with the root's device pair; it writes
// what it receives to a pipe whose lines are counted.
class TlsServer {
public:
    bool start(const std::string& certs)
    {
        int p[2], q[2];
        if (pipe2(p, O_CLOEXEC) != 0 || pipe2(q, O_CLOEXEC) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            // Its input stays open (at its end s_server would stop); what
            // the clients send comes out on its output.
            dup2(q[0], 0);
            dup2(p[1], 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 2);
            execlp("openssl", "openssl", "s_server", "-accept", std::to_string(kTlsPort).c_str(), "-cert",
                   (certs + "/cert_srv.pem").c_str(), "-key", (certs + "/cert_pkey.pem").c_str(), nullptr);
            _exit(127);
        }
        close(p[1]);
        close(q[0]);
        in_ = p[0];
        keep_ = q[1];
        reader_ = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = read(in_, buf, sizeof buf)) > 0)
                lines += long(std::count(buf, buf + n, '\n'));
        });
        for (int i = 0; i < 300; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kTlsPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(s);
            if (up)
                return true;
            usleep(10000);
        }
        return false;
    }
    ~TlsServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
        close(in_);
        close(keep_);
    }
    std::atomic<long> lines{0};

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int keep_ = -1;
    std::thread reader_;
};

struct Latency {
    double p50, p99;
};

// 8 threads, 125 lines/s each (1000 lines/s in all), for the given time.
Latency paced(double seconds)
{
    constexpr int kThreads = 8;
    const int lines = int(seconds * 125);
    std::vector<std::vector<double>> lat(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            auto next = Clock::now();
            for (int i = 0; i < lines; ++i) {
                next += std::chrono::milliseconds(8);
                auto a = Clock::now();
                mprintf(MONI_UPO, __FILE__, __LINE__, "%s", kText);
                lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
                std::this_thread::sleep_until(next);
            }
        });
    for (auto& t : ts)
        t.join();
    std::vector<double> all;
    for (auto& l : lat)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    return Latency{all[all.size() / 2], all[all.size() * 99 / 100]};
}

bool waitWorking(int ms = 10000)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (SysLogNg::state() == 8 && syslogForwarderAlive())
            return true;
        usleep(10000);
    }
    return false;
}

void endForwarder()
{
    Task::postByName("SysLogNg", &pmFIN);
    for (int i = 0; i < 500 && Task::tasksAlive.load() > 0; ++i)
        usleep(10000);
}

bool forwardTo(int port, bool tls)
{
    paramSet(pk::syslogng, "on");
    paramSet(pk::syslogng_srv, "bench.test");
    paramSet(pk::syslogng_port, std::to_string(port).c_str());
    paramSet(pk::syslogng_ssl, tls ? "on" : "off");
    return startSysLogNg(true) && waitWorking();
}

// Lines per second the server received while one thread logged at full speed.
template <class S> double throughput(S& server)
{
    const long before = server.lines.load();
    auto start = Clock::now();
    for (int i = 0; i < 40000; ++i)
        mprintf(MONI_UPO, __FILE__, __LINE__, "%s", kText);
    // What is still queued goes out; then the count stands still.
    long last = -1;
    while (server.lines.load() != last) {
        last = server.lines.load();
        usleep(100000);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count() - 0.1;
    return double(last - before) / seconds;
}

// Bytes of the forwarder's stack touched so far: the resident pages from
// the lowest one up to the top.
long stackHighWater()
{
    Task* fwd = nullptr;
    Task::lockTable();
    for (Task* t : Task::tasks)
        if (t && std::string(t->name()) == "SysLogNg")
            fwd = t;
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    bool ok = fwd && pthread_getattr_np(fwd->thread(), &attr) == 0;
    if (ok) {
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
    }
    Task::unlockTable();
    if (!ok)
        return -1;
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> vec((size + page - 1) / page);
    if (mincore(addr, size, vec.data()) != 0)
        return -1;
    for (size_t i = 0; i < vec.size(); ++i)
        if (vec[i] & 1)
            return long(size - i * page);
    return 0;
}

// The name the forwarder looks up, in a mount namespace of this process.
bool benchHostName()
{
    char dir[] = "/tmp/fwdbench-XXXXXX";
    if (!mkdtemp(dir))
        return false;
    const std::string hosts = std::string(dir) + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost bench.test\n";
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    if (!bench::ownNamespace() || !benchHostName()) {
        std::fprintf(stderr, "needs CAP_SYS_ADMIN (a network and a mount namespace)\n");
        return 1;
    }
    // The log on tmpfs, as on the box; the certificates from the bench set.
    const std::string certs = bench::certRoot();
    char shm[] = "/dev/shm/fwdbench-XXXXXX";
    if (!mkdtemp(shm) || std::system(("cp -r '" + certs + "/etc' " + shm).c_str()) != 0)
        return 1;
    const std::string root = shm;
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "Bench");
    paramSet(pk::monitoring, "on");
    paramSet(pk::moniflags, "31");
    paramSet(pk::ip_addr, "127.0.0.1");
    SysLogNg::reconnectTicks = 100;
    SysLogNg::writeLimitTicks = 300;

    CountingServer plain, stalled;
    TlsServer tls;
    if (!plain.start(kPlainPort, false) || !stalled.start(kStallPort, true) || !tls.start(root + "/etc/certs")) {
        std::fprintf(stderr, "servers did not start\n");
        return 1;
    }

    std::printf("-- mprintf at 1000 lines/s from 8 threads\n");
    const Latency off = paced(3);
    std::printf("%-22s p50 %7.1f us         p99 %7.1f us\n", "forwarding off", off.p50, off.p99);
    struct Case {
        const char* name;
        int port;
        bool tls;
    } const cases[] = {{"plain", kPlainPort, false}, {"TLS", kTlsPort, true}, {"stalled server", kStallPort, false}};
    long hwm = -1;
    for (const Case& c : cases) {
        if (!forwardTo(c.port, c.tls)) {
            std::printf("%-22s forwarder not working (state %d)\n", c.name, SysLogNg::state());
            endForwarder();
            continue;
        }
        if (c.tls)
            hwm = stackHighWater();
        const unsigned long dropped = moniForwardDropped();
        if (c.port == kStallPort) {
            // Fill the socket buffers first: the forwarder then waits in its
            // write while the threads go on logging.
            for (int i = 0; i < 100000; ++i)
                mprintf(MONI_UPO, __FILE__, __LINE__, "%s", kText);
        }
        const Latency l = paced(3);
        std::printf("%-22s p50 %7.1f us (x%.2f) p99 %7.1f us (x%.2f)", c.name, l.p50, l.p50 / off.p50, l.p99,
                    l.p99 / off.p99);
        if (c.port == kStallPort)
            std::printf("  dropped from forwarding: %lu, state %d", moniForwardDropped() - dropped,
                        SysLogNg::state());
        std::printf("\n");
        endForwarder();
    }

    std::printf("-- forwarder throughput, one thread logging at full speed\n");
    double tp[2] = {0, 0};
    if (forwardTo(kPlainPort, false))
        tp[0] = throughput(plain);
    endForwarder();
    if (forwardTo(kTlsPort, true))
        tp[1] = throughput(tls);
    else
        std::printf("TLS forwarder not working (state %d)\n", SysLogNg::state());
    endForwarder();
    std::printf("plain %9.0f lines/s   TLS %9.0f lines/s (x%.2f)\n", tp[0], tp[1], tp[0] > 0 ? tp[1] / tp[0] : 0.0);
    std::printf("-- \"SysLogNg\" stack high-water mark after a name lookup and a TLS handshake: %ld bytes "
                "(stack 0x%x)\n",
                hwm, SysLogNg::kStack);
    monilog.close();
    bench::removeRoot(certs);
    bench::removeRoot(root);
    return 0;
}
