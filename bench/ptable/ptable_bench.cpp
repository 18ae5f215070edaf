// Parameter table costs on a synthetic table of 1052 parameters of mixed
// classes: lookup, the visible walk of the web templates, save (with fsync)
// and load. Each figure comes with a baseline measured in the same run.
#include "param.h"
#include "paths.h"
#include "ptable.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double nsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

const PRange kRange = {0, 65535};
const PRange kText = {0, 64};
P3Row kRows[] = {{"off", "off", nullptr}, {"on", "on", nullptr}, {"auto", "auto", nullptr}};
const uint8_t kMac[6] = {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

std::vector<std::string> g_keys;

std::vector<Param*> synthetic()
{
    std::vector<Param*> v;
    for (int i = 0; i < 1052; ++i) {
        char k[64];
        snprintf(k, sizeof k, "fam%02d_key_%d", i % 40, i / 40 + 1);
        g_keys.push_back(k);
    }
    for (int i = 0; i < 1052; ++i) {
        const char* k = g_keys[size_t(i)].c_str();
        uint32_t flags = (i % 7 == 0) ? PF_NOSNMP : (i % 11 == 0) ? PF_RDONLY : PF_LIVE;
        switch (i % 6) {
        case 0: v.push_back(new PInt(k, i, 2, &kRange, flags)); break;
        case 1: v.push_back(new PBool(k, i & 1, flags)); break;
        case 2: v.push_back(new PCharP(k, "some default text", 2, &kText, flags)); break;
        case 3: v.push_back(new P3List(k, "auto", 3, kRows, flags)); break;
        case 4: v.push_back(new PIp4Addr(k, IpAddr(198, 18, 0, i & 0xff), 0, nullptr, flags)); break;
        default: v.push_back(new PHwAddr(k, kMac, 0, nullptr, flags)); break;
        }
    }
    return v;
}
}  // namespace

int main()
{
    char root[] = "/tmp/ptablebench.XXXXXX";
    if (!mkdtemp(root))
        return 1;
    setenv("APPLIANCE_ROOT", root, 1);
    reloadApplianceRoot();
    std::string etc = std::string(root) + "/etc";
    mkdir(etc.c_str(), 0755);

    PTable t(synthetic());

    // find: bisection against a linear strcmp scan of the same keys
    const int rounds = 200;
    volatile uintptr_t sink = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const std::string& k : g_keys)
            sink = sink + uintptr_t(t.find(k.c_str(), k.size()));
    double findNs = nsSince(t0) / (rounds * 1052.0);
    int n = 0;
    Param* const* items = t.items(&n);
    t0 = Clock::now();
    for (int r = 0; r < 20; ++r)
        for (const std::string& k : g_keys)
            for (int i = 0; i < n; ++i)
                if (!strcmp(items[i]->name, k.c_str())) {
                    sink = sink + uintptr_t(items[i]);
                    break;
                }
    double scanNs = nsSince(t0) / (20 * 1052.0);

    // the full visible walk with mask 3, against one pass over the items
    t0 = Clock::now();
    int visible = t.countVisible(3);
    for (int i = 0; i < visible; ++i)
        sink = sink + uintptr_t(t.nthVisible(i, 3));
    double walkMs = nsSince(t0) / 1e6;
    t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        if (!(items[i]->getFlags() & (3 | PF_HIDDEN)))
            sink = sink + uintptr_t(items[i]);
    double passMs = nsSince(t0) / 1e6;

    // save with fsync, against writing the same bytes to one file with fsync
    const int saves = 20;
    t0 = Clock::now();
    for (int i = 0; i < saves; ++i)
        t.save();
    double saveMs = nsSince(t0) / 1e6 / saves;
    std::string file = etc + "/params.dat";
    std::string bytes;
    {
        FILE* f = fopen(file.c_str(), "r");
        char buf[4096];
        size_t got;
        while (f && (got = fread(buf, 1, sizeof buf, f)) > 0)
            bytes.append(buf, got);
        if (f)
            fclose(f);
    }
    std::string plain = etc + "/plain.dat";
    t0 = Clock::now();
    for (int i = 0; i < saves; ++i) {
        int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (write(fd, bytes.data(), bytes.size()) < 0)
            perror("write");
        fsync(fd);
        close(fd);
    }
    double plainMs = nsSince(t0) / 1e6 / saves;

    // load, against reading the file line by line
    const int loads = 50;
    t0 = Clock::now();
    for (int i = 0; i < loads; ++i)
        t.load();
    double loadMs = nsSince(t0) / 1e6 / loads;
    t0 = Clock::now();
    for (int i = 0; i < loads; ++i) {
        FILE* f = fopen(file.c_str(), "r");
        char line[320];
        while (f && fgets(line, sizeof line, f))
            sink = sink + uintptr_t(line[0]);
        if (f)
            fclose(f);
    }
    double readMs = nsSince(t0) / 1e6 / loads;

    printf("parameters: %d, visible with mask 3: %d, file: %zu bytes\n", n, visible, bytes.size());
    printf("find:             %8.1f ns/call   (linear scan %.1f ns, ratio %.3f)\n", findNs, scanNs,
           findNs / scanNs);
    printf("nthVisible walk:  %8.3f ms        (one pass %.3f ms, ratio %.1f)\n", walkMs, passMs,
           walkMs / passMs);
    printf("save with fsync:  %8.3f ms        (plain write+fsync %.3f ms, ratio %.2f)\n", saveMs, plainMs,
           saveMs / plainMs);
    printf("load:             %8.3f ms        (plain line read %.3f ms, ratio %.1f)\n", loadMs, readMs,
           loadMs / readMs);

    t.clear();
    std::string cmd = std::string("rm -rf '") + root + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
