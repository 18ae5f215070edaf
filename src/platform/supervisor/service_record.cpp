// Running a list of service records.
#include "service_record.h"

bool startServices(const ServiceList& list)
{
    for (ServiceRecord* r : list)
        if (r->start && !r->start())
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
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->stop)
            (*it)->stop();
}

void beforeStopServices(const ServiceList& list)
{
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->beforeStop)
            (*it)->beforeStop();
}
