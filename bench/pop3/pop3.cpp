// POP3 figures against dovecot in the peer namespace (the test peers):
//  - one poll of 20 small messages (login, STAT, LIST, the headers of each,
//    DELE, QUIT), against Python's poplib sending the same commands to a
//    server holding the same messages;
//  - one poll that receives an 8 MiB update mail (base64, with the TAN; as
//    large as the default `pop3_limit` of 8192 KB lets through, a 6 MiB
//    file): time, decoded bytes per second and peak RSS, against poplib's
//    RETR and base64 decode of the same mail;
//  - the reader's base64 decoder alone on the same text, against OpenSSL's
//    EVP_DecodeBlock.
// The ratios are ours / baseline, measured in the same run (median of the
// runs). Run as root: bench_pop3 [--runs N].
#include "bench_net.h"
#include "bench_task.h"
#include "encode.h"
#include "mail.h"
#include "net_ns.h"
#include "notify_task.h"
#include "param_access.h"
#include "paths.h"
#include "peers/peers.h"
#include "shell.h"
#include "strutil.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kSmall = 20;
constexpr long kMailBytes = 8 << 20;  // as the server counts them (CR LF)

// The notification object with the update hand-over recorded.
class BenchNotify : public Notify {
public:
    BenchNotify() : Notify(false) {}
    int startUpdateTask(int fd) override
    {
        struct stat st;
        handed = fstat(fd, &st) == 0 ? long(st.st_size) : -1;
        close(fd);
        return 0;
    }
    long handed = -1;
};

std::string mail(const std::string& from, const std::string& subject, const std::string& body)
{
    return "From: " + from + "\nTo: box@mail.test\nSubject: " + subject + "\nMessage-ID: <" +
           std::to_string(std::hash<std::string>()(subject + from)) + "@bench>\n\n" + body;
}

std::string base64Lines(const std::string& data)
{
    std::string out;
    out.reserve(data.size() * 4 / 3 + data.size() / 38 + 16);
    char line[80];
    for (size_t i = 0; i < data.size(); i += 57) {
        const int n = int(std::min<size_t>(57, data.size() - i));
        out.append(line, size_t(base64Encode(reinterpret_cast<const unsigned char*>(data.data() + i), n, line,
                                             int(sizeof line), 0)));
        out += "\n";
    }
    return out;
}

// An update file of size bytes: the header the check accepts, then the
// payload.
std::string updateFile(size_t size)
{
    std::string f(size, '\0');
    f.replace(0, 4, "NQDF");
    uint32_t x = 12345;
    for (size_t i = 128; i < f.size(); ++i) {
        x = x * 1103515245u + 12345u;
        f[i] = char(x >> 24);
    }
    return f;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// poplib with the commands our poll sends: "top" (the headers of each
// message) or "retr" (the whole message and its base64 body decoded).
// Prints "seconds decoded peakKiB-over-start".
const char* kPoplib = R"(
import base64, poplib, resource, sys, time
mode = sys.argv[1]
start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
p = poplib.POP3("198.18.0.1", 110, timeout=60)
p.user("tester"); p.pass_("Secret-42")
n, _ = p.stat()
p.list()
decoded = 0
for i in range(1, n + 1):
    if mode == "top":
        p.top(i, 0)
    else:
        _, lines, _ = p.retr(i)
        body = lines[lines.index(b"") + 1:]
        data = body[body.index(b"") + 1:]
        decoded += len(base64.b64decode(b"".join(data)))
    p.dele(i)
p.quit()
print(time.perf_counter() - t, decoded, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start)
)";

struct PyResult {
    double seconds = 0;
    long decoded = 0;
    long peakKiB = 0;
};

PyResult poplib(const std::string& mode)
{
    PyResult r;
    const std::string out = th::out("python3 -c " + th::shQuote(kPoplib) + " " + mode + " 2>&1");
    if (std::sscanf(out.c_str(), "%lf %ld %ld", &r.seconds, &r.decoded, &r.peakKiB) != 3)
        std::printf("poplib failed: %s\n", out.c_str());
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    if (!bench::ownNamespace()) {
        std::printf("bench_pop3: needs root (own network namespace)\n");
        return 1;
    }
    th::VethPair pair;
    pair.peer = "bpop" + std::to_string(getpid()) + "p0";
    if (!th::makePair(pair)) {
        std::printf("bench_pop3: no namespace pair\n");
        return 1;
    }
    const std::string root = bench::tempRoot("benchpop3");
    paramSet(pk::ip_addr, "198.18.0.2");
    paramSet(pk::pop3, "on");
    paramSet(pk::pop3_srv, "198.18.0.1");
    paramSet(pk::pop3_usr, "tester");
    paramSet(pk::pop3_pwd, "Secret-42");
    paramSet(pk::pop3_sec, "0");
    paramSet(pk::pop3_port, "110");
    paramSet(pk::pop3_limit, "8192");
    paramSet(pk::sessKeys, "off");
    paramSet(pk::mailto_, 1, "admin@example.test");
    paramSet(pk::smtp_srv, "198.18.0.1");

    std::vector<std::string> small;
    for (int i = 0; i < kSmall; ++i)
        small.push_back(mail("someone@example.test", "hello " + std::to_string(i),
                             "A short note, number " + std::to_string(i) + ".\n"));
    // The largest update whose mail stays within 8 MiB. The texts are made
    // again where needed: held here they would count in the RSS figures.
    const auto makeMail = [](size_t size) {
        return mail("admin@example.test", "cmd: update dsv", "TAN = " + std::string(Tan) + "\n\n" +
                                                                 base64Lines(updateFile(size)));
    };
    const auto sentBytes = [](const std::string& m) {
        return long(m.size() + size_t(std::count(m.begin(), m.end(), '\n')));
    };
    size_t updateSize = size_t(kMailBytes) * 57 / 78 / 57 * 57;
    while (sentBytes(makeMail(updateSize)) > kMailBytes)
        updateSize -= 57 * 16;
    const long kUpdate = long(updateSize);
    const long mailBytes = sentBytes(makeMail(updateSize));
    malloc_trim(0);

    std::printf("machine: %ld CPUs, load %s", sysconf(_SC_NPROCESSORS_ONLN),
                th::out("cut -d' ' -f1-3 /proc/loadavg").c_str());
    std::printf("runs: %d (medians)\n", runs);

    // One poll of 20 small messages.
    std::vector<double> ours, theirs;
    int left = -1;
    for (int r = 0; r < runs; ++r) {
        peers::Pop3Options o;
        o.mails = small;
        auto pop = peers::startPop3(pair.peer, o);
        if (!pop)
            return 1;
        BenchNotify n;
        bool ok = false;
        const double t0 = bench::wallSeconds();
        bench::inTask([&] { ok = n.pop3Session(); });
        ours.push_back(bench::wallSeconds() - t0);
        left = peers::pop3Count(*pop, o);
        if (!ok && Mail::p3Err != 0)
            std::printf("poll failed: p3Err %d\n", Mail::p3Err.load());
        pop.reset();
        pop = peers::startPop3(pair.peer, o);
        if (!pop)
            return 1;
        theirs.push_back(poplib("top").seconds);
    }
    const double a = median(ours), b = median(theirs);
    std::printf("poll of %d small messages: %.1f ms (poplib, same commands: %.1f ms; ratio %.2f); %d left after "
                "the poll\n",
                kSmall, a * 1e3, b * 1e3, a / b, left);

    // One poll receiving the 8 MiB update mail.
    ours.clear();
    theirs.clear();
    std::vector<double> peaks, pyPeaks;
    long handed = -1, base = 0;
    for (int r = 0; r < runs; ++r) {
        newTan(nullptr);
        peers::Pop3Options o;
        o.mails = {makeMail(updateSize)};
        auto pop = peers::startPop3(pair.peer, o);
        if (!pop)
            return 1;
        o.mails.clear();
        o.mails.shrink_to_fit();
        BenchNotify n;
        malloc_trim(0);
        bench::resetPeak();
        base = bench::peakKiB();
        const double t0 = bench::wallSeconds();
        bench::inTask([&] { n.pop3Session(); });
        ours.push_back(bench::wallSeconds() - t0);
        peaks.push_back(double(bench::peakKiB() - base));
        handed = n.handed;
        pop.reset();
        o.mails = {makeMail(updateSize)};
        pop = peers::startPop3(pair.peer, o);
        if (!pop)
            return 1;
        const PyResult py = poplib("retr");
        theirs.push_back(py.seconds);
        pyPeaks.push_back(double(py.peakKiB));
        if (py.decoded != kUpdate)
            std::printf("poplib decoded %ld bytes\n", py.decoded);
    }
    const double c = median(ours), d = median(theirs);
    const double mib = double(kUpdate) / (1 << 20);
    std::printf("8 MiB update mail (%ld bytes as sent, a %ld-byte file): %.3f s, %.1f MiB/s decoded "
                "(poplib RETR and decode: %.3f s, %.1f MiB/s; ratio of times %.2f); handed over %ld bytes%s\n",
                mailBytes, kUpdate, c, mib / c, d, mib / d, c / d, handed,
                handed == kUpdate ? "" : " (NOT the whole file)");
    std::printf("  peak RSS: +%.0f KiB over %ld KiB before (%.3f x the update; poplib +%.0f KiB, %.2f x)\n",
                median(peaks), base, median(peaks) * 1024 / kUpdate, median(pyPeaks),
                median(pyPeaks) * 1024 / kUpdate);

    // The decoder alone on the same text, lines and all.
    {
        const std::string update = updateFile(updateSize);
        const std::string text = base64Lines(update);
        std::vector<unsigned char> out(text.size());
        std::vector<double> mine, ssl;
        for (int r = 0; r < runs; ++r) {
            BenchNotify n;
            n.resetBase64();
            bool end = false;
            double t0 = bench::wallSeconds();
            long got = 0;
            for (size_t at = 0; at < text.size();) {
                const size_t nl = text.find('\n', at);
                const size_t len = (nl == std::string::npos ? text.size() : nl) - at;
                const int w = n.decodeBase64(text.data() + at, int(len), out.data() + got, &end);
                got += w > 0 ? w : 0;
                at += len + 1;
            }
            got += std::max(0, n.decodeBase64("-", 1, out.data() + got, &end));
            mine.push_back(bench::wallSeconds() - t0);
            if (got != kUpdate || std::memcmp(out.data(), update.data(), size_t(kUpdate)) != 0)
                std::printf("decoder: %ld bytes, %s\n", got, "differs");
            // OpenSSL on whole lines (its block decoder takes no line ends).
            t0 = bench::wallSeconds();
            got = 0;
            for (size_t at = 0; at < text.size();) {
                const size_t nl = text.find('\n', at);
                const size_t len = (nl == std::string::npos ? text.size() : nl) - at;
                const int w = EVP_DecodeBlock(out.data() + got, reinterpret_cast<const unsigned char*>(text.data() + at),
                                              int(len));
                got += w > 0 ? w : 0;
                at += len + 1;
            }
            ssl.push_back(bench::wallSeconds() - t0);
        }
        const double e = median(mine), f = median(ssl);
        std::printf("base64 decoder alone: %.1f MiB/s decoded (OpenSSL EVP_DecodeBlock: %.1f MiB/s; ratio of "
                    "rates %.2f)\n",
                    mib / e, mib / f, f / e);
    }
    th::removePair(pair);
    bench::removeRoot(root);
    return 0;
}
