// Running a list of service records.
#include "service_record.h"

namespace {
// Whether the start-up has run the record's start (or it has none).
bool reached(const ServiceRecord& r)
{
    return !r.start || r.state.get() != ServiceState::kNotRun;
}
}  // namespace

bool startService(ServiceRecord& record)
{
    const bool ok = !record.start || record.start();
    record.state.set(ok ? ServiceState::kStarted : ServiceState::kNotStarted);
    return ok;
}

bool startServices(const ServiceList& list)
{
    for (ServiceRecord* r : list)
        if (!startService(*r))
            return false;
    return true;
}

void reloadServices(const ServiceList& list)
{
    for (ServiceRecord* r : list)
        if (r->reload && reached(*r))
            r->reload();
}

void periodicServices(const ServiceList& list)
{
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->periodic && reached(**it))
            (*it)->periodic();
}

void stopServices(const ServiceList& list)
{
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        ServiceRecord* r = *it;
        if (r->state.get() != ServiceState::kStarted)
            continue;
        r->state.set(ServiceState::kNotRun);
        if (r->stop)
            r->stop();
    }
}

void beforeStopServices(const ServiceList& list)
{
    for (const ServiceRecord* r : list)
        if (r->beforeStop && r->state.get() == ServiceState::kStarted)
            r->beforeStop();
}
