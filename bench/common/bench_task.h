// The notification task's place for the mail benchmarks: a body run in a
// task of its own (named "Notify", with that task's stack) while the
// caller waits, and the stack the body used.
#pragma once
#include <functional>

namespace bench {

constexpr int kNotifyStack = 0x8000;

// Runs fn in a started task with a stack of stackBytes and returns once the
// task has ended. With measureStack, the part of the stack a mail can
// reach is painted before and searched after: the bytes of stack used at
// most; without it (no pages made resident for the RSS figures), 0; -1
// when the task did not start.
long inTask(std::function<void()> fn, int stackBytes = kNotifyStack, bool measureStack = false);

}  // namespace bench
