// The network services' records.
#include "net_services.h"
#include "access_filter.h"
#include "arp_ping.h"
#include "bootp.h"
#include "iface.h"
#include "mdns_start.h"
#include "ntp.h"
#include "param_access.h"
#include "slp.h"
#include "startup_steps.h"

namespace {
// False when the task could not start (it is deleted).
template <class T> bool startTask(T* task)
{
    if (task->start(0x8000) >= 0)
        return true;
    delete task;
    return false;
}

bool startNtp()
{
    return startTask(new NTP(pif));
}

bool startBootp()
{
    if (!paramOn(pk::ip_dhcp))
        return true;
    StartWaits waits;
    if (waitForIfaceRunning(waits, pif->name) == WaitEnd::Stopped)
        return false;
    return startTask(new Bootp(pif));
}

bool startSlp()
{
    return startTask(new SLP(pif));
}

bool startMdns()
{
    return !paramOn(pk::bonjour) || startMdnsResponder();
}

// A bound DHCP client renews at once: the message ends its wait.
void reloadBootp()
{
    Task::postByName("Bootp", &pmReload);
}

// The SLP responder rebuilds its sockets in its own thread.
void reloadSlp()
{
    Task::postByName("SLP", &pmReload);
}

// A running responder rebuilds its sockets in its own thread (switched
// off, it ends there); one switched on starts.
void reloadMdns()
{
    reloadMdnsResponder();
    if (!mdnsResponderRunning() && paramOn(pk::bonjour))
        startMdnsResponder();
}
}  // namespace

ServiceRecord& ntpService()
{
    static ServiceRecord record = makeServiceRecord("NTP", startNtp, [] {
        Task::postByName("NTP", &pmReload);
    });
    return record;
}

ServiceRecord& bootpService()
{
    static ServiceRecord record = makeServiceRecord("DHCP", startBootp, reloadBootp);
    return record;
}

ServiceRecord& slpService()
{
    static ServiceRecord record = makeServiceRecord("SLP", startSlp, reloadSlp);
    return record;
}

ServiceRecord& mdnsService()
{
    static ServiceRecord record = makeServiceRecord("mDNS", startMdns, reloadMdns);
    return record;
}

void startPingAssignment(IFace* iface)
{
    startTask(new ArpPing(iface));
}

void applyAccessFilter()
{
    applyIpFilter();
}

void removeAccessFilter()
{
    flushInputChains();
}
