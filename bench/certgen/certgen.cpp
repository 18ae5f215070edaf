// Times of the certificate store's heavy work: a self-signed generation of
// 2048 and 4096 bits (median of 5), one certificate parse, and the import
// of a PKCS#12 file with a chain of two. Runs in a temporary root.
#include "cert.h"
#include "paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// Elapsed milliseconds since t0 on the steady clock, as a double, so sub-millisecond parse and
// import times keep their fraction.
double since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes the samples by value and sorts the copy, so the caller's order is kept. For an even count
// it returns the upper of the two middle values: index 10 of the 20 imports. An empty vector must
// not be passed. A -1 from a failed generation sorts first and shifts the median.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the command through the shell; every caller here ignores the exit status.
int sh(const std::string& cmd)
{
    return std::system(cmd.c_str());
}

double generateOnce(int bits)
{
    // Resets the shared process state and releases the singleton before instance(), so each of the
    // five rounds configures and generates from the same starting state.
    Cert::certProcessState.store(CERT_IDLE);
    Cert::release();
    Cert* c = Cert::instance();
    const char* values[][2] = {{"cn", "bench.test"}, {"on", "Bench"}, {"ln", "Town"},  {"ctry", "DE"},
                               {"syear", "2025"},    {"smon", "1"},   {"sday", "1"},   {"eyear", "2027"},
                               {"emon", "1"},        {"eday", "1"},   {"san", "DNS:bench.test"}};
    for (auto& v : values)
        c->setAttribute(v[0], v[1]);
    if (!c->accept(0, bits))
        return -1;
    // The clock starts after accept(), so setting the attributes and accepting them are not part
    // of the figure.
    auto t0 = Clock::now();
    startCertGenerator();
    // Polls in 1 ms sleeps, so each figure can run up to about a millisecond past the real
    // completion.
    while (!Cert::generated())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return since(t0);
}
}  // namespace

int main()
{
    // With umask 077, keys and certificates written under the temporary root are readable by the
    // owner only.
    umask(077);
    char tmpl[] = "/tmp/bench-certgen-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string root = tmpl;
    // The environment variable only takes effect once reloadApplianceRoot() rereads it, so both
    // must come before anything touches the store.
    setenv("APPLIANCE_ROOT", tmpl, 1);
    reloadApplianceRoot();
    sh("mkdir -p " + root + "/etc/certs " + root + "/work");

    for (int bits : {2048, 4096}) {
        std::vector<double> t;
        for (int i = 0; i < 5; ++i)
            t.push_back(generateOnce(bits));
        std::printf("self-signed generation, %d bits: median %.0f ms (min %.0f, max %.0f)\n", bits, median(t),
                    *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()));
    }

    // Parses the certificate left by the last generation round, which is a 4096-bit one.
    const std::string srv = root + "/etc/certs/cert_srv.pem";
    const int kParses = 200;
    auto t0 = Clock::now();
    // One parse is too short to time alone, so 200 are timed together and the average is printed.
    for (int i = 0; i < kParses; ++i)
        Cert::parse(3, srv.c_str());
    std::printf("certificate parse: %.3f ms\n", since(t0) / kParses);

    const std::string w = root + "/work";
    // Builds a CA, a leaf signed by it and a PKCS#12 bundle of the leaf key, leaf certificate and
    // CA with password "bench". Output is discarded, so an openssl failure shows only as "import
    // failed" below.
    sh("cd " + w + " && (openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj /CN=CA"
       " -addext basicConstraints=critical,CA:TRUE && openssl req -new -newkey rsa:2048 -nodes -keyout l.key"
       " -out l.csr -subj /CN=leaf && openssl x509 -req -in l.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
       " -days 30 -out l.pem && openssl pkcs12 -export -inkey l.key -in l.pem -certfile ca.pem"
       " -passout pass:bench -out chain.p12) >/dev/null 2>&1");
    const int kImports = 20;
    std::vector<double> t;
    for (int i = 0; i < kImports; ++i) {
        int fd = open((w + "/chain.p12").c_str(), O_RDONLY | O_CLOEXEC);
        // Timing starts after open(), so only the import itself is measured.
        auto t1 = Clock::now();
        if (!importPkcs12(fd, "bench"))
            std::printf("import failed\n");
        // A failed import is still added to the samples.
        t.push_back(since(t1));
    }
    std::printf("PKCS#12 import, leaf and CA: median %.2f ms\n", median(t));
    sh("rm -rf " + root);
    return 0;
}
