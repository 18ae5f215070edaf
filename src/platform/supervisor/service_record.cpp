// Running a list of service records.
#include "service_record.h"

bool startService(ServiceRecord& record)
{
    record.started = !record.start || record.start();
    return record.started;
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
        if (r->reload)
            r->reload();
}

void periodicServices(const ServiceList& list)
{
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->periodic)
            (*it)->periodic();
}

void stopServices(const ServiceList& list)
{
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        ServiceRecord* r = *it;
        if (!r->started)
            continue;
        r->started = false;
        if (r->stop)
            r->stop();
    }
}

void beforeStopServices(const ServiceList& list)
{
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->beforeStop)
            (*it)->beforeStop();
}
