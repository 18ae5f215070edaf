// Library: platform.
// The task that ends every other task: tells them to finish, waits, then
// signals the ones that are left.
#pragma once
#include "task.h"

class ShutDown : public Task {
public:
    ShutDown() : Task("ShutDown") {}
    void run() override;

    int delay = 0;  // seconds before the tasks are told to stop
};
