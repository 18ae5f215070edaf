#include "recording_task.h"
#include <unistd.h>
#include <chrono>

std::vector<PipeMsg> SeenMessages::waitFor(size_t n, int ms)
{
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return messages.size() >= n; });
    return messages;
}

RecordingTask::RecordingTask(const char* name, SeenMessages* seen, Body body)
    : Task(name), seen_(seen), body_(std::move(body))
{
}

void RecordingTask::run()
{
    if (body_)
        body_(this);
    for (;;)
        wait(-1);
}

unsigned RecordingTask::msgHdlr(PipeMsg* msg)
{
    if (seen_ && !(msg->flags & PM_FIN)) {
        std::lock_guard<std::mutex> l(seen_->m);
        seen_->messages.push_back(*msg);
        seen_->cv.notify_all();
    }
    return msg->flags;
}

bool endAllTasks(int ms)
{
    Task::postAll(&pmFIN);
    for (int waited = 0; Task::tasksAlive.load() != 0; ++waited) {
        if (waited > ms)
            return false;
        usleep(1000);
    }
    return true;
}
