// The reload watcher: the slow part of a configuration reload and the
// daily restart duties.
#pragma once
#include "task.h"

class LazyHUPwatcher : public Task {
public:
    LazyHUPwatcher() : Task("LazyHubWatcher") {}
    void run() override;
    unsigned msgHdlr(PipeMsg* msg) override;

    int reload = 0;
};
