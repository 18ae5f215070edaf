// The process-wide task table and the operations that address tasks
// through it.
#include "applog.h"
#include "task.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

Task* Task::tasks[Task::kSlots];
pthread_mutex_t Task::tasks_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<int> Task::tasksAlive{0};
std::atomic<int> Task::tasksOverR{0};
int Task::lastId = 0;
pthread_key_t Task::contextKey;
int Task::global_return = 0;

namespace {
// How long a post made under the table lock waits for room in a full pipe.
constexpr int kTablePostWaitMs = 100 * 10;
}  // namespace

int Task::postBounded(Task* t, PipeMsg* msg)
{
    // A receiver that stopped reading must not hold every other thread
    // behind the table lock: give it a bounded time to make room.
    pollfd pfd = {t->pipeWr_, POLLOUT, 0};
    int rc;
    do
        rc = poll(&pfd, 1, kTablePostWaitMs);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0 || !(pfd.revents & POLLOUT)) {
        LOGF_WARNING("task", kLogConsole,
                     "*** WARNING: message %#x to task \"%s\" (%d) dropped, its pipe is full ***",
                     msg->flags, t->name_ ? t->name_ : "NoName", t->id_);
        return -1;
    }
    // The receiver may already be in its subclass's destructor; the table
    // lock only keeps the base part alive, so the write goes through the
    // base and never through the object's virtual table.
    return t->Task::post(msg);
}

bool Task::lockTable()
{
    if (pthread_mutex_lock(&tasks_mutex) == 0)
        return true;
    LOGF_ERROR("task", kLogConsole, "TLOCK[%d] failed!", currentId());
    return false;
}

void Task::unlockTable()
{
    pthread_mutex_unlock(&tasks_mutex);
}

void Task::lockProbe()
{
    if (lockTable())
        unlockTable();
}

int Task::postByName(const char* name, PipeMsg* msg)
{
    if (!name || !lockTable())
        return 0;
    int count = 0;
    for (Task* t : tasks)
        if (t && t->name_ && std::strcmp(t->name_, name) == 0) {
            postBounded(t, msg);
            ++count;
        }
    unlockTable();
    return count;
}

int Task::postById(int id, PipeMsg* msg)
{
    if (id < 0 || !lockTable())
        return -1;
    int rc = -1;
    for (Task* t : tasks)
        if (t && t->id_ == id) {
            rc = postBounded(t, msg);
            break;
        }
    unlockTable();
    return rc;
}

int Task::postAll(PipeMsg* msg)
{
    if (!lockTable())
        return 0;
    int rc = 0;
    for (Task* t : tasks)
        if (t)
            rc |= postBounded(t, msg);
    unlockTable();
    return rc;
}

int Task::killAll(const char* name, int sig)
{
    if (!lockTable())
        return 0;
    Task* self = current();
    int count = 0;
    for (Task* t : tasks) {
        // Only started tasks have a thread to signal; a task removes itself
        // from the table before its thread is gone.
        if (!t || t == self || t->id_ <= 0)
            continue;
        if (name && (!t->name_ || std::strcmp(t->name_, name) != 0))
            continue;
        if (pthread_kill(t->thread_, sig) == 0)
            ++count;
    }
    unlockTable();
    return count;
}

void Task::shiftStartTicks(int64_t delta)
{
    if (!lockTable())
        return;
    for (Task* t : tasks)
        if (t)
            t->startTicks_ += delta;
    unlockTable();
}

int Task::currentId()
{
    Task* t = current();
    return t ? t->id_ : -1;
}

const char* Task::currentName()
{
    Task* t = current();
    return t ? t->name_ : "NoTask";
}

bool Task::inTable() const
{
    if (!lockTable())
        return false;
    bool found = false;
    for (Task* t : tasks)
        found = found || t == this;
    unlockTable();
    return found;
}
