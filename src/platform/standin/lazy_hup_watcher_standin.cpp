// STAND-IN until the reload watcher exists: a task that lives until it is
// told to finish and only notes reload requests (no resolver rewrite, no
// daily duties). Replaced in place by the reload watcher.
#include "lazy_hup_watcher.h"

unsigned LazyHUPwatcher::msgHdlr(PipeMsg* msg)
{
    if (msg->flags & PM_HUP)
        reload = 1;
    return msg->flags;
}

void LazyHUPwatcher::run()
{
    for (;;) {
        pollEvents(6000);
        reload = 0;
    }
}
