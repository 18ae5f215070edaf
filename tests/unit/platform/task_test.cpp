#include "applog.h"
#include "task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// A task whose body and message handler the test supplies. What it saw is
// kept in a record that outlives the task (the task deletes itself).
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<unsigned> handled;  // flags passed to msgHdlr
    std::vector<int> results;       // values reported by the body
    bool started = false;
    pid_t tid = 0;                  // the task's thread
    std::string comm;               // its name, as the task saw it
    pthread_t self{};               // the thread, as the task saw it

    void result(int r)
    {
        std::lock_guard<std::mutex> l(m);
        results.push_back(r);
        cv.notify_all();
    }
    template <class P> bool waitFor(P pred, int ms = 5000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
};

class FnTask : public Task {
public:
    using Body = std::function<void(FnTask*)>;
    FnTask(const char* name, Seen* seen, Body body, unsigned consume = 0)
        : Task(name), seen_(seen), body_(std::move(body)), consume_(consume)
    {
    }
    void run() override
    {
        {
            std::lock_guard<std::mutex> l(seen_->m);
            seen_->started = true;
            seen_->tid = pid_t(syscall(SYS_gettid));
            seen_->cv.notify_all();
        }
        body_(this);
    }
    unsigned msgHdlr(PipeMsg* msg) override
    {
        std::lock_guard<std::mutex> l(seen_->m);
        seen_->handled.push_back(msg->flags);
        seen_->cv.notify_all();
        return msg->flags & ~consume_;
    }
    Seen* seen_;

private:
    Body body_;
    unsigned consume_;
};

// Body: wait for ever, reporting each wait result.
void waitForever(FnTask* t)
{
    for (;;)
        t->seen_->result(t->wait(-1));
}

bool waitAlive(int n, int ms = 5000)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Task::tasksAlive.load() != n) {
        if (Clock::now() > end)
            return false;
        usleep(1000);
    }
    return true;
}

// The name of one thread, read by its id: a listing of /proc/self/task can
// skip entries while other threads end (the previous test's, for one).
std::string threadName(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string n;
    std::getline(f, n);
    return n;
}

// Every test ends all its tasks. What the tasks report into lives in the
// fixture, so it outlives them.
class TaskTest : public ::testing::Test {
protected:
    Seen& newSeen()
    {
        seens_.emplace_back(new Seen);
        return *seens_.back();
    }
    void TearDown() override
    {
        Task::postAll(&pmFIN);
        EXPECT_TRUE(waitAlive(0)) << Task::tasksAlive.load() << " tasks still alive";
    }

private:
    std::vector<std::unique_ptr<Seen>> seens_;
};

using TaskTable = TaskTest;
using TaskMessages = TaskTest;
using TaskWait = TaskTest;

TEST_F(TaskTable, MainThreadIsNoTask)
{
    EXPECT_EQ(Task::current(), nullptr);
    EXPECT_EQ(Task::currentId(), -1);
    EXPECT_STREQ(Task::currentName(), "NoTask");
}

TEST_F(TaskTable, SixtyFifthTaskIsNotAccounted)
{
    Seen& seen = newSeen();
    std::vector<FnTask*> all;
    for (int i = 0; i < Task::kSlots; ++i) {
        all.push_back(new FnTask("filler", &seen, waitForever));
        ASSERT_GT(all.back()->start(0), 0);
    }
    testing::internal::CaptureStdout();
    Seen& extraSeen = newSeen();
    FnTask* extra = new FnTask("extra", &extraSeen, waitForever);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("*** WARNING: Task \"extra\"not accounted (1), to many 65 tasks  !! ***"),
              std::string::npos)
        << out;
    EXPECT_EQ(Task::tasksOverR.load(), 1);
    ASSERT_GT(extra->start(0), 0);
    ASSERT_TRUE(extraSeen.waitFor([&] { return extraSeen.started; }));
    EXPECT_EQ(threadName(extraSeen.tid), "64:extra");
    EXPECT_EQ(Task::postByName("extra", &pmDoHUp), 0);
    EXPECT_EQ(Task::postByName("filler", &pmDoHUp), Task::kSlots);
    extra->post(&pmFIN);
    ASSERT_TRUE(waitAlive(Task::kSlots));
}

TEST_F(TaskTable, ThreadNameCarriesSlotAndCutsLongNames)
{
    Seen& seen = newSeen();
    const char* longName = "AVeryLongTaskNameIndeed";
    FnTask* t = new FnTask(longName, &seen, waitForever);
    ASSERT_GT(t->start(0x8000), 0);
    ASSERT_TRUE(seen.waitFor([&] { return seen.started; }));
    EXPECT_EQ(threadName(seen.tid), "0:AVeryLongTask");
    EXPECT_STREQ(t->name(), longName);
}

TEST_F(TaskTable, SelfDeletionFreesSlotAndCount)
{
    Seen& seen = newSeen();
    FnTask* t = new FnTask("short", &seen, [](FnTask* self) { self->seen_->result(Task::currentId()); });
    EXPECT_EQ(Task::tasksAlive.load(), 1);
    EXPECT_EQ(Task::tasks[0], t);
    int id = t->start(0x8000);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(seen.waitFor([&] { return !seen.results.empty(); }));
    EXPECT_EQ(seen.results[0], id);
    ASSERT_TRUE(waitAlive(0));
    EXPECT_EQ(Task::tasks[0], nullptr);
    EXPECT_EQ(Task::postById(id, &pmDoHUp), -1);
}

TEST_F(TaskTable, StackIsAtLeastTheDefault)
{
    Seen& seen = newSeen();
    FnTask* t = new FnTask("stack", &seen, waitForever);
    ASSERT_GT(t->start(0x8000), 0);
    pthread_attr_t a;
    size_t dflt = 0;
    pthread_attr_init(&a);
    pthread_attr_getstacksize(&a, &dflt);
    pthread_attr_destroy(&a);
    EXPECT_EQ(size_t(t->stackSize()), std::max<size_t>(0x8000, dflt));
}

TEST_F(TaskTable, FailedStartLeavesTheTable)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit breaks the sanitizer runtime";
#endif
    // In a child: limit the address space so that a large stack cannot be
    // mapped.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit rl = {size_t(1) << 30, size_t(1) << 30};
        std::ifstream st("/proc/self/statm");
        size_t pages = 0;
        st >> pages;
        rl.rlim_cur = rl.rlim_max = pages * 4096 + (64 << 20);
        setrlimit(RLIMIT_AS, &rl);
        Seen& seen = newSeen();
        FnTask* t = new FnTask("toobig", &seen, waitForever);
        int id = t->start(0x40000000);
        bool inTable = false;
        for (Task* s : Task::tasks)
            inTable |= s == t;
        int code = (id == -1 && t->id() == -1 && !inTable) ? 0 : 1;
        delete t;
        if (Task::tasksAlive.load() != 0)
            code = 2;
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TaskTable, NoDescriptorsLeftMakesATaskThatNeverStarts)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes need spare descriptors of their own";
#endif
    // Every descriptor taken: neither the pipe nor the epoll set can be
    // made. The task refuses to start, its delete frees what it had, and
    // the process goes on (a client at the limit must not end it).
    std::vector<int> hogs;
    // 2 free: the pipe is made, the epoll set not; 1 and 0: no pipe.
    for (int room : {2, 1, 0}) {
        for (int fd; (fd = dup(0)) >= 0;)
            hogs.push_back(fd);
        for (int i = 0; i < room; ++i) {
            close(hogs.back());
            hogs.pop_back();
        }
        Seen& seen = newSeen();
        FnTask* t = new FnTask("starved", &seen, waitForever);
        const bool usable = t->usable();
        const int id = t->start(0);
        delete t;
        EXPECT_FALSE(usable) << room;
        EXPECT_EQ(id, -1) << room;
    }
    for (int fd : hogs)
        close(fd);
    Seen& seen = newSeen();
    FnTask* t = new FnTask("fed", &seen, waitForever);
    EXPECT_TRUE(t->usable());
    delete t;
}

TEST_F(TaskMessages, FinWithHupEndsWithoutHandler)
{
    Seen& seen = newSeen();
    FnTask* t = new FnTask("fin", &seen, waitForever);
    int id = t->start(0);
    ASSERT_GT(id, 0);
    PipeMsg m = {0, PM_FIN | PM_HUP, 0, 0};
    EXPECT_EQ(Task::postById(id, &m), 0);
    ASSERT_TRUE(waitAlive(0));
    EXPECT_TRUE(seen.handled.empty());
    EXPECT_TRUE(seen.results.empty());
}

TEST_F(TaskMessages, PostStampsReceiverId)
{
    Seen& seen = newSeen();
    struct Rec : FnTask {
        using FnTask::FnTask;
        unsigned msgHdlr(PipeMsg* m) override
        {
            seen_->result(m->to);
            seen_->result(m->data1);
            return FnTask::msgHdlr(m);
        }
    };
    Rec* t = new Rec("stamp", &seen, waitForever);
    int id = t->start(0);
    PipeMsg m = {999, PM_ADDRCHG, 77, 0};
    EXPECT_EQ(Task::postByName("stamp", &m), 1);
    ASSERT_TRUE(seen.waitFor([&] { return seen.results.size() >= 2; }));
    EXPECT_EQ(seen.results[0], id);
    EXPECT_EQ(seen.results[1], 77);
    // The stamp is on what reached the receiver: the shared messages are
    // posted from many threads at once and must stay as they are.
    EXPECT_EQ(m.to, 999);
}

TEST_F(TaskMessages, PostAllReachesTheSender)
{
    Seen &a = newSeen(), &b = newSeen();
    FnTask* sender = new FnTask("sender", &a, [](FnTask* self) {
        self->seen_->result(Task::postAll(&pmPortsOn));
        waitForever(self);
    });
    new FnTask("other", &b, waitForever);
    Task::tasks[1]->start(0);
    sender->start(0);
    ASSERT_TRUE(a.waitFor([&] { return a.handled.size() == 1; }));
    ASSERT_TRUE(b.waitFor([&] { return b.handled.size() == 1; }));
    EXPECT_EQ(a.results[0], 0);
    EXPECT_EQ(a.handled[0], unsigned(PM_PORTSON));
    EXPECT_EQ(b.handled[0], unsigned(PM_PORTSON));
}

std::atomic<long> g_signalled[8];
std::atomic<int> g_nSignalled{0};
void onUsr1(int)
{
    int saved = errno;
    int i = g_nSignalled++;
    if (i < 8)
        g_signalled[i] = syscall(SYS_gettid);
    errno = saved;
}
bool signalled(long tid)
{
    for (int i = 0; i < std::min(8, g_nSignalled.load()); ++i)
        if (g_signalled[i] == tid)
            return true;
    return false;
}

TEST_F(TaskMessages, KillAllSkipsTheCaller)
{
    struct sigaction sa = {};
    sa.sa_handler = onUsr1;
    sigaction(SIGUSR1, &sa, nullptr);
    Seen &a = newSeen(), &b = newSeen(), &c = newSeen();
    FnTask* caller = new FnTask("caller", &a, [](FnTask* self) {
        self->wait(-1);  // until told to go
        self->seen_->result(Task::killAll(nullptr, SIGUSR1));
        waitForever(self);
    });
    FnTask* t2 = new FnTask("w", &b, waitForever);
    FnTask* t3 = new FnTask("w", &c, waitForever);
    caller->start(0);
    t2->start(0);
    t3->start(0);
    for (Seen* s : {&a, &b, &c})
        ASSERT_TRUE(s->waitFor([&] { return s->started; }));
    usleep(20000);
    Task::postById(caller->id(), &pmDoHUp);
    ASSERT_TRUE(a.waitFor([&] { return !a.results.empty(); }));
    EXPECT_EQ(a.results[0], 2);  // two threads signalled
    // The interrupted waits report an error (0) in the signalled tasks.
    ASSERT_TRUE(b.waitFor([&] { return !b.results.empty(); }));
    ASSERT_TRUE(c.waitFor([&] { return !c.results.empty(); }));
    EXPECT_EQ(b.results[0], 0);
    EXPECT_EQ(g_nSignalled.load(), 2);
    EXPECT_FALSE(signalled(caller->threadId()));
    EXPECT_TRUE(signalled(t2->threadId()));
    EXPECT_TRUE(signalled(t3->threadId()));
    EXPECT_EQ(Task::killAll("nobody", SIGUSR1), 0);
}

// What one wait returns, by the situation it meets.
struct WaitCase {
    const char* name;
    int64_t ticks;
    unsigned msgFlags;     // 0 = no message
    unsigned consumed;     // flags the handler clears
    bool fdReadable;
    int expect;
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class TaskWaitCases : public TaskTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(TaskWaitCases, Result)
{
    const WaitCase& c = GetParam();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (c.fdReadable) {
        ASSERT_EQ(write(fds[1], "x", 1), 1);
    }
    Seen& seen = newSeen();
    int fd = fds[0];
    int64_t ticks = c.ticks;
    FnTask* t = new FnTask(
        "waiter", &seen,
        [fd, ticks](FnTask* self) {
            self->wait(-1);  // the go signal
            self->seen_->result(self->wait(ticks, fd));
            waitForever(self);
        },
        c.consumed);
    PipeMsg go = {0, PM_NOTIFY, 0, 0};
    t->post(&go);
    if (c.msgFlags) {
        // The message sits in the pipe before the wait under test begins.
        PipeMsg m = {0, c.msgFlags, 0, 0};
        t->post(&m);
    }
    t->start(0);
    ASSERT_TRUE(seen.waitFor([&] { return !seen.results.empty(); }));
    EXPECT_EQ(seen.results[0], c.expect);
    close(fds[0]);
    close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskWaitCases,
    ::testing::Values(WaitCase{"ZeroTicksNothingPending", 0, 0, 0, false, 1},
                      WaitCase{"ZeroTicksFdReadable", 0, 0, 0, true, 3},
                      WaitCase{"ForeverUrgentHup", -1, PM_HUP, 0, false, 2},
                      WaitCase{"ForeverUrgentNotify", -1, PM_NOTIFY, 0, false, 2},
                      WaitCase{"ForeverUrgentBootp", -1, PM_BOOTP, 0, false, 2},
                      WaitCase{"HupClearedByHandler", 5, PM_HUP, PM_HUP, false, 1},
                      WaitCase{"NonUrgentThenTimeout", 5, PM_ADDRCHG, 0, false, 1},
                      WaitCase{"ForeverFdReadable", -1, 0, 0, true, 3},
                      WaitCase{"NonUrgentThenFd", -1, PM_PORTSON, 0, true, 3}),
    [](const ::testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.name); });

TEST_F(TaskWait, TimeIsCarriedOverHandledMessages)
{
    Seen& seen = newSeen();
    FnTask* t = new FnTask("carry", &seen, [](FnTask* self) {
        self->wait(-1);
        auto t0 = Clock::now();
        int r = self->wait(250);
        self->seen_->result(r);
        self->seen_->result(int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
        waitForever(self);
    });
    t->start(0);
    t->post(&pmDoHUp);
    ASSERT_TRUE(seen.waitFor([&] { return seen.handled.size() == 1; }));
    PipeMsg addr = {0, PM_ADDRCHG, 0, 0};
    for (int i = 0; i < 3; ++i) {
        usleep(500000);
        Task::postAll(&addr);
    }
    ASSERT_TRUE(seen.waitFor([&] { return seen.results.size() >= 2; }));
    EXPECT_EQ(seen.results[0], 1);
    EXPECT_GE(seen.results[1], 2450);
    EXPECT_LT(seen.results[1], 3200);
    EXPECT_EQ(seen.handled.size(), 4u);
}

TEST_F(TaskWait, ForeignTaskWaitsOnItsOwnPipe)
{
    Seen &a = newSeen(), &b = newSeen();
    FnTask* other = new FnTask("other", &b, waitForever);
    other->start(0);
    FnTask* me = new FnTask("me", &a, [other](FnTask* self) {
        self->wait(-1);
        // Called on another task's object: still our own pipe.
        self->seen_->result(other->wait(-1));
        waitForever(self);
    });
    me->start(0);
    me->post(&pmPortsOn);  // not urgent: the first wait goes on
    me->post(&pmDoHUp);
    ASSERT_TRUE(a.waitFor([&] { return a.handled.size() == 2; }));
    me->post(&pmDoHUp);
    ASSERT_TRUE(a.waitFor([&] { return !a.results.empty(); }));
    EXPECT_EQ(a.results[0], 2);
    EXPECT_TRUE(b.handled.empty());
}

TEST_F(TaskWait, NonTaskThreadNeverReadsATaskPipe)
{
    Seen& seen = newSeen();
    FnTask* t = new FnTask("victim", &seen, [](FnTask* self) {
        self->wait(-1);  // until told
        self->seen_->result(self->wait(0));
        waitForever(self);
    });
    t->post(&pmDoHUp);  // queued before start: the task must get it
    PipeMsg fin = pmFIN;
    t->post(&fin);      // and it must not end the main thread here
    auto t0 = Clock::now();
    EXPECT_EQ(t->wait(3), 1);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(25));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(t->wait(-1, fds[0]), 3);
    close(fds[0]);
    close(fds[1]);
    t->start(0);
    // The task reads the queued HUP, then the FIN ends it.
    ASSERT_TRUE(waitAlive(0));
    EXPECT_EQ(seen.handled.size(), 1u);
}

// Out of descriptors, a task cannot get its pipe (0 or 1 left) or its
// epoll set (2 left): its start fails and the process goes on.
TEST_F(TaskTable, NoDescriptorsFailTheStartNotTheProcess)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    for (int spare : {0, 1, 2}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int lowest = 0;
            while (fcntl(lowest, F_GETFD) != -1)
                ++lowest;
            rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = rlim_t(lowest + spare);
            setrlimit(RLIMIT_NOFILE, &rl);
            Seen& seen = newSeen();
            FnTask* t = new FnTask("nofds", &seen, waitForever);
            int id = t->start(0);
            bool inTable = false;
            for (Task* s : Task::tasks)
                inTable |= s == t;
            int code = (id == -1 && !inTable) ? 0 : 1;
            delete t;
            if (Task::tasksAlive.load() != 0)
                code = 2;
            _exit(code);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "spare " << spare;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "spare " << spare;
    }
}

std::string g_consoleLines;
void captureConsole(bool, const char* text)
{
    g_consoleLines += text;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Tasks that find no descriptors left, one after the other (a start-up
// under a low limit): the first one's line names it, the others of the
// episode are only counted, and the next task made whole says how many.
TEST_F(TaskTable, NoDescriptorsLoggedOncePerEpisode)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    for (int spare : {0, 2}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setLogSinks(captureConsole, nullptr);
            int lowest = 0;
            while (fcntl(lowest, F_GETFD) != -1)
                ++lowest;
            rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            const rlim_t was = rl.rlim_cur;
            rl.rlim_cur = rlim_t(lowest + spare);
            setrlimit(RLIMIT_NOFILE, &rl);
            const char* names[] = {"first", "second", "third"};
            for (const char* name : names)
                delete new FnTask(name, &newSeen(), waitForever);
            rl.rlim_cur = was;
            setrlimit(RLIMIT_NOFILE, &rl);
            delete new FnTask("whole", &newSeen(), waitForever);
            const std::string& out = g_consoleLines;
            const std::string what =
                spare == 0 ? " could not create message pipe:" : " epoll error:";
            const std::string who = spare == 0 ? "task.cpp(first) alive:" : "Task(first) alive:";
            int code = 0;
            if (occurrences(out, what) != 1 || out.find(who) == std::string::npos)
                code = 1;
            else if (out.find("task.cpp(whole) alive:") == std::string::npos ||
                     out.find(" descriptors available again; 3 task(s) could not be made") ==
                         std::string::npos)
                code = 2;
            if (code != 0)
                std::fprintf(stderr, "%s", out.c_str());
            _exit(code);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "spare " << spare;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "spare " << spare;
    }
}

// A task that names a park kind; its body notes its id and thread name and
// returns.
class KindTask : public FnTask {
public:
    KindTask(const char* name, Seen* seen, const char* kind)
        : FnTask(name, seen,
                 [](FnTask* self) {
                     self->seen_->comm = threadName(pid_t(syscall(SYS_gettid)));
                     self->seen_->self = pthread_self();
                     self->seen_->result(Task::currentId());
                 }),
          kind_(kind)
    {
    }
    const char* parkKind() const override { return kind_; }

private:
    const char* kind_;
};

bool waitThreadName(pid_t tid, const char* name, int ms = 5000)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (threadName(tid) != name) {
        if (Clock::now() > end)
            return false;
        usleep(1000);
    }
    return true;
}

TEST_F(TaskTable, AnEndedTasksThreadRunsTheNextTaskOfItsKindAndStack)
{
    struct Case {
        const char* what;
        const char* kind;  // of the second task; the first's is "web"
        int stack;         // the second's; the first's is 0x10000 (the default)
        bool joinable;
        bool same;         // the second runs on the first's thread
    };
    // A start gets at least the default stack: a larger one is above it.
    pthread_attr_t attr;
    size_t dflt = 0;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    pthread_attr_getstacksize(&attr, &dflt);
    pthread_attr_destroy(&attr);
    ASSERT_GE(dflt, size_t(0x10000));
    const int larger = int(dflt) + 0x10000;
    const Case cases[] = {
        {"same kind and stack", "web", 0x10000, false, true},
        {"another kind", "usb", 0x10000, false, false},
        {"no kind", nullptr, 0x10000, false, false},
        {"a larger stack", "web", larger, false, false},
        {"a joinable start", "web", 0x10000, true, false},
    };
    // One thread of kind "web" with this stack waits between the cases:
    // each case's first task runs on it or makes it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Seen& first = newSeen();
        KindTask* a = new KindTask("conn", &first, "web");
        const int idA = a->start(0x10000);
        ASSERT_GT(idA, 0);
        ASSERT_TRUE(first.waitFor([&] { return !first.results.empty(); }));
        ASSERT_TRUE(waitAlive(0));
        ASSERT_TRUE(waitThreadName(first.tid, "idle")) << threadName(first.tid);

        Seen& second = newSeen();
        KindTask* b = new KindTask("next", &second, c.kind);
        const int idB = b->start(c.stack, c.joinable);
        ASSERT_GT(idB, 0);
        ASSERT_TRUE(second.waitFor([&] { return !second.results.empty(); }));
        if (c.joinable) {
            // Its creator joins it: the thread ends rather than wait.
            EXPECT_FALSE(waitThreadName(second.tid, "idle", 300));
            EXPECT_EQ(pthread_join(second.self, nullptr), 0);
        }
        EXPECT_NE(idB, idA);
        EXPECT_EQ(second.results[0], idB);  // current() is the new task
        EXPECT_EQ(second.comm, "0:next");
        EXPECT_EQ(second.tid == first.tid, c.same);
        ASSERT_TRUE(waitAlive(0));
    }
}

TEST_F(TaskTable, AParkedThreadEndsWhenNoTaskCame)
{
    Seen& seen = newSeen();
    KindTask* t = new KindTask("alone", &seen, "nobody-else");
    ASSERT_GT(t->start(0x8000), 0);
    ASSERT_TRUE(seen.waitFor([&] { return !seen.results.empty(); }));
    ASSERT_TRUE(waitThreadName(seen.tid, "idle"));
    EXPECT_TRUE(waitThreadName(seen.tid, "", Task::kParkMs + 3000)) << threadName(seen.tid);
}

TEST_F(TaskWait, DescriptorAboveSelectLimit)
{
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2048) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int high = fcntl(fds[0], F_DUPFD, 1500);
    ASSERT_GE(high, 1500);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    Seen& seen = newSeen();
    FnTask* t = new FnTask("highfd", &seen, [high](FnTask* self) {
        self->seen_->result(self->wait(100, high));
        waitForever(self);
    });
    t->start(0);
    ASSERT_TRUE(seen.waitFor([&] { return !seen.results.empty(); }));
    EXPECT_EQ(seen.results[0], 3);
    close(high);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(TaskMessages, PostToStuckTaskIsBounded)
{
    Seen& seen = newSeen();
    std::mutex stuck;
    stuck.lock();
    FnTask* t = new FnTask("stuck", &seen, [&stuck](FnTask* self) {
        stuck.lock();  // never reads its pipe until released
        stuck.unlock();
        waitForever(self);
    });
    int id = t->start(0);
    PipeMsg m = {0, PM_ADDRCHG, 0, 0};
    int posted = 0;
    testing::internal::CaptureStdout();
    auto t0 = Clock::now();
    while (posted < 100000 && Task::postById(id, &m) == 0)
        ++posted;
    auto took = Clock::now() - t0;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(posted, 100000);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_NE(out.find("dropped"), std::string::npos);
    // The table lock is free again for everyone else.
    std::thread other([] {
        EXPECT_TRUE(Task::lockTable());
        Task::unlockTable();
    });
    other.join();
    stuck.unlock();
    ASSERT_TRUE(seen.waitFor([&] { return seen.handled.size() == size_t(posted); }, 10000));
}

// Event dispatch over the task's epoll set.
struct Rec {
    EpollRecord head;
    int calls = 0;
    int answer = 0;
};
int recCallback(EpollRecord* r, unsigned)
{
    Rec* rec = reinterpret_cast<Rec*>(r);
    ++rec->calls;
    return rec->answer;
}

TEST_F(TaskMessages, NegativeCallbackRemovesAndEndsBatch)
{
    Seen& seen = newSeen();
    int p1[2], p2[2];
    ASSERT_EQ(pipe(p1), 0);
    ASSERT_EQ(pipe(p2), 0);
    ASSERT_EQ(write(p1[1], "x", 1), 1);
    ASSERT_EQ(write(p2[1], "x", 1), 1);
    Rec r1, r2;
    r1.head = {&r1, recCallback, p1[0]};
    r2.head = {&r2, recCallback, p2[0]};
    r1.answer = r2.answer = -1;
    FnTask* t = new FnTask("epoll", &seen, [&](FnTask* self) {
        self->epollAdd(&r1.head, 1 /*EPOLLIN*/);
        self->epollAdd(&r2.head, 1);
        self->seen_->result(self->pollEvents(100));
        self->seen_->result(self->pollEvents(100));
        self->seen_->result(self->pollEvents(0));
        waitForever(self);
    });
    t->start(0);
    ASSERT_TRUE(seen.waitFor([&] { return seen.results.size() >= 3; }));
    EXPECT_EQ(seen.results[0], 0);  // the removal's result
    EXPECT_EQ(seen.results[1], 0);
    EXPECT_EQ(seen.results[2], 0);  // both removed: nothing left
    EXPECT_EQ(r1.calls, 1);
    EXPECT_EQ(r2.calls, 1);
    for (int fd : {p1[0], p1[1], p2[0], p2[1]})
        close(fd);
}

// Two ready records whose callbacks each free the other (as a release frees
// a device's reaper record): the freed one is never called in that batch.
Rec* g_other[2];
int g_staleCalls = 0;
int staleCallback(EpollRecord*, unsigned)
{
    ++g_staleCalls;
    return 0;
}
int freeOtherCallback(EpollRecord* r, unsigned)
{
    Rec* rec = reinterpret_cast<Rec*>(r);
    ++rec->calls;
    Rec* other = g_other[0] == rec ? g_other[1] : g_other[0];
    Task::current()->forgetEvents(&other->head);
    other->head.callback = staleCallback;  // what freed memory may hold
    return 0;
}

TEST_F(TaskMessages, RecordFreedByAnEarlierCallbackIsSkipped)
{
    Seen& seen = newSeen();
    int p1[2], p2[2];
    ASSERT_EQ(pipe(p1), 0);
    ASSERT_EQ(pipe(p2), 0);
    ASSERT_EQ(write(p1[1], "x", 1), 1);
    ASSERT_EQ(write(p2[1], "x", 1), 1);
    Rec r1, r2;
    r1.head = {&r1, freeOtherCallback, p1[0]};
    r2.head = {&r2, freeOtherCallback, p2[0]};
    g_other[0] = &r1;
    g_other[1] = &r2;
    g_staleCalls = 0;
    FnTask* t = new FnTask("freed", &seen, [&](FnTask* self) {
        self->epollAdd(&r1.head, 1 /*EPOLLIN*/);
        self->epollAdd(&r2.head, 1);
        self->seen_->result(self->pollEvents(100));
        waitForever(self);
    });
    t->start(0);
    ASSERT_TRUE(seen.waitFor([&] { return seen.results.size() >= 1; }));
    EXPECT_EQ(seen.results[0], 2);
    EXPECT_EQ(r1.calls + r2.calls, 1);
    EXPECT_EQ(g_staleCalls, 0);
    for (int fd : {p1[0], p1[1], p2[0], p2[1]})
        close(fd);
}

TEST_F(TaskMessages, PollMessageHandlesOnlyPendingOnes)
{
    Seen& seen = newSeen();
    FnTask* t = new FnTask("pollmsg", &seen, [](FnTask* self) {
        self->wait(-1);
        self->seen_->result(self->pollMessage());
        self->seen_->result(self->pollMessage());
        waitForever(self);
    });
    t->post(&pmDoHUp);
    t->post(&pmPortsOn);
    t->start(0);
    ASSERT_TRUE(seen.waitFor([&] { return seen.results.size() >= 2; }));
    EXPECT_EQ(seen.results[0], 1);
    EXPECT_EQ(seen.results[1], 0);
}
// A callback that waits on a socket handles the task's messages meanwhile:
// the pipe's event later in the same batch then finds the pipe empty and
// must not block on it.
Task* g_consumer = nullptr;
int consumeMessage(EpollRecord*, unsigned)
{
    g_consumer->pollMessage();
    return 0;
}

TEST_F(TaskMessages, PipeEventAfterAConsumingCallbackDoesNotBlock)
{
    Seen& seen = newSeen();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EpollRecord rec{&rec, consumeMessage, p[0]};
    FnTask* t = new FnTask("batch", &seen, [&](FnTask* self) {
        g_consumer = self;
        self->epollAdd(&rec, 1 /*EPOLLIN*/);  // ready first
        PipeMsg m = pmPortsOn;
        self->post(&m);                       // then the pipe
        int r = self->pollEvents(1000);
        self->epollDel(p[0]);  // before the test body closes the pipe
        self->seen_->result(r);
        waitForever(self);
    });
    t->start(0);
    ASSERT_TRUE(seen.waitFor([&] { return !seen.results.empty(); }, 3000)) << "pollEvents blocked";
    EXPECT_EQ(seen.results[0], 2);
    EXPECT_EQ(seen.handled.size(), 1u);
    close(p[0]);
    close(p[1]);
}
}  // namespace
