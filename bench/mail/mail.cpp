// Mail figures: composing and delivering a 2 MiB monitoring-log mail to
// aiosmtpd on loopback, plain and with STARTTLS (time, peak RSS against the
// body size); S/MIME sign and encrypt times for 16 KiB and 1 MiB bodies;
// the deepest stack use of the sending task in both.
#include "bench_net.h"
#include "bench_task.h"
#include "cert.h"
#include "iobuffer.h"
#include "mail.h"
#include "notify_task.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The target size of the monitoring log, and the divisor of the peak-RSS ratio.
constexpr int kBody = 2 << 20;

// In the child, stdout truncates smtp.log and stderr appends to it, so both streams end up in one
// file. The server gets plain port 2525, TLS port 4465 and the device key. If exec fails, the
// child exits with 127. The parent rereads the log every 20 ms for up to 6 s and returns the pid
// even if "smtp ready" never appeared, so a slow server shows up later as failed sends.
pid_t startServer(const std::string& root)
{
    const std::string script = std::string(APPLIANCE_SOURCE_DIR) + "/tests/e2e/peers/conf/smtp.py";
    pid_t pid = fork();
    if (pid == 0) {
        const std::string out = root + "/smtp.log";
        freopen(out.c_str(), "w", stdout);
        freopen(out.c_str(), "a", stderr);
        execl("/usr/bin/python3", "python3", script.c_str(), "--dir", (root + "/smtp").c_str(), "--address", "127.0.0.1",
               "--cert", (root + "/srv.pem").c_str(), "--key", (root + "/etc/certs/cert_pkey.pem").c_str(),
               "--user", "u", "--password", "p", "--port", "2525", "--tls-port", "4465", (char*)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
        std::ifstream f(root + "/smtp.log");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        if (s.find("smtp ready") != std::string::npos)
            return pid;
        usleep(20000);
    }
    return pid;
}

}  // namespace

int main()
{
    // Line buffering makes each result appear as soon as it is printed, even through a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A private recursive mount namespace keeps the /etc/hosts bind mount below from reaching the
    // host.
    if (!bench::ownNamespace() || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("bench_mail: needs root (own network and mount namespace)\n");
        return 1;
    }
    const std::string root = bench::certRoot();
    // bench.test is the name in the server certificate.
    std::ofstream(root + "/hosts") << "127.0.0.1 localhost bench.test\n";
    // Makes bench.test resolve to loopback, where the server listens under that certificate name.
    mount((root + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr);
    // srv.pem is a separate copy because the encrypt rounds later copy it to cert_mime.pem.
    std::system(("cd " + root + " && cp etc/certs/cert_srv.pem srv.pem && mkdir -p var/moni/monitor proc").c_str());
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "%s", "BENCH123");
    std::snprintf(product_params.product_name, sizeof product_params.product_name, "%s", "Bench Server");
    {
        std::ofstream f(root + "/var/moni/monitor/BENCH123_00.log");
        // Each line is 98 bytes plus CRLF, 100 in all. The loop stops at the first multiple of 100
        // at or above kBody: 20972 lines, 2097200 bytes.
        std::string line(98, 'l');
        for (int n = 0; n < kBody; n += 100)
            f << line << "\r\n";
    }
    paramSet(pk::smtp_srv, "bench.test");
    paramSet(pk::smtp_port, "2525");
    paramSet(pk::monimailto, "log@bench.test");
    paramSet(pk::ip_addr, "127.0.0.1");
    const pid_t server = startServer(root);

    std::printf("machine: %ld CPUs; body %d bytes\n", sysconf(_SC_NPROCESSORS_ONLN), kBody);
    // Taken before any mail: the reference for the "x body" ratio, whereas the "+" figure uses the
    // peak just after the reset.
    const long base = bench::rssKiB();
    for (const char* mode : {"---", "tls"}) {
        paramSet(pk::smtp_secure, mode);
        Notify n(false);
        // Resetting before the reading makes peak minus before the growth during this send alone.
        bench::resetPeak();
        const long before = bench::peakKiB();
        bool ok = false;
        const double t0 = bench::wallSeconds();
        // inTask returns only after the task has ended, so ok is set when it is read; n and ok are
        // captured by reference.
        const long stack = bench::inTask([&] { ok = n.sendMoniLog(0); }, bench::kNotifyStack, true);
        const double t1 = bench::wallSeconds();
        const long peak = bench::peakKiB();
        std::printf("log mail %-8s %s  %.3f s  peak RSS %ld KiB (+%ld KiB over %ld KiB before, %.2f x body)  "
                    "stack %ld bytes\n",
                    std::strcmp(mode, "tls") == 0 ? "STARTTLS" : "plain", ok ? "sent  " : Mail::stateText(Mail::smtpErr), t1 - t0, peak,
                    peak - before, before, double(peak - base) * 1024.0 / kBody, stack);
    }
    for (bool encrypt : {false, true}) {
        paramSet(pk::smtp_encrypt, encrypt ? "on" : "off");
        // Only the encrypt rounds have a cert_mime.pem to encrypt to; it stays in place for the
        // rest of the program.
        if (encrypt)
            std::system(("cp " + root + "/srv.pem " + root + "/etc/certs/cert_mime.pem").c_str());
        for (int size : {16 << 10, 1 << 20}) {
            std::string body;
            // 80-byte lines are cut to the exact size, so the last line may be partial: 16384
            // needs 205 lines (16400 bytes), cut back to 16384.
            while (int(body.size()) < size)
                body += std::string(78, 'b') + "\r\n";
            body.resize(size_t(size));
            ioBuffer out;
            out.reserve(size * 2 + 8192);
            size_t whole = 0;
            bool ok = false;
            const double t0 = bench::wallSeconds();
            const long stack = bench::inTask([&] { ok = smimeEncode(body.data(), body.size(), out, &whole); },
                                             bench::kNotifyStack, true);
            const double t1 = bench::wallSeconds();
            std::printf("S/MIME %-7s %7d bytes: %.3f s, result %zu bytes%s, stack %ld bytes\n",
                        encrypt ? "encrypt" : "sign", size, t1 - t0, whole,
                        ok ? "" : " (over the 1 MiB limit: refused)", stack);
            // Releases the output between sizes, so one round's buffer doesn't stay resident into
            // the next.
            out.release();
        }
    }
    // smtp_encrypt is still "on" from the last loop round, so this send both signs and encrypts.
    paramSet(pk::smtp_sign, "on");
    paramSet(pk::smtp_secure, "tls");
    {
        Notify n(false);
        bool ok = false;
        const long stack = bench::inTask([&] { ok = n.sendMoniLog(0); }, bench::kNotifyStack, true);
        // The 2 MiB body is over the encoder's limit: the failure text goes.
        std::printf("log mail S/MIME encrypt over STARTTLS (failure text for a 2 MiB body): %s, stack %ld bytes "
                    "(task stack 0x%x)\n",
                    ok ? "sent" : Mail::stateText(Mail::smtpErr), stack, bench::kNotifyStack);
    }
    // Stops and reaps the SMTP server before its directory is removed with the rest of the root.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    bench::removeRoot(root);
    return 0;
}
