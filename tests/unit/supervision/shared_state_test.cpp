// The end frees the table lock, the parameter table and the environment
// only once every task has ended: a task that ignored its stop message and
// outlived the stop limit keeps all three. Each scenario runs in a forked
// child, since it clears the process's environment and destroys the lock.
#include "../platform/board_fixture.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "supervision_duties.h"
#include "task.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace {

// Reads no message, so the stop message does not end it.
class Straggler : public Task {
public:
    explicit Straggler(std::atomic<bool>* go) : Task("Straggler"), go_(go) {}
    void run() override
    {
        while (!go_->load())
            usleep(1000);
    }

private:
    std::atomic<bool>* go_;
};

class OrderlyEndSharedState : public ::testing::Test {
protected:
    void SetUp() override { root_ = boardtest::makeRoot("287"); }
    void TearDown() override { boardtest::removeRoot(root_); }
    std::string root_;
};

TEST_F(OrderlyEndSharedState, StragglerKeepsLockTableAndEnvironmentUntilItEnds)
{
    EXPECT_CHILD_PASSES(boardtest::inChild([] {
        boardtest::Checks check;
        boardtest::startBoard();
        setenv("TZ", "CET-1CEST", 1);
        std::atomic<bool> go{false};
        auto* task = new Straggler(&go);
        check(task->start(0) >= 0, "straggler started");
        Task::global_return = 2;
        Task::postAll(&pmFIN);
        usleep(50000);
        check(Task::tasksAlive.load() == 1, "the straggler outlived its stop message");

        check(!releaseSharedState(paramTable()), "nothing freed while a task runs");
        check(std::getenv("TZ") != nullptr, "environment kept");
        check(paramExists(pk::ip_addr), "parameter table kept");
        check(pthread_mutex_trylock(&Task::tasks_mutex) == 0, "table lock usable");
        pthread_mutex_unlock(&Task::tasks_mutex);
        check(Task::global_return == 2, "exit code kept");

        go = true;
        check(boardtest::waitUntil([] { return Task::tasksAlive.load() == 0; }, 2000), "straggler ended");
        check(releaseSharedState(paramTable()), "freed once every task ended");
        check(std::getenv("TZ") == nullptr, "environment cleared");
        check(!paramExists(pk::ip_addr), "parameter table cleared");
        return check.failed;
    }));
}

// Works inside OpenSSL without pause (as the key generation does) and
// reads no message.
class LibraryUser : public Task {
public:
    LibraryUser() : Task("LibraryUser") {}
    void run() override
    {
        unsigned char buf[64], md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        for (;;) {
            RAND_bytes(buf, sizeof buf);
            EVP_Digest(buf, sizeof buf, md, &n, EVP_sha256(), nullptr);
        }
    }
};

int g_exitMarkFd = -1;
void markExitCleanUp()
{
    ssize_t r = write(g_exitMarkFd, "x", 1);
    (void)r;
}

// The end with and without a task left running: the exit code arrives as
// given either way; the exit-time clean-ups (here one more exit handler
// after OpenSSL's) run only once every task has ended.
TEST_F(OrderlyEndSharedState, ProcessEndKeepsItsCodeAndSparesARunningTask)
{
    struct Case {
        bool taskLeft;
        bool cleanUpsRun;
    };
    const Case cases[] = {{true, false}, {false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskLeft ? "a task left running" : "every task ended");
        int marks[2];
        ASSERT_EQ(pipe(marks), 0);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            alarm(30);
            close(marks[0]);
            g_exitMarkFd = marks[1];
            boardtest::startBoard();
            // OpenSSL registers its own clean-up at its first use; this
            // handler runs before it.
            unsigned char b[4];
            RAND_bytes(b, sizeof b);
            std::atexit(markExitCleanUp);
            if (c.taskLeft) {
                auto* task = new LibraryUser;
                if (task->start(0) < 0)
                    _exit(90);
                usleep(20000);
            }
            endProcess(2);
        }
        close(marks[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        char mark = 0;
        const bool marked = read(marks[0], &mark, 1) == 1;
        close(marks[0]);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(marked, c.cleanUpsRun);
    }
}

}  // namespace
