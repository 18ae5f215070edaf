// Library: platform.
// The task that ends every other task: tells them to finish, waits, then
// signals the ones that are left.
#pragma once
#include "service_record.h"
#include "task.h"

class ShutDown : public Task {
public:
    ShutDown() : Task("ShutDown") {}
    void run() override;

    int delay = 0;  // seconds before the tasks are told to stop

    // The services whose beforeStop the first shutdown runs, after its
    // delay and before it tells the tasks to stop; none by default (init
    // sets the start-up list).
    static const ServiceList* services;
};

// Starts the shutdown task: after delaySeconds it tells every task to
// stop. False when the task could not start (then nothing stops).
bool requestShutdown(int delaySeconds);
