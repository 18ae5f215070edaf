// A task that records the messages it receives, for tests that check what
// was sent to the notification task. What it saw lives in a record that
// outlives the task (a task deletes itself when it ends).
#pragma once
#include "task.h"
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

struct SeenMessages {
    std::mutex m;
    std::condition_variable cv;
    std::vector<PipeMsg> messages;

    // Waits up to ms for at least n messages; returns what arrived.
    std::vector<PipeMsg> waitFor(size_t n, int ms = 2000);
};

class RecordingTask : public Task {
public:
    using Body = std::function<void(RecordingTask*)>;
    // Without a body the task waits on its pipe for ever.
    RecordingTask(const char* name, SeenMessages* seen, Body body = nullptr);
    void run() override;
    unsigned msgHdlr(PipeMsg* msg) override;

private:
    SeenMessages* seen_;
    Body body_;
};

// Ends every task and waits until none is alive.
bool endAllTasks(int ms = 5000);
