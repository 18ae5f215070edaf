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
        check(paramExists("ip_addr"), "parameter table kept");
        check(pthread_mutex_trylock(&Task::tasks_mutex) == 0, "table lock usable");
        pthread_mutex_unlock(&Task::tasks_mutex);
        check(Task::global_return == 2, "exit code kept");

        go = true;
        check(boardtest::waitUntil([] { return Task::tasksAlive.load() == 0; }, 2000), "straggler ended");
        check(releaseSharedState(paramTable()), "freed once every task ended");
        check(std::getenv("TZ") == nullptr, "environment cleared");
        check(!paramExists("ip_addr"), "parameter table cleared");
        return check.failed;
    }));
}

}  // namespace
