#include "applog.h"
#include "moni.h"
#include "moni_dirs.h"
#include "moni_inputs.h"
#include "moni_lock.h"
#include "notify.h"
#include "param_access.h"
#include "paths.h"
#include "product.h"
#include "task.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <string>

pthread_mutex_t moniMutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
MoniLog monilog;
std::atomic<int> MoniLog::mailOk{0};
std::atomic<int> MoniLog::mailKo{0};

namespace {

bool exists(int index)
{
    char path[512];
    MoniLog::fileName(index, path, sizeof path);
    struct stat st;
    return stat(path, &st) == 0;
}

void removeFile(int index)
{
    char path[512];
    MoniLog::fileName(index, path, sizeof path);
    unlink(path);
}

}  // namespace

bool MoniLog::init()
{
    bool ok = makeLogDir(sysPath(moniDir)) && makeLogDir(sysPath(sysDir));
    if (ok)
        ready = 1;
    return ok;
}

void MoniLog::disable()
{
    ready = 0;
}

void MoniLog::close()
{
    MoniLock lock;
    if (lock.result() != 0)
        return;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void MoniLog::fileName(int index, char* buffer, size_t size)
{
    std::snprintf(buffer, size, "%s/%s_%02d.log", sysPath(moniDir).c_str(),
                  product_params.default_name, index);
}

bool MoniLog::claimRotation()
{
    if (rotating_)
        return false;
    rotating_ = true;
    return true;
}

int MoniLog::rotate(bool locked, bool* rotated)
{
    int cur = index;  // only the rotation's owner changes it
    int next = -1;
    int nfd = -1;
    if (ready || init()) {
        if (cur >= 0 && cur < kFiles) {
            next = (cur + 1) % kFiles;
        } else {
            // First file of the process: continue at the gap the last run
            // left, which marks its oldest file.
            next = 0;
            for (int i = 0; i < kFiles; ++i)
                if (!exists(i)) {
                    next = i;
                    break;
                }
        }
        // Keep exactly one gap, after the file that starts now.
        removeFile((next + 1) % kFiles);
        removeFile(next);
        char path[512];
        fileName(next, path, sizeof path);
        nfd = ::open(path, O_WRONLY | O_CREAT | O_DSYNC | O_CLOEXEC, 0644);
        if (nfd >= 0)
            fchmod(nfd, 0644);
    }
    MoniLock lock(!locked);
    int old = fd;
    if (next >= 0) {
        fd = nfd;
        index = next;
        bytes = 0;
    }
    rotating_ = false;
    lock.unlock();
    if (old >= 0 && next >= 0)
        ::close(old);
    *rotated = next >= 0;
    return nfd;
}

bool MoniLog::newFile()
{
    {
        MoniLock lock;
        if (lock.result() != 0) {
            LOGF_ERROR("moni", kLogConsole, "%s t:%p %s %s STOP", "newFile",
                       static_cast<void*>(Task::current()), Task::currentName(),
                       lock.result() == EDEADLK ? "recursicve" : "lockFailed");
            return false;
        }
        if (!claimRotation())
            return false;
    }
    bool rotated;
    int nfd = rotate(false, &rotated);
    if (rotated && moniInterfaceUp())
        shipFinished();
    return nfd >= 0;
}

void MoniLog::shipFinished()
{
    if (!paramOn(pk::monitoring))
        return;
    int cur;
    {
        MoniLock lock;
        cur = index;
    }
    if (cur < 0 || cur >= kFiles)
        return;  // no file yet in this process: nothing is known to be finished
    int finished = cur == 0 ? kFiles - 1 : cur - 1;
    if (paramOn(pk::wdav_monion))
        startMoniUpload(finished);
    if (paramOn(pk::monimail) && !paramText(pk::monimailto).empty())
        NotiRing::signal(evMoniLogMail, finished);
}
