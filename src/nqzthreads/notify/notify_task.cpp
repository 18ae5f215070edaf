// The notification object: its construction and its task body.
#include "notify.h"

Notify::Notify(bool traps) : Task("Notify"), trapsConfigured(traps) {}

Notify::~Notify() = default;

void Notify::run()
{
    // The loop (events, daily status, mailbox) is not built yet: the
    // start-up does not start this task.
}
