#include "applog.h"
#include "moni.h"
#include "moni_forward.h"
#include "moni_inputs.h"
#include "moni_line.h"
#include "moni_lock.h"
#include "param_access.h"
#include "product.h"
#include "task.h"
#include "ticks.h"
#include "wallclock.h"
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// Waits a moment for another thread's rotation: a task keeps serving its
// messages, a plain thread sleeps.
void waitForRotation()
{
    if (Task* self = Task::current()) {
        self->wait(1);
    } else {
        timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

}  // namespace

int vmprintf(unsigned categories, const char* file, int line, const char* format, va_list ap)
{
    struct tm now;
    const time_t wall = wallNow();
    bool haveTime = wallLocal(wall, &now);
    // Read before the log lock: parameter locks are never taken inside it.
    bool forward = syslogForwarderAlive() && paramOn(pk::syslogng);

    MoniLock lock;
    if (lock.result() == EDEADLK) {
        LOGF_ERROR("moni", kLogConsole, "%s %s recursive STOP", "mprintf", Task::currentName());
        return 0;
    }
    bool opened = false;
    for (int tries = 0; lock.result() == 0 && monilog.fd < 0; ++tries) {
        if (monilog.claimRotation()) {
            // Nobody can write before a file exists, so the first one is
            // opened under the lock.
            monilog.rotate(true, &opened);
            break;
        }
        if (tries >= 1000)
            break;
        lock.unlock();
        waitForRotation();
        lock.relock();
    }
    if (lock.result() != 0 || monilog.fd < 0) {
        lock.unlock();
        LOGF_ERROR("moni", kLogConsole, "%s(%#x,%s,%d,%s,...", "mprintf", categories, file, line,
                   format);
        LOGF_ERROR("moni", kLogConsole, "%s %s no hd, no file", "mprintf", Task::currentName());
        return 0;
    }

    MoniForwardLine out;
    int len = formatMoniLine(out.text, haveTime ? &now : nullptr, categories, format, ap);

    bool rotate = false;
    if (::write(monilog.fd, out.text, len) == len) {
        ++monilog.messages;
        monilog.bytes += len;
        if (monilog.bytes > MoniLog::kMaxBytes) {
            monilog.bytes = 0;
            rotate = monilog.claimRotation();
        }
    }
    if (forward) {
        out.pri = 13;
        out.tag = product_params.default_name;
        out.number = line;
        Task* self = Task::current();
        out.taskId = self ? self->id() : 0;
        out.ticks = getTicks();
        out.wall = wall;
        out.length = len;
        moniForwardPush(out);
    }
    lock.unlock();

    // Writers go on into the old file while the next one is made ready.
    bool rotated = opened;
    if (rotate)
        monilog.rotate(false, &rotated);
    if (rotated && moniInterfaceUp())
        monilog.shipFinished();
    return len;
}

int mprintf(unsigned categories, const char* file, int line, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int len = vmprintf(categories, file, line, format, ap);
    va_end(ap);
    return len;
}
