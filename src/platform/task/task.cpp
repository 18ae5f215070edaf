// One task: its thread, its message pipe and its epoll set.
#include "applog.h"
#include "task.h"
#include "supervisor.h"
#include "thread_park.h"
#include "ticks.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

PipeMsg pmFIN = {0, PM_FIN, 0, 0};
PipeMsg pmDoHUp = {0, PM_HUP, 0, 0};
PipeMsg pmReload = {0, PM_RELOAD, 0, 0};
PipeMsg pmPortsOn = {0, PM_PORTSON, 0, 0};

namespace {
pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
// Set once the key exists; read by current(), which signal handlers call.
std::atomic<bool> g_keyReady{false};

// Runs when a task's thread ends (by return or pthread_exit): the thread
// owns its task object.
void deleteContext(void* p)
{
    delete static_cast<Task*>(p);
}

void createKey()
{
    int rc = pthread_key_create(&Task::contextKey, deleteContext);
    if (rc != 0) {
        LOGF_ERROR("task", kLogConsole, "could not create task context key !! %s",
                   std::strerror(rc));
        std::exit(-1);
    }
    pthread_setspecific(Task::contextKey, nullptr);
    g_keyReady.store(true);
}
}  // namespace

void Task::initContextKey()
{
    pthread_once(&g_keyOnce, createKey);
}

Task* Task::current()
{
    // Before the first task there is no key, and no thread is a task.
    if (!g_keyReady.load())
        return nullptr;
    return static_cast<Task*>(pthread_getspecific(contextKey));
}

namespace {
bool readable(short revents)
{
    return revents & (POLLIN | POLLHUP | POLLERR);
}

// Tasks that could not get their pipe or epoll set since the last one that
// did: an episode of descriptor shortage, of which only the first task's
// failure is logged; the next task made whole again ends it.
std::atomic<int> g_unmadeTasks{0};

const char* taskName(const char* name)
{
    return name ? name : "";
}
}  // namespace

Task::Task(const char* name) : name_(name)
{
    startTicks_ = getTicks();
    initContextKey();

    // A task without its pipe or epoll set cannot run: start() refuses it
    // and its creator deletes it. Running out of descriptors (a client at
    // the limit) must not end the process.
    pthread_mutex_init(&pipeMutex_, nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int e = errno;
        if (g_unmadeTasks.fetch_add(1) == 0) {
            errno = e;
            LOGF_ERROR("task", kLogConsole, "%s(%s) alive:%d could not create message pipe:%m",
                       "task.cpp", taskName(name), tasksAlive.load());
        }
    } else {
        pipeRd_ = fds[0];
        pipeWr_ = fds[1];  // blocking, as made: a post waits for room
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) {
            const int e = errno;
            if (g_unmadeTasks.fetch_add(1) == 0) {
                errno = e;
                LOGF_ERROR("task", kLogConsole, "%s(%s) alive:%d epoll error:%m", "Task",
                           taskName(name), tasksAlive.load());
            }
        } else {
            pipeRec_ = {this, &Task::pipeEvent, pipeRd_};
            epollAdd(&pipeRec_, EPOLLIN | EPOLLHUP);
            const int unmade = g_unmadeTasks.exchange(0);
            if (unmade > 0)
                LOGF_INFO(
                    "task", kLogConsole,
                    "%s(%s) alive:%d descriptors available again; %d task(s) could not be made",
                    "task.cpp", taskName(name), tasksAlive.load(), unmade);
        }
    }

    ++tasksAlive;

    bool placed = false;
    if (pthread_mutex_lock(&tasks_mutex) == 0) {
        for (int i = 0; i < kSlots; ++i) {
            if (!tasks[i]) {
                tasks[i] = this;
                slot_ = i;
                placed = true;
                break;
            }
        }
        pthread_mutex_unlock(&tasks_mutex);
    }
    if (!placed) {
        int over = ++tasksOverR;
        LOGF_WARNING("task", kLogConsole,
                     "*** WARNING: Task \"%s\"not accounted (%d), to many %d tasks  !! ***",
                     (name && *name) ? name : "NoName", over, tasksAlive.load());
    }
}

Task::Task(const char* name, Task& predecessor) : name_(name)
{
    startTicks_ = getTicks();
    pthread_mutex_init(&pipeMutex_, nullptr);
    ++tasksAlive;

    // One step under the table lock: a poster finds either task in the
    // slot, and both write into the same pipe.
    bool placed = false;
    const bool locked = pthread_mutex_lock(&tasks_mutex) == 0;
    int slot = predecessor.slot_;
    if (slot < kSlots && tasks[slot] != &predecessor)
        slot = kSlots;
    for (int i = 0; slot == kSlots && i < kSlots; ++i)
        if (!tasks[i])
            slot = i;
    if (slot < kSlots) {
        tasks[slot] = this;
        slot_ = slot;
        placed = true;
    }
    if (++lastId <= 0)
        lastId = 1;
    id_ = lastId;
    stackSize_ = predecessor.stackSize_;
    joinable_ = predecessor.joinable_;
    tid_ = predecessor.tid_;
    pid_ = predecessor.pid_;
    ppid_ = predecessor.ppid_;
    thread_ = predecessor.thread_;
    pipeRd_ = predecessor.pipeRd_;
    pipeWr_ = predecessor.pipeWr_;
    posted_.store(predecessor.posted_.load());
    epollFd_ = predecessor.epollFd_;
    predecessor.pipeRd_ = predecessor.pipeWr_ = predecessor.epollFd_ = -1;
    predecessor.handedOver_ = true;
    if (locked)
        pthread_mutex_unlock(&tasks_mutex);

    // The epoll set is the own thread's: its pipe record is pointed here
    // before the next wait on it (pollEvents).
    pipeRec_ = {this, &Task::pipeEvent, pipeRd_};
    pipeRecStale_ = epollFd_ >= 0;
    if (!placed) {
        int over = ++tasksOverR;
        LOGF_WARNING("task", kLogConsole,
                     "*** WARNING: Task \"%s\"not accounted (%d), to many %d tasks  !! ***",
                     (name && *name) ? name : "NoName", over, tasksAlive.load());
    }
}

Task::~Task()
{
    if (handedOver_) {
        // The successor runs on with the thread, the pipe, the epoll set
        // and the slot; the count stays above 0 while it lives.
        --tasksAlive;
        pthread_mutex_lock(&pipeMutex_);
        pthread_mutex_unlock(&pipeMutex_);
        pthread_mutex_destroy(&pipeMutex_);
        return;
    }
    if (epollFd_ >= 0 && pipeRec_.fd >= 0)
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, pipeRec_.fd, nullptr);
    pipeRec_ = {};
    if (pthread_mutex_lock(&tasks_mutex) == 0) {
        for (int i = 0; i < kSlots; ++i)
            if (tasks[i] == this)
                tasks[i] = nullptr;
        pthread_mutex_unlock(&tasks_mutex);
    }
    for (int* fd : {&epollFd_, &pipeRd_, &pipeWr_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    // The thread's own OpenSSL state (its random generators, its error
    // queue) goes before the count says the task ended: a process that ends
    // with its last task would otherwise find it still held by a thread
    // that has not finished (and the leak check reports it).
    if (id_ > 0 && !parking_ && pthread_equal(pthread_self(), thread_))
        OPENSSL_thread_stop();
    --tasksAlive;
    // The supervision loop ends when the last task is gone.
    wakeSupervisor();
    // A poster that got here before us still holds the pipe mutex.
    pthread_mutex_lock(&pipeMutex_);
    pthread_mutex_unlock(&pipeMutex_);
    pthread_mutex_destroy(&pipeMutex_);
}

void Task::finish()
{
    pthread_exit(nullptr);
}

unsigned Task::msgHdlr(PipeMsg* msg)
{
    return msg->flags;
}

int Task::post(PipeMsg* msg)
{
    // The stamp goes on a copy: the shared messages (pmFIN, pmReload, ...)
    // are posted from many threads at once and stay as they are.
    PipeMsg out = *msg;
    out.to = id_;
    pthread_mutex_lock(&pipeMutex_);
    posted_.fetch_add(1);
    ssize_t n;
    do
        n = write(pipeWr_, &out, sizeof out);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof out))
        posted_.fetch_sub(1);
    pthread_mutex_unlock(&pipeMutex_);
    return n == ssize_t(sizeof *msg) ? 0 : -1;
}

int Task::start(int stackSize, bool joinable)
{
    if (!usable()) {
        // A task that cannot run must not stay reachable: its creator
        // deletes it.
        bool locked = pthread_mutex_lock(&tasks_mutex) == 0;
        for (int i = 0; i < kSlots; ++i)
            if (tasks[i] == this)
                tasks[i] = nullptr;
        if (locked)
            pthread_mutex_unlock(&tasks_mutex);
        return -1;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -1;
    size_t dflt = 0;
    if (pthread_attr_getstacksize(&attr, &dflt) != 0) {
        pthread_attr_destroy(&attr);
        return -1;
    }
    size_t size = std::max<size_t>(stackSize > 0 ? size_t(stackSize) : 0, dflt);
    if (pthread_attr_setstacksize(&attr, size) != 0 ||
        (!joinable && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)) {
        pthread_attr_destroy(&attr);
        return -1;
    }

    // The table lock is held across the creation (or the hand-over to a
    // parked thread): the thread blocks on it before run(), so the object
    // is complete when run() starts.
    bool locked = pthread_mutex_lock(&tasks_mutex) == 0;
    if (++lastId <= 0)
        lastId = 1;
    id_ = lastId;
    joinable_ = joinable;
    const char* kind = joinable ? nullptr : parkKind();
    const bool handedOver = kind && threadpark::handOver(this, kind, size, &thread_);
    if (!handedOver && pthread_create(&thread_, &attr, &Task::threadMain, this) != 0) {
        id_ = -1;
        // A task that never ran must not stay reachable: its creator
        // deletes it.
        for (int i = 0; i < kSlots; ++i)
            if (tasks[i] == this)
                tasks[i] = nullptr;
        pthread_attr_destroy(&attr);
        if (locked)
            pthread_mutex_unlock(&tasks_mutex);
        return -1;
    }
    stackSize_ = int(size);
    pthread_attr_destroy(&attr);
    int id = id_;
    if (locked)
        pthread_mutex_unlock(&tasks_mutex);
    return id;
}

void* Task::threadMain(void* arg)
{
    Task* t = static_cast<Task*>(arg);
    const int pid = getpid();
    const int ppid = getppid();
    const int tid = int(syscall(SYS_gettid));
    for (;;) {
        pthread_setspecific(contextKey, t);
        t->pid_ = pid;
        t->ppid_ = ppid;
        t->tid_ = tid;

        if (pthread_mutex_lock(&tasks_mutex) != 0) {
            LOGF_ERROR("task", kLogConsole, "**** thread start synchronisation failed %p *****",
                       static_cast<void*>(t));
            return nullptr;
        }
        int slot = kSlots;
        for (int i = 0; i < kSlots; ++i)
            if (tasks[i] == t) {
                slot = i;
                break;
            }
        pthread_mutex_unlock(&tasks_mutex);
        nameThread(slot, t->name_);

        for (;;) {
            t->run();
            Task* next = t->successor();
            if (!next)
                break;
            // current() never names a deleted task, not even in a signal
            // handler.
            pthread_setspecific(contextKey, next);
            // The thread's name ("slot:name") changes only when one of them does.
            if (next->slot_ != t->slot_ || std::strcmp(t->name_ ? t->name_ : "", next->name_ ? next->name_ : "") != 0)
                nameThread(next->slot_, next->name_);
            delete t;
            t = next;
        }
        // The task ended on its own: its thread may wait for the next task
        // of its kind. The place is taken before the task goes, so that a
        // task started in answer to this one's end finds it.
        const char* kind = t->joinable_ ? nullptr : t->parkKind();
        const int entry = kind ? threadpark::reserve(kind, size_t(t->stackSize_)) : -1;
        if (entry < 0)
            break;
        t->parking_ = true;
        pthread_setspecific(contextKey, nullptr);
        delete t;
        prctl(PR_SET_NAME, "idle", 0, 0, 0);
        t = threadpark::wait(entry, kParkMs);
        if (!t) {
            // The thread ends: its OpenSSL state goes first (see ~Task).
            OPENSSL_thread_stop();
            return nullptr;
        }
        // Nothing the last task left in the thread's error queue may be
        // taken for the new one's.
        ERR_clear_error();
        errno = 0;
    }
    // The thread's end deletes t (the context key's destructor).
    return nullptr;
}

void Task::nameThread(int slot, const char* name)
{
    char comm[18];
    std::snprintf(comm, sizeof comm, "%d:%s", slot, name ? name : "");
    prctl(PR_SET_NAME, comm, 0, 0, 0);
}

unsigned Task::receive()
{
    PipeMsg msg;
    ssize_t n;
    do
        n = read(pipeRd_, &msg, sizeof msg);
    while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof msg))
        posted_.fetch_sub(1);
    if (n != ssize_t(sizeof msg) || (msg.flags & PM_FIN))
        finish();
    return msgHdlr(&msg);
}

int Task::pipeEvent(EpollRecord* rec, unsigned)
{
    // An earlier callback of the same batch may have read the message
    // while it waited on a socket: a blocking read would then hang.
    if (rec && rec->key)
        static_cast<Task*>(rec->key)->pollMessage();
    return 0;
}

int Task::wait(int64_t ticks, int fd)
{
    Task* self = current();
    if (self && self != this)
        return self->wait(ticks, fd);

    // Only the task's own thread may read its pipe; any other thread waits
    // on the descriptor and the time alone.
    const bool ownPipe = self == this;
    const int64_t deadline = ticks > 0 ? monotonicMs() + ticks * 10 : 0;
    for (;;) {
        pollfd pfd[2];
        int n = 0;
        int pipeIx = -1, fdIx = -1;
        if (ownPipe) {
            pfd[n] = {pipeRd_, POLLIN, 0};
            pipeIx = n++;
        }
        if (fd > 0) {
            pfd[n] = {fd, POLLIN, 0};
            fdIx = n++;
        }
        int timeout = -1;
        if (ticks == 0)
            timeout = 0;
        else if (ticks > 0)
            timeout = int(std::max<int64_t>(0, std::min<int64_t>(deadline - monotonicMs(), 1 << 30)));
        int rc = poll(pfd, nfds_t(n), timeout);
        if (rc < 0)
            return 0;
        if (rc == 0)
            return 1;
        if (pipeIx >= 0 && readable(pfd[pipeIx].revents)) {
            if (receive() & PM_URGENT)
                return 2;
        }
        if (fdIx >= 0 && readable(pfd[fdIx].revents))
            return 3;
        if (ticks == 0)
            return 1;
    }
}

int Task::pollEvents(int milliseconds)
{
    if (pipeRecStale_) {
        pipeRecStale_ = false;
        epollMod(&pipeRec_, EPOLLIN | EPOLLHUP);
    }
    // A paused record is due again: the wait ends no later than that.
    int64_t now = monotonicMs();
    for (const Paused& p : paused_) {
        if (!p.rec)
            continue;
        int left = int(std::max<int64_t>(p.untilMs - now, 0));
        if (milliseconds < 0 || left < milliseconds)
            milliseconds = left;
    }
    epoll_event ev[4];
    int n = epoll_wait(epollFd_, ev, 4, milliseconds);
    now = monotonicMs();
    for (Paused& p : paused_)
        if (p.rec && p.untilMs <= now) {
            epollMod(p.rec, p.events);
            p.rec = nullptr;
        }
    batchN_ = n > 0 ? n : 0;
    for (int i = 0; i < batchN_; ++i)
        batch_[i] = static_cast<EpollRecord*>(ev[i].data.ptr);
    for (int i = 0; i < batchN_; ++i) {
        // An earlier callback of this batch may have freed the record.
        EpollRecord* rec = batch_[i];
        if (!rec || !rec->key || !rec->callback)
            continue;
        if (rec->callback(rec, ev[i].events) < 0) {
            batchN_ = 0;
            return epoll_ctl(epollFd_, EPOLL_CTL_DEL, rec->fd, nullptr);
        }
    }
    batchN_ = 0;
    return n;
}

bool Task::epollPause(EpollRecord* rec, unsigned events, int ms)
{
    if (!rec)
        return false;
    epollUnpause(rec);
    for (Paused& p : paused_)
        if (!p.rec) {
            if (epollMod(rec, 0) != 0)
                return false;
            p = {rec, events, monotonicMs() + std::max(ms, 0)};
            return true;
        }
    return false;
}

void Task::epollUnpause(const EpollRecord* rec)
{
    for (Paused& p : paused_)
        if (p.rec == rec)
            p.rec = nullptr;
}

void Task::forgetEvents(const EpollRecord* rec)
{
    for (int i = 0; i < batchN_; ++i)
        if (batch_[i] == rec)
            batch_[i] = nullptr;
}

int Task::pollMessage()
{
    if (posted_.load() <= 0)
        return 0;
    int avail = 0;
    if (pipeRd_ < 0 || ioctl(pipeRd_, FIONREAD, &avail) != 0 || avail <= 0)
        return 0;
    receive();
    return 1;
}

int Task::epollAdd(EpollRecord* rec, unsigned events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = rec;
    return epoll_ctl(epollFd_, EPOLL_CTL_ADD, rec->fd, &ev);
}

int Task::epollDel(int fd)
{
    return epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

int Task::epollMod(EpollRecord* rec, unsigned events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = rec;
    return epoll_ctl(epollFd_, EPOLL_CTL_MOD, rec->fd, &ev);
}
