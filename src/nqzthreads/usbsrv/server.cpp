#include "applog.h"
#include "server.h"
#include "connect.h"
#include "boot_confirm.h"
#include "client.h"
#include "control.h"
#include "devtable.h"
#include "gpio.h"
#include "hotplug.h"
#include "iface.h"
#include "mailbox.h"
#include "moni.h"
#include "param.h"
#include "param_access.h"
#include "paramdefs.h"
#include "periodic.h"
#include "portpower.h"
#include "powerlimit.h"
#include "product.h"
#include "ptable.h"
#include "tcp.h"
#include "ticks.h"
#include "urb.h"

#include <sys/epoll.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
constexpr int kClientStack = 0x8000;
constexpr int kClientEndWaitSteps = 300;  // of 10 ms
constexpr int kTlsListener = 1;
constexpr int kRefusedDrainBytes = 64 * 1024;  // a refused client's first bytes
constexpr int64_t kRefusedDrainTicks = 5;       // ... and the wait for its FIN
constexpr uint32_t kPerDev = 0x8000000;   // PF_PERDEV
constexpr uint32_t kHidden = 0x1000000;   // PF_HIDDEN

struct SizeRow {
    uint32_t product;
    int maxDevs;           // > 0: fixed; 0: min(P, 40); -3: min(3P, 40)
    int groups[20];
};
const SizeRow kSizeRows[] = {
    {287, 10, {}},
    {294, 16, {0, 0, 1, 1, 0, 0, 1, 1}},
    {295, 40, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3}},
    {296, 5, {}},
    {315, 5, {}},
    {305, -3, {}},
    {306, -3, {}},
    {307, -3, {}},
    {317, 1, {}},
};

EpollRecord g_listenerRecs[kUsbListenIfaces][2];
struct ListenerRecsInit {
    ListenerRecsInit()
    {
        for (auto& row : g_listenerRecs)
            for (EpollRecord& r : row)
                r = {nullptr, nullptr, -1};
    }
} g_listenerRecsInit;

std::mutex g_sslInfoMutex;
char g_sslInfo[140] = "";

bool usesMappingPool(uint32_t id)
{
    return modelHas(id, ModelFeature::MappingPool);
}

// The number formed by the key's trailing digits.
long trailingNumber(const char* key)
{
    long n = 0;
    for (const char* p = key; p && *p; ++p)
        n = std::isdigit(static_cast<unsigned char>(*p)) ? n * 10 + (*p - '0') : 0;
    return n;
}
}  // namespace

UsbModelSize usbModelSize(uint32_t productId, int ports)
{
    UsbModelSize s{};
    s.maxDevs = std::min(std::max(ports, 0), kMaxUsbDevs);
    for (const SizeRow& r : kSizeRows) {
        if (r.product != productId)
            continue;
        if (r.maxDevs > 0)
            s.maxDevs = r.maxDevs;
        else if (r.maxDevs == -3)
            s.maxDevs = std::min(3 * std::max(ports, 0), kMaxUsbDevs);
        std::memcpy(s.groups, r.groups, sizeof s.groups);
        break;
    }
    return s;
}

int hidePerDeviceParams(int maxDevs)
{
    int count = 0, hidden = 0;
    Param* const* items = paramTable().items(&count);
    for (int i = 0; i < count; ++i) {
        Param* p = items[i];
        if (!p || !(p->getFlags() & kPerDev))
            continue;
        if (trailingNumber(p->name) > maxDevs) {
            p->addFlags(kHidden);
            ++hidden;
        }
    }
    return hidden;
}

int usbPortCount()
{
    return product_params.usb_port_count;
}

bool waitForGpioReady(Task* t)
{
    // Without a device no GPIO task was started to set the flag.
    if (!gpio.isOpen())
        return false;
    while (!gpio.ready && !gpio.initFailed) {
        if (t)
            t->wait(25);
        else
            usleep(250000);
    }
    return gpio.ready;
}

// ---- construction ----

UsbSrvd::UsbSrvd() : Task("UsbSrvd")
{
    for (auto& g : slot2Grp)
        g = 0;
    const int ports = usbPortCount();
    if (ports != int(product_params.usb_ports_phy))
        LOGF_INFO("usbsrv", kLogConsole, "UsbSrvd: %d USB ports by type, %u physical", ports,
                  product_params.usb_ports_phy);
    UsbModelSize size = usbModelSize(product_params.hw_project, ports);
    setUsbMaxDevs(size.maxDevs);
    for (int i = 0; i < kUsbPorts; ++i)
        slot2Grp[i] = size.groups[i];
    prepareUsbFs();
    hidePerDeviceParams(size.maxDevs);
    for (auto& s : slotStat)
        s = 0;
    installUrbHandlers();
    setOwnedRemoveHook(ownedRemoveByMailbox);
    setDeviceGoneHook(onDeviceUnplugged);
    resetPowerLimits();
    setPortCurrentCheck(portCurrentCheck);
    usbConnectInit();
    installControlHandlers();
    Listen2UDev* hp = new Listen2UDev;
    watcherStarted = hp->start(0x8000) >= 0;
    if (!watcherStarted)
        delete hp;
}

UsbSrvd::~UsbSrvd()
{
    closeListeners();
    // The clients end on the same stop message and release their devices
    // at their end: the records are emptied once they have (or after a
    // bounded wait), or those releases would find nothing to report.
    for (int i = 0; i < kClientEndWaitSteps && UsbSrvPrcs::alive.load() > 0; ++i)
        usleep(10000);
    for (int i = 0; i < usb_MAXDEVS; ++i)
        myDevs[i].clear();
}

unsigned UsbSrvd::msgHdlr(PipeMsg* msg)
{
    if (msg->flags & PM_RELOAD)
        reconfigure_ = true;
    return msg->flags & ~(PM_HUP | PM_RELOAD);
}

void UsbSrvd::sslInfo(char* out, int size)
{
    if (!out || size < 1)
        return;
    std::lock_guard<std::mutex> g(g_sslInfoMutex);
    std::snprintf(out, size_t(size), "%s", g_sslInfo);
}

void UsbSrvd::setSslInfo(const char* text)
{
    std::lock_guard<std::mutex> g(g_sslInfoMutex);
    std::snprintf(g_sslInfo, sizeof g_sslInfo, "%s", text ? text : "");
}

// ---- listeners ----

int UsbSrvd::openListeners()
{
    const int plain = paramOn(pk::dsv_sec) ? -1 : int(paramInt(pk::dsv_port, 9200));
    const int tls = int(paramInt(pk::dsv_sslport, 9443));
    ifaceCount_ = std::min(usbPortCount() + 2, kUsbListenIfaces);
    for (int i = 0; i < ifaceCount_; ++i) {
        const int ports[2] = {plain, tls};
        for (int kind = 0; kind < 2; ++kind) {
            if (ports[kind] <= 0)
                continue;
            TcpConnection* c = Task::listenTcp(this, ports[kind], pif, i);
            listeners_[i][kind] = c;
            if (!c)
                continue;
            g_listenerRecs[i][kind] = {this, cb_acceptClient, c->fd};
            epollAdd(&g_listenerRecs[i][kind], EPOLLIN);
        }
    }
    ++openings;
    return 1;
}

void UsbSrvd::closeListeners()
{
    for (int i = 0; i < ifaceCount_ && i < kUsbListenIfaces; ++i)
        for (int kind = 0; kind < 2; ++kind) {
            TcpConnection*& c = listeners_[i][kind];
            epollUnpause(&g_listenerRecs[i][kind]);
            if (c) {
                epollDel(c->fd);
                c->close();
                delete c;
                c = nullptr;
            }
            g_listenerRecs[i][kind] = {nullptr, nullptr, -1};
        }
}

int cb_acceptClient(EpollRecord* rec, unsigned)
{
    if (!rec || !rec->key)
        return -1;
    static_cast<UsbSrvd*>(rec->key)->acceptClient(rec->fd);
    return 0;
}

void UsbSrvd::acceptClient(int fd)
{
    // Only the listener that is ready: the listeners do not block, so a
    // spurious wake-up gives nothing.
    TcpConnection* listener = nullptr;
    EpollRecord* rec = nullptr;
    int kind = 0;
    for (int i = 0; i < ifaceCount_ && !listener; ++i)
        for (int k = 0; k < 2; ++k)
            if (listeners_[i][k] && listeners_[i][k]->fd == fd) {
                listener = listeners_[i][k];
                rec = &g_listenerRecs[i][k];
                kind = k;
                break;
            }
    if (!listener)
        return;
    // The TLS handshake runs in the client's own task: a silent client
    // must not hold the accepts and the periodic duties.
    confirmBoot();
    TcpConnection* c = new TcpConnection(this, listener->iface, listener->vlanId);
    c->port = listener->port;
    c->type = listener->type;
    if (!c->acceptFrom(listener->fd)) {
        int err = errno;
        delete c;
        listener->acceptBackoff(rec, err);
        return;
    }
    listener->acceptResumed();
    c->state = Connection::Connected;
    if (UsbSrvPrcs::alive.load() > 2 * usbPortCount()) {
        // Refused: closed from this side at once, the FIN first; the
        // client's first request and its FIN (it closes on that end) are
        // read for a moment, not answered with a reset, so the server, not
        // the client, holds what is left of the connection.
        ++refused;
        c->closeFirst(kRefusedDrainTicks, kRefusedDrainBytes, true);
        delete c;
        return;
    }
    c->set_nagleon();
    const long maxseg = paramInt(pk::tcp_maxseg, 0);
    if (maxseg > 0)
        c->set_maxseg(int(maxseg));
    UsbSrvPrcs* client = new UsbSrvPrcs(c, kind == kTlsListener);
    if (client->start(kClientStack) < 0) {
        // No task for it (no descriptors or threads left): the client is
        // refused, its socket closed with the task, and the server goes on.
        delete client;
        ++refused;
        if (!refusing_) {
            refusing_ = true;
            LOGF_ERROR("usbsrv", kLogConsole, "UsbSrvd: no task for a new client, refused");
            if (moniEnabled(MONI_ERR))
                LOGF_ERROR("usbsrv", kLogMoni | MONI_ERR,
                           "USB server: no resources for a new client, refused");
        }
        return;
    }
    refusing_ = false;
    ++accepted;
    if (kind != kTlsListener)
        setSslInfo("");
}

// ---- the task body ----

void UsbSrvd::run()
{
    if (waitForGpioReady(this)) {
        Task::postByName("GPio", &pmPortsOn);
    } else {
        // No GPIO device, or the board's start failed: serve anyway.
        LOGF_WARNING("usbsrv", kLogConsole,
                     "UsbSrvd: no GPIO device ready, USB ports left as they are");
        if (moniEnabled(MONI_ERR))
            LOGF_ERROR("usbsrv", kLogMoni | MONI_ERR,
                       "USB server: GPIO device not ready, port power not switched");
    }
    openListeners();
    if (!usesMappingPool(product_params.hw_project))
        setMinMMap(0);
    reconfigure_ = false;
    UsbPeriodic duties(product_params.hw_project, usbPeriodicHooks());
    for (;;) {
        pollEvents(1000);
        duties.pass(getTicks());
        if (reconfigure_.exchange(false)) {
            closeListeners();
            openListeners();
        }
    }
}
