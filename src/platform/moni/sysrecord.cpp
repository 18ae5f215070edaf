#include "moni.h"
#include "moni_dirs.h"
#include "moni_inputs.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "wallclock.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex g_recordMutex;

constexpr int kRecordFiles = 4;
constexpr long kRecordFileMax = 0x100000;

// Record kinds: the first field of each line.
const char* const kKindText[] = {"InfoUp__2", "InfoDown2", "InfoSys_3"};

std::string recordFile(int i)
{
    char path[512];
    std::snprintf(path, sizeof path, "%s/Sys%s_%d.csv", sysPath(sysDir).c_str(),
                  product_params.default_name, i);
    return path;
}

// The file changed last (lowest index among equal times, 0 when none
// exists); when it is full, the next one, emptied.
std::string chooseFile()
{
    int best = 0;
    timespec bestTime{-1, 0};
    long bestSize = 0;
    for (int i = 0; i < kRecordFiles; ++i) {
        struct stat st;
        if (stat(recordFile(i).c_str(), &st) != 0)
            continue;
        const timespec& m = st.st_mtim;
        if (m.tv_sec > bestTime.tv_sec || (m.tv_sec == bestTime.tv_sec && m.tv_nsec > bestTime.tv_nsec)) {
            best = i;
            bestTime = m;
            bestSize = st.st_size;
        }
    }
    if (bestSize > kRecordFileMax) {
        best = (best + 1) % kRecordFiles;
        unlink(recordFile(best).c_str());
    }
    return recordFile(best);
}

}  // namespace

bool MoniLog::sysRecord(int kind, const int* a, const int* b, const int* c)
{
    if (kind < 0 || kind > 2 || (kind == 2 && (!a || !b || !c)))
        return false;
    std::lock_guard<std::mutex> lock(g_recordMutex);
    if (!makeLogDir(sysPath(sysDir)))
        return false;
    std::string path = chooseFile();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_DSYNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    fchmod(fd, 0644);

    char line[512];
    int n = std::snprintf(line, sizeof line, "%s;%s;0x%02x;0x%02x;", kKindText[kind],
                          product_params.default_name, moniStatusBits(), moniLinkFlags());
    struct tm t{};
    if (!wallLocalNow(&t))
        t = tm{};
    n += std::snprintf(line + n, sizeof line - n, "%02d.%02d.%02d %02d:%02d:%02d", t.tm_mday,
                       t.tm_mon + 1, t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec);
    if (kind == 0) {
        unsigned v = moniProgramVersion();
        n += std::snprintf(line + n, sizeof line - n, ";%d;%ld;HW:%u.%u;FW:%u;SW:%u.%u.%u [%d]\r\n",
                           moniStartKind(), paramInt(pk::life), product_params.hw_major,
                           product_params.hw_minor, moniFirmwareVersion(), v >> 24,
                           (v >> 16) & 0xff, v & 0xffff, moniCrashes());
    } else if (kind == 1) {
        n += std::snprintf(line + n, sizeof line - n, ";%d\r\n", moniFanFailures());
    } else {
        n += std::snprintf(line + n, sizeof line - n,
                           ";%d;%d;%d;%d;%d,%d;%d,%d;%d,%d;%d,%d;%d;%d;%d;%d;%d\r\n", a[0], a[1],
                           a[2], a[3], b[0] / 10, b[0] % 10, b[1] / 10, b[1] % 10, b[2] / 10,
                           b[2] % 10, b[3] / 10, b[3] % 10, c[0], c[1], c[2], c[3],
                           moniFanFailures());
    }
    if (n >= (int)sizeof line)
        n = sizeof line - 1;
    bool ok = ::write(fd, line, n) == n;
    ::close(fd);
    return ok;
}
