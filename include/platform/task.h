// Library: platform.
// Tasks and task messages.
//
// Every service of the process is a Task: a heap object that owns one thread,
// one message pipe and one epoll set. Other threads talk to a task only by
// writing 16-byte PipeMsg records into its pipe. A task deletes itself when
// its thread ends; its creator never deletes it (a failed start excepted).
// A task may name a successor when its run() returns (successor()): the
// successor takes over the thread, the pipe, the epoll set and the table
// slot, and runs as a task of its own (own name, id and start time).
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>

class IFace;
class TcpConnection;

// Task message flags; several may be set in one message.
enum : uint32_t {
    PM_FIN = 0x2,          // end the receiving task
    PM_NOTIFY = 0x10,      // notification event: data1 = event bits, data2 = value
    PM_ADDRCHG = 0x1000,   // an interface address was set
    PM_HUP = 0x4000,       // configuration changed: reload
    PM_BOOTP = 0x8000,     // restart DHCP/BOOTP discovery
    PM_PORTSON = 0x10000,  // switch the USB port power on
    PM_RELOAD = 0x20000,   // a service's own reload, posted by its record's reload
    PM_URGENT = 0x2c010,   // still set after msgHdlr: ends Task::wait with 2
};

// The process's exit code (Task::global_return), read by the start
// scripts: what they do after the end.
enum ExitCode : int {
    kExitOrderly = 0,   // an end: the scripts start the process again
    kExitReboot = 2,    // the appliance reboots
    kExitPowerOff = 3,  // the appliance powers off
};

struct PipeMsg {
    int32_t to;      // receiver id, stamped by Task::post on what it writes
    uint32_t flags;
    int32_t data1;
    int32_t data2;
};
static_assert(sizeof(PipeMsg) == 16, "PipeMsg is 16 bytes on the pipe");

extern PipeMsg pmFIN;      // {0, PM_FIN, 0, 0}
extern PipeMsg pmDoHUp;    // {0, PM_HUP, 0, 0}
extern PipeMsg pmReload;   // {0, PM_RELOAD, 0, 0}
extern PipeMsg pmPortsOn;  // {0, PM_PORTSON, 0, 0}

// Head of everything registered in a task's epoll set; the epoll data word
// points to it. A negative callback result removes the descriptor and ends
// the batch. A record with a null key is ignored.
struct EpollRecord {
    void* key;
    int (*callback)(EpollRecord* rec, unsigned events);
    int fd;
};

class Task {
public:
    static constexpr int kSlots = 64;

    explicit Task(const char* name);
    virtual ~Task();

    // The body of the thread.
    virtual void run() = 0;
    // Called on the task's thread when run() has returned: a task made
    // with the successor constructor below runs next on this thread, and
    // this task is deleted; null ends the thread. Not called when the
    // thread ends through finish().
    virtual Task* successor() { return nullptr; }
    // Thread reuse: when this names a kind, a task whose run() returns
    // without a successor leaves its thread parked for kParkMs (named
    // "idle"; at most eight wait at once). start() of a later task of the
    // same kind and stack size runs it on such a thread instead of making
    // one (not for a joinable start). The task finds the thread as the last
    // one left it (file-system context, thread-local data) except for
    // OpenSSL's error queue: a class with a kind resets what must not carry
    // over from one of its tasks to the next. Null (the default): the
    // thread ends with its task.
    virtual const char* parkKind() const { return nullptr; }
    static constexpr int kParkMs = 5000;
    // Ends the calling thread; the thread's end deletes its task.
    virtual void finish();
    // Handles one message; returns the flags it did not consume.
    virtual unsigned msgHdlr(PipeMsg* msg);
    // Writes a message into this task's pipe: 0 when all 16 bytes went, else -1.
    virtual int post(PipeMsg* msg);

    // False when the constructor could not make the pipe or the epoll set
    // (descriptors exhausted); such a task never starts.
    bool usable() const { return pipeRd_ >= 0 && epollFd_ >= 0; }
    // True when the task holds a slot of the table (it runs also without).
    bool inTable() const;
    // Starts the thread (stack: the larger of stackSize and the default).
    // Returns the new id, or -1 (also for a task that is not usable()).
    int start(int stackSize, bool joinable = false);
    // Reads one message and returns msgHdlr's result; never returns for PM_FIN.
    unsigned receive();
    // Waits on the own pipe and fd (> 0) for ticks (negative = forever,
    // 0 = poll once): 0 error, 1 time out, 2 urgent message, 3 fd readable.
    int wait(int64_t ticks, int fd = -1);
    // One epoll wait over the task's set, dispatching to the records.
    int pollEvents(int milliseconds);
    // Drops rec's events from the batch being dispatched: a callback that
    // frees a record of this task calls it before the free.
    void forgetEvents(const EpollRecord* rec);
    // Handles one message when the pipe holds one: 1 if it did, else 0.
    // Without a post since the last message read it asks nothing of the
    // kernel (a message written to the pipe other than by post() is found
    // by the next wait).
    int pollMessage();
    int epollAdd(EpollRecord* rec, unsigned events);
    int epollDel(int fd);
    int epollMod(EpollRecord* rec, unsigned events);
    // Stops watching rec for ms milliseconds; pollEvents watches it again
    // for events once the time is up (its wait is cut short for that).
    // False when no pause slot is free. Only the task's own thread.
    bool epollPause(EpollRecord* rec, unsigned events, int ms);
    // Forgets a pause of rec (its record goes away or is watched again).
    void epollUnpause(const EpollRecord* rec);

    int id() const { return id_; }
    const char* name() const { return name_; }
    int stackSize() const { return stackSize_; }
    int64_t startTicks() const { return startTicks_; }
    int threadId() const { return tid_; }
    int processId() const { return pid_; }
    int parentProcessId() const { return ppid_; }
    pthread_t thread() const { return thread_; }
    // Read end of the message pipe; only the task's own thread waits on it.
    int pipeFd() const { return pipeRd_; }
    // The task's epoll set.
    int epollFd() const { return epollFd_; }

    // A listening TCP socket of owner on the interface (vlanIndex < 1) or
    // on the IP-VLAN row vlanIndex; null when it cannot be made. backlog:
    // the connections the kernel keeps waiting for an accept.
    static constexpr int kListenBacklog = 8;
    static TcpConnection* listenTcp(Task* owner, int port, IFace* iface, int vlanIndex,
                                    int backlog = kListenBacklog);

    // Table operations; all scan Task::tasks under Task::tasks_mutex.
    static int postByName(const char* name, PipeMsg* msg);
    static int postById(int id, PipeMsg* msg);
    static int postAll(PipeMsg* msg);
    static int killAll(const char* name, int sig);
    static void shiftStartTicks(int64_t delta);
    static Task* current();
    static int currentId();
    static const char* currentName();
    static bool lockTable();
    static void unlockTable();
    static void lockProbe();

    static Task* tasks[kSlots];
    static pthread_mutex_t tasks_mutex;
    static std::atomic<int> tasksAlive;
    static std::atomic<int> tasksOverR;
    static int lastId;
    static pthread_key_t contextKey;
    static int global_return;  // the process's exit code, an ExitCode

protected:
    // A successor (for successor(), on predecessor's thread): it takes over
    // predecessor's thread, message pipe (messages not yet read included),
    // epoll set and table slot, and gets an id of its own. Only the pipe's
    // record may remain in the epoll set; pauses are not carried over.
    // predecessor is left without them and only to be deleted. Without a
    // slot to take, the successor takes a free one, if any (inTable()).
    Task(const char* name, Task& predecessor);

    static int pipeEvent(EpollRecord* rec, unsigned events);
    static void* threadMain(void* arg);
    static void nameThread(int slot, const char* name);
    // Posts from the table operations: waits a bounded time for room in the
    // receiver's pipe, then gives up with -1 and a warning.
    static int postBounded(Task* t, PipeMsg* msg);
    static void initContextKey();

    int stackSize_ = 0;
    int64_t startTicks_ = 0;
    int tid_ = 0;
    int pid_ = 0;
    int ppid_ = 0;
    int pipeRd_ = -1;
    int pipeWr_ = -1;
    // Posts not yet read from the pipe (moves with it to a successor): a
    // hint for pollMessage, counted before the write and after the read.
    std::atomic<int> posted_{0};
    int id_ = 0;
    pthread_t thread_{};
    const char* name_;
    int epollFd_ = -1;
    EpollRecord* batch_[4] = {};
    struct Paused {
        EpollRecord* rec;
        unsigned events;
        int64_t untilMs;
    };
    Paused paused_[4] = {};
    int batchN_ = 0;
    pthread_mutex_t pipeMutex_;
    EpollRecord pipeRec_{};
    int slot_ = kSlots;         // the table slot taken at construction; kSlots = none
    bool handedOver_ = false;   // thread, pipe and epoll set went to a successor
    bool joinable_ = false;     // started joinable: the thread ends with its last task
    bool parking_ = false;      // deleted by its thread, which then waits for the next task
    bool pipeRecStale_ = false; // the epoll set still points to the predecessor's pipe record
};
