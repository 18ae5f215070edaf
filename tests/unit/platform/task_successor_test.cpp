// A task's successor: it runs on its predecessor's thread with the same
// message pipe and epoll set, as a task of its own.
#include "task.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What one task of a chain saw, kept outside the tasks (they delete
// themselves).
struct Step {
    int id = 0;
    int tid = 0;
    // What threadId() reports; the chain test expects it to equal the kernel thread id in tid for
    // every link.
    int threadId = 0;
    int pipe = -1;
    int epoll = -1;
    // Index in Task::tasks that holds this task; stays -1 when the table lock fails or no entry
    // matches.
    int slot = -1;
    int alive = 0;
    bool current = false;
    std::string comm;
};
struct Handled {
    int by;  // id of the task whose msgHdlr ran
    int data1;
};

struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Step> steps;
    std::vector<Handled> handled;

    // Blocks on cv until pred holds under m, or returns false after ms milliseconds; each writer
    // to steps and handled notifies cv while holding m.
    template <class P> bool waitFor(P pred, int ms = 5000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
};

// One task of a chain: it records what it sees, runs its part of the
// body, and names a successor while links are left.
class ChainTask : public Task {
public:
    using Body = std::function<void(ChainTask*, int link)>;
    ChainTask(const char* name, Log* log, int links, Body body)
        : Task(name), log_(log), links_(links), body_(std::move(body))
    {
    }
    void run() override
    {
        Step s;
        s.id = id();
        s.tid = int(syscall(SYS_gettid));
        s.threadId = threadId();
        s.pipe = pipeFd();
        s.epoll = epollFd();
        s.current = Task::current() == this;
        s.alive = Task::tasksAlive.load();
        // 17 bytes because PR_GET_NAME writes up to 16 bytes including the terminating null; the
        // zero fill keeps the buffer terminated.
        char comm[17] = {};
        prctl(PR_GET_NAME, comm, 0, 0, 0);
        s.comm = comm;
        // Task::tasks is read only while the table lock is held; if lockTable fails, slot stays
        // -1.
        if (Task::lockTable()) {
            for (int i = 0; i < kSlots; ++i)
                if (Task::tasks[i] == this)
                    s.slot = i;
            Task::unlockTable();
        }
        {
            std::lock_guard<std::mutex> l(log_->m);
            log_->steps.push_back(s);
            log_->cv.notify_all();
        }
        // The body runs only after the step is logged, so a test waiting on steps sees this link
        // even when the body then blocks for ever.
        body_(this, link_);
    }
    Task* successor() override
    {
        // With links 3, links 0 and 1 name a successor and link 2 returns nullptr, so three tasks
        // run in all.
        return link_ + 1 < links_ ? new ChainTask(*this) : nullptr;
    }
    unsigned msgHdlr(PipeMsg* msg) override
    {
        std::lock_guard<std::mutex> l(log_->m);
        log_->handled.push_back({id(), msg->data1});
        log_->cv.notify_all();
        return msg->flags;
    }

private:
    // Hands the predecessor to Task, and copies the log, link count and body so the chain goes on
    // with the same behaviour, one link further.
    ChainTask(ChainTask& before)
        : Task("next", before), log_(before.log_), links_(before.links_), link_(before.link_ + 1), body_(before.body_)
    {
    }
    Log* log_;
    int links_;
    int link_ = 0;
    Body body_;
};

class TaskSuccessor : public ::testing::Test {
protected:
    void TearDown() override
    {
        // FIN to every task, then up to five seconds of polling for the live count to reach zero,
        // so a link left in waitForever does not outlive the test.
        Task::postAll(&pmFIN);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Task::tasksAlive.load() != 0 && std::chrono::steady_clock::now() < end)
            usleep(1000);
        EXPECT_EQ(Task::tasksAlive.load(), 0);
    }
    Log log;
};

void waitForever(ChainTask* t)
{
    for (;;)
        t->wait(-1);
}

TEST_F(TaskSuccessor, RunsOnTheSameThreadPipeAndSlotWithIdAndNameOfItsOwn)
{
    ChainTask* first = new ChainTask("first", &log, 3, [](ChainTask* t, int link) {
        if (link == 2)
            waitForever(t);
    });
    const int firstId = first->start(0x8000);
    ASSERT_GT(firstId, 0);
    // Three steps means links 0, 1 and 2 all ran; link 2 stays in waitForever, so slot 0 still
    // holds it below.
    ASSERT_TRUE(log.waitFor([&] { return log.steps.size() == 3; }));
    const Step& a = log.steps[0];
    EXPECT_EQ(a.comm, "0:first");
    for (size_t i = 0; i < 3; ++i) {
        const Step& s = log.steps[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(s.current);
        EXPECT_EQ(s.tid, a.tid);
        EXPECT_EQ(s.threadId, a.tid);
        EXPECT_EQ(s.pipe, a.pipe);
        EXPECT_EQ(s.epoll, a.epoll);
        EXPECT_EQ(s.slot, 0);
        EXPECT_EQ(s.alive, 1);
        if (i > 0) {
            EXPECT_EQ(s.comm, "0:next");
            EXPECT_GT(s.id, log.steps[i - 1].id);
        }
    }
    ASSERT_TRUE(Task::lockTable());
    EXPECT_STREQ(Task::tasks[0] ? Task::tasks[0]->name() : "", "next");
    Task::unlockTable();
    // Messages find the task that runs now, by id and by name, and no
    // longer the ones before it.
    EXPECT_EQ(Task::postById(firstId, &pmDoHUp), -1);
    EXPECT_EQ(Task::postByName("first", &pmDoHUp), 0);
    PipeMsg m = {0, PM_HUP, 42, 0};
    // data1 42 marks this message, so the handler log shows which task received it.
    EXPECT_EQ(Task::postById(log.steps[2].id, &m), 0);
    ASSERT_TRUE(log.waitFor([&] { return !log.handled.empty(); }));
    EXPECT_EQ(log.handled[0].by, log.steps[2].id);
    EXPECT_EQ(log.handled[0].data1, 42);
}

// A message the predecessor did not read is the successor's, whether it
// waits on its pipe or on its epoll set.
class TaskSuccessorPending : public TaskSuccessor, public ::testing::WithParamInterface<bool> {};

TEST_P(TaskSuccessorPending, MessageLeftInThePipeIsHandledByTheSuccessor)
{
    const bool byEpoll = GetParam();
    // Link 0 posts a HUP to itself and returns without reading it; link 1 then waits by pipe or by
    // epoll and must be the one to handle it.
    ChainTask* first = new ChainTask("first", &log, 2, [byEpoll](ChainTask* t, int link) {
        if (link == 0) {
            PipeMsg m = {0, PM_HUP, 7, 0};
            t->post(&m);
            return;
        }
        if (byEpoll)
            t->pollEvents(5000);
        else
            t->wait(5000);
        waitForever(t);
    });
    ASSERT_GT(first->start(0x8000), 0);
    ASSERT_TRUE(log.waitFor([&] { return log.handled.size() == 1 && log.steps.size() == 2; }));
    EXPECT_EQ(log.handled[0].by, log.steps[1].id);
    EXPECT_EQ(log.handled[0].data1, 7);
}

// Runs the pending-message test once with wait (named Pipe) and once with pollEvents (named
// Epoll).
INSTANTIATE_TEST_SUITE_P(TaskSuccessor, TaskSuccessorPending, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Epoll") : std::string("Pipe"); });

TEST_F(TaskSuccessor, FinishEndsTheThreadWithoutSuccessor)
{
    // Every link calls finish while three links would let the chain go on; a single logged step
    // shows finish stops the successors.
    ChainTask* first = new ChainTask("first", &log, 3, [](ChainTask* t, int) { t->finish(); });
    ASSERT_GT(first->start(0x8000), 0);
    ASSERT_TRUE(log.waitFor([&] { return !log.steps.empty(); }));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Task::tasksAlive.load() != 0 && std::chrono::steady_clock::now() < end)
        usleep(1000);
    EXPECT_EQ(Task::tasksAlive.load(), 0);
    EXPECT_EQ(log.steps.size(), 1u);
    EXPECT_EQ(Task::tasks[0], nullptr);
}

TEST_F(TaskSuccessor, LastOneEndingFreesSlotAndCount)
{
    // The value before the chain, so the check below shows that four links starting and ending
    // left it unchanged.
    const int over = Task::tasksOverR.load();
    ChainTask* first = new ChainTask("first", &log, 4, [](ChainTask*, int) {});
    ASSERT_GT(first->start(0x8000), 0);
    ASSERT_TRUE(log.waitFor([&] { return log.steps.size() == 4; }));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Task::tasksAlive.load() != 0 && std::chrono::steady_clock::now() < end)
        usleep(1000);
    EXPECT_EQ(Task::tasksAlive.load(), 0);
    EXPECT_EQ(Task::tasks[0], nullptr);
    EXPECT_EQ(Task::tasksOverR.load(), over);
}

}  // namespace
