// STAND-IN until the notification task exists: notifications are off, so
// posters find `noti` null and nothing is recorded. Replaced in place by
// the notification events and task.
#include "notify.h"
#include "task.h"

std::atomic<Notify*> noti{nullptr};
int notifyTid = -1;

bool Notify::post(uint32_t, int, const char*, const char*, const char*, const char*)
{
    return false;
}

bool Notify::signal(uint32_t event, int value)
{
    if (notifyTid < 0)
        return false;
    PipeMsg m = {0, PM_NOTIFY, int32_t(event), value};
    Task::postById(notifyTid, &m);
    return true;
}
