/*
 * Sets up what the socket benchmarks share. tempRoot creates the directory, points APPLIANCE_ROOT
 * at it and reloads the appliance paths. certRoot builds on tempRoot, so it also leaves the
 * process's root switched to the new directory. removeRoot deletes either kind. CPU time comes
 * from getrusage, wall time from the monotonic clock, and memory from the Vm lines of
 * /proc/self/status.
 */
#include "bench_net.h"
#include "net_ns.h"
#include "paths.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

bool ownNamespace()
{
    return th::ownNetworkNamespace();
}

std::string tempRoot(const char* name)
{
    std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
    // mkdtemp rewrites the XXXXXX in the string's own buffer. On failure the environment is left
    // unchanged.
    if (!mkdtemp(&tmpl[0]))
        return "";
    const std::string root = tmpl;
    // The results of these mkdir calls are not checked.
    mkdir((root + "/etc").c_str(), 0755);
    mkdir((root + "/tmp").c_str(), 0755);
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    return root;
}

std::string certRoot()
{
    const std::string root = tempRoot("benchroot");
    if (root.empty())
        return "";
    const std::string c = root + "/etc/certs";
    // With set -e the script stops at the first failing step, so any openssl failure gives a
    // nonzero status. The CA copy is named by its subject hash plus ".0", the file name OpenSSL's
    // hashed-directory lookup expects.
    const std::string script = "set -e; mkdir -p " + c + "; cd " + root +
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj /CN=BenchCA 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -keyout dev.key -out dev.csr -subj /CN=bench.test 2>/dev/null"
        "; echo subjectAltName=DNS:bench.test > dev.ext"
        "; openssl x509 -req -in dev.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out dev.pem -days 30 -extfile dev.ext 2>/dev/null"
        "; cp dev.key " + c + "/cert_pkey.pem; cp dev.pem " + c + "/cert_srv.pem"
        "; cp ca.pem " + c + "/$(openssl x509 -hash -noout -in ca.pem).0";
    if (std::system(("bash -c '" + script + "'").c_str()) != 0)
        return "";
    return root;
}

void removeRoot(const std::string& root)
{
    if (!root.empty())
        std::system(("rm -rf " + root).c_str());
}

namespace {
double cpuOf(int who)
{
    rusage r{};
    getrusage(who, &r);
    // Seconds and microseconds are added separately. For example, user 1 s 600000 µs and system 0
    // s 700000 µs give 1 + 1.3 = 2.3 s.
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
}  // namespace

double threadCpu()
{
    // RUSAGE_THREAD is Linux-specific and counts only the calling thread.
    return cpuOf(RUSAGE_THREAD);
}

double processCpu()
{
    return cpuOf(RUSAGE_SELF);
}

double wallSeconds()
{
    // The monotonic clock is not affected by setting the system time. Only differences between
    // readings mean anything.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

namespace {
// A "Name:  N kB" line of /proc/self/status.
long statusKiB(const char* name)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(name);
    while (std::getline(f, line))
        if (line.compare(0, n, name) == 0)
            return std::atol(line.c_str() + n);
    // Returns 0 when the file can't be read or the line is absent.
    return 0;
}
}  // namespace

long rssKiB()
{
    return statusKiB("VmRSS:");
}

long peakKiB()
{
    return statusKiB("VmHWM:");
}

void resetPeak()
{
    // Writing "5" to clear_refs resets the process's VmHWM peak to its present RSS. The temporary
    // stream flushes when it is destroyed.
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace bench
