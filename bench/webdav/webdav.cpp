// WebDAV upload figures against lighttpd in the peer namespace of a
// namespace pair: the PUT rate of a 2 MiB monitoring log over HTTP and
// HTTPS as a ratio to `curl -T` of the same file to the same server, the
// duration of a backup with ten CA files, the RSS growth during an upload
// and the upload task's stack high-water mark (an HTTPS upload, its TLS
// handshake included). Run as root: bench_webdav.
#include "bench_net.h"
#include "etc_files.h"
#include "peer_process.h"
#include "peers/peers.h"
#include "shell.h"
#include "sock_harness.h"
#include "webdav_upload.h"

#include "iface.h"
#include "moni.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "task.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int kFileBytes = 2 * 1024 * 1024;
constexpr int kRounds = 5;

std::atomic<long> g_stackUsed{0};

// A monitoring upload that measures how deep its own stack went: the
// unused part below the frame is painted before the upload and scanned
// after it.
class MeasuredMoni : public WebDavMoni {
public:
    using WebDavMoni::WebDavMoni;
    void run() override
    {
        pthread_attr_t a;
        void* low = nullptr;
        size_t size = 0;
        pthread_getattr_np(pthread_self(), &a);
        pthread_attr_getstack(&a, &low, &size);
        pthread_attr_destroy(&a);
        char here;
        const uintptr_t frame = reinterpret_cast<uintptr_t>(&here);
        unsigned char* top = reinterpret_cast<unsigned char*>(frame - 512);
        unsigned char* bottom = static_cast<unsigned char*>(low) + 16384;  // clear of the guard
        paint(bottom, top);
        WebDavMoni::run();
        unsigned char* p = bottom;
        while (p < top && *p == 0xa5)
            ++p;
        g_stackUsed = long(frame - reinterpret_cast<uintptr_t>(p));
    }

private:
    __attribute__((noinline)) static void paint(unsigned char* from, unsigned char* to)
    {
        for (volatile unsigned char* p = from; p < to; ++p)
            *p = 0xa5;
    }
};

bool idle()
{
    for (int i = 0; i < 6000; ++i) {
        if (WebDav::incas.load() <= 0 && Task::tasksAlive.load() == 0)
            return true;
        usleep(5000);
    }
    return false;
}

// Seconds of one monitoring upload of file index 3.
double upload(bool measured)
{
    const double t0 = bench::wallSeconds();
    WebDavMoni* t = measured ? new MeasuredMoni(3) : new WebDavMoni(3);
    t->start(WebDav::kStack);
    idle();
    return bench::wallSeconds() - t0;
}

double curlPut(const std::string& file, bool tls, const std::string& ca)
{
    const std::string url = std::string(tls ? "https" : "http") + "://dav.test/curl/x.txt";
    const double t0 = bench::wallSeconds();
    th::sh("curl -sS -o /dev/null --cacert " + ca + " -u tester:Secret-42 -T " + file + " " + url);
    return bench::wallSeconds() - t0;
}

}  // namespace

int main()
{
    // The pair's appliance end (eth0) lives in a namespace of our own.
    if (!bench::ownNamespace()) {
        std::printf("bench_webdav: needs root (namespaces)\n");
        return 1;
    }
    th::PeerNet net;
    if (!net.up()) {
        std::printf("bench_webdav: no namespace pair\n");
        return 1;
    }
    const std::string root = bench::certRoot();
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "%s", "Bench");
    eth0.name = ethFace;
    eth0.openSocket();
    pif = &eth0;
    th::HostsFixture hosts;
    if (!hosts.make() || !hosts.bindHere()) {
        std::printf("bench_webdav: no hosts file\n");
        return 1;
    }
    // The shared test CA verifies the peer; bench::certRoot has its own.
    th::sh("cp " + th::CertRoot::file("ca.pem") + " " + root + "/etc/certs/" +
           th::CertRoot::caHash() + ".0");
    peers::ServerPtr dav = peers::startDav(net.name(), peers::Dav::lighttpd);
    if (!dav) {
        std::printf("bench_webdav: lighttpd did not start\n");
        return 1;
    }
    th::sh("mkdir -p " + root + "/var/moni/monitor && mkdir -p " + dav->path("www/curl") +
           " && chown www-data " + dav->path("www/curl"));
    char log[512];
    MoniLog::fileName(3, log, sizeof log);
    {
        std::ofstream f(log);
        std::string line(99, 'x');
        line += "\n";
        for (int n = 0; n < kFileBytes; n += int(line.size()))
            f << line;
    }
    paramSet(pk::wdav_url, "dav.test/dav");
    paramSet(pk::wdav_usr, "tester");
    paramSet(pk::wdav_pwd, "Secret-42");
    paramSet(pk::wdav_monimdir, "on");
    WebDav::incas = 0;
    const std::string ca = th::CertRoot::file("ca.pem");

    for (bool tls : {false, true}) {
        paramSet(pk::wdav_ssl, tls ? "on" : "off");
        upload(false);  // folders made, connection warm
        double ours = 0, curl = 0;
        for (int i = 0; i < kRounds; ++i) {
            ours += upload(false);
            curl += curlPut(log, tls, ca);
        }
        const double mb = kFileBytes / 1048576.0 * kRounds;
        std::printf("%-5s 2 MiB upload: %.1f MiB/s, curl -T %.1f MiB/s, ratio %.2f (state %d)\n",
                    tls ? "HTTPS" : "HTTP", mb / ours, mb / curl, curl / ours, WebDav::state());
    }

    // RSS growth across uploads, and the stack during an HTTPS upload.
    paramSet(pk::wdav_ssl, "on");
    const long rss0 = bench::rssKiB();
    for (int i = 0; i < 10; ++i)
        upload(false);
    const long rss1 = bench::rssKiB();
    upload(true);
    std::printf("RSS growth over 10 uploads: %ld KiB; upload task stack high-water (HTTPS): %ld "
                "bytes of %d\n",
                rss1 - rss0, g_stackUsed.load(), WebDav::kStack);

    // A backup with ten CA files.
    const std::string certs = root + "/etc/certs/";
    std::ofstream(root + "/etc/params.dat") << std::string(6000, 'p');
    for (int i = 0; i < 10; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%08x.0", 0x10000000 + i);
        th::sh("cp " + ca + " " + certs + name);
    }
    paramSet(pk::wdav_bupdir, "backup");
    const double t0 = bench::wallSeconds();
    (new WebDavBUp(0))->start(WebDav::kStack);
    idle();
    std::printf("backup with 11 CA files (ten added, the test CA), over HTTPS: %.3f s (state %d)\n",
                bench::wallSeconds() - t0, WebDav::state());

    dav.reset();
    hosts.restore();
    bench::removeRoot(root);
    return 0;
}
