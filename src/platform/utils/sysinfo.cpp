// Figures of the host: file-system space, memory, CPU clock and load.
#include "fileutil.h"
#include <sys/vfs.h>
#include <cstdio>
#include <cstring>

bool diskSpaceKB(const char* path, unsigned long* total, unsigned long* free)
{
    struct statfs fs;
    if (statfs(path, &fs) != 0) {
        *total = 0;
        *free = 0;
        return false;
    }
    unsigned long kb = (unsigned long)fs.f_bsize / 1024;
    *total = (unsigned long)fs.f_blocks * kb;
    *free = (unsigned long)fs.f_bfree * kb;
    return true;
}

bool readMemInfo(unsigned long* freeKB, unsigned long* availKB, unsigned long* totalKB,
                 const char* procFile)
{
    FILE* f = std::fopen(procFile ? procFile : "/proc/meminfo", "re");
    if (!f)
        return false;
    // The lines are expected in this order; each scan skips to its key.
    static const char* const kKeys[5] = {"MemTotal:", "MemFree:", "MemAvailable:", "Buffers:",
                                         "Cached:"};
    unsigned long v[5] = {0, 0, 0, 0, 0};
    int found = 0;
    char line[256];
    while (found < 5 && std::fgets(line, sizeof line, f)) {
        size_t klen = std::strlen(kKeys[found]);
        if (std::strncmp(line, kKeys[found], klen) == 0 &&
            std::sscanf(line + klen, "%lu kB", &v[found]) == 1)
            ++found;
    }
    std::fclose(f);
    *totalKB = v[0];
    *freeKB = v[1];
    *availKB = v[1] + v[4];
    return found == 5;
}

int cpuFreqMHz()
{
    FILE* f = std::fopen("/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_cur_freq", "re");
    if (!f)
        return 0;
    long khz = 0;
    int n = std::fscanf(f, "%ld", &khz);
    std::fclose(f);
    return n == 1 ? (int)((khz + 500) / 1000) : 0;
}

bool readCpuStat(long long* busy0, long long* total0, long long* busy1, long long* total1,
                 const char* procFile)
{
    FILE* f = std::fopen(procFile ? procFile : "/proc/stat", "re");
    if (!f)
        return false;
    *busy0 = *total0 = *busy1 = 0;
    *total1 = -1;
    bool have0 = false;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        int cpu;
        long long user, nice, sys, idle, iowait, irq, softirq;
        // "cpu " is the sum of all CPUs; only numbered lines count.
        if (std::strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9')
            continue;
        if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld", &cpu, &user, &nice, &sys,
                        &idle, &iowait, &irq, &softirq) != 8)
            continue;
        long long busy = user + nice + sys + irq + softirq;
        long long total = busy + idle + iowait;
        if (cpu == 0) {
            *busy0 = busy;
            *total0 = total;
            have0 = true;
        } else if (cpu == 1) {
            *busy1 = busy;
            *total1 = total;
        }
    }
    std::fclose(f);
    return have0;
}
