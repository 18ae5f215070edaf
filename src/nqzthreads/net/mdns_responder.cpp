// The mDNS/DNS-SD responder task.
#include "bonjour.h"
#include "mdns_names.h"
#include "mdns_start.h"
#include "responder_addrs.h"

#include "connection.h"
#include "iface.h"
#include "iobuffer.h"
#include "param_access.h"
#include "product.h"
#include "service_ports.h"
#include "ticks.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

std::atomic<int> Bonjour::bonTid{-1};

namespace {
constexpr int kMdnsPort = 5353;
constexpr int64_t kProbeWait = MdnsProbeTimer::kPoll;
constexpr int64_t kRunningWait = 100;
constexpr int kBindAttempts = 10;
constexpr int64_t kBindRetryTicks = 100;

std::mutex g_nameMutex;
std::string g_instanceName;

void setInstanceName(const std::string& n)
{
    std::lock_guard<std::mutex> l(g_nameMutex);
    g_instanceName = n;
}

// A link-local IPv6 address needs the device's index to be bound.
void scopeFor(IpAddr& a, const char* device)
{
    a.scopeId = 0;
    if (a.isV6() && a.v6[0] == 0xfe && (a.v6[1] & 0xc0) == 0x80)
        a.scopeId = if_nametoindex(device);
}
}  // namespace

std::string bonjourInstanceName()
{
    std::lock_guard<std::mutex> l(g_nameMutex);
    return g_instanceName;
}

Bonjour::Bonjour(IFace* i) : MCastTask("Bonjour", kMdnsPort, &mdnsGroupV6, &mdnsGroupV4), iface(i)
{
    engine.rename = [this] {
        if (!renamable)
            return;
        ++conflictCount;
        makeInstanceName();
    };
    reset(true);
}

Bonjour::~Bonjour()
{
    if (started_) {
        send(kMdnsGoodbye, nullptr);
        conflictCount = 0;
        bonTid = -1;
    }
    closeSockets();
}

void Bonjour::reset(bool full)
{
    engine.probeState = kMdnsProbeFirst;
    engine.answerDueAt = 0;
    if (full) {
        conflictCount = 0;
        engine.instance.clear();
        setInstanceName("");
        engine.hostLabel = product_params.default_name;
    }
}

void Bonjour::makeInstanceName()
{
    std::string name;
    renamable = mdnsInstanceName(paramText(pk::bonjour_name), product_params.product_name,
                                 product_params.default_name, conflictCount, name);
    engine.instance = name;
    setInstanceName(name);
}

bool Bonjour::send(int kind, Connection* from, const uint8_t* query, size_t queryLength,
                   const IpAddr* to)
{
    const std::vector<std::vector<uint8_t>> msgs = engine.build(kind, query, queryLength);
    if (msgs.empty())
        return true;
    const IpAddr& own = engine.ownAddr;
    if (!own.isSet())
        return false;
    const int vlan = from ? from->vlanId : -1;
    char dev[16];
    deviceName(iface, vlan, dev);
    const int fd =
        ::socket(own.isV6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Our own multicasts must not come back to us as someone else's.
    const int ttl = kind == kMdnsLegacy ? 64 : 255;
    if (own.isV6()) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof off);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    } else {
        const unsigned char loop = 0, t = static_cast<unsigned char>(ttl);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t);
    }
    IpAddr local = own;
    local.port = htons(kMdnsPort);
    scopeFor(local, dev);
    bool bound = false;
    for (int i = 0; i < kBindAttempts && !bound; ++i) {
        bound = ::bind(fd, local.sockAddr(), local.sockLen()) == 0;
        if (!bound && i + 1 < kBindAttempts)
            taskSleep(kBindRetryTicks);
    }
    if (!bound) {
        ::close(fd);
        return false;
    }
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, socklen_t(std::strlen(dev) + 1));
    IpAddr dest = to ? *to : (own.isV6() ? mdnsGroupV6 : mdnsGroupV4);
    if (!to)
        dest.port = htons(kMdnsPort);
    if (dest.isV6() && dest.v6[0] == 0xff)
        dest.scopeId = if_nametoindex(dev);
    if (::connect(fd, dest.sockAddr(), dest.sockLen()) != 0) {
        ::close(fd);
        return false;
    }
    bool all = true;
    for (const std::vector<uint8_t>& m : msgs)
        if (::write(fd, m.data(), m.size()) != ssize_t(m.size())) {
            all = false;
            break;
        }
    ::close(fd);
    return all;
}

void Bonjour::run()
{
    int expected = -1;
    if (!bonTid.compare_exchange_strong(expected, id()))
        return;
    started_ = true;
    reset(false);
    engine.clearBits();
    engine.rows[0].port = uint16_t(_httpsp > 0 ? _httpsp : 443);
    engine.rows[1].port = uint16_t(_httpp > 0 ? _httpp : 80);
    if (!openSockets(iface, true))
        return;
    conflictCount = std::max(conflictCount, mdnsNameSuffix(paramText(pk::bonjour_name)));
    makeInstanceName();
    engine.ipAddr = paramAddr(pk::ip_addr);
    engine.ownAddr = engine.ipAddr;
    probes_.restart(getTicks());
    LocalAddresses own;
    ioBuffer buf;
    for (;;) {
        int64_t now = takeProbeStep(getTicks());
        const int64_t wait = receiveWait(now);
        Connection *from = nullptr, *via = nullptr;
        const int64_t before = monotonicMs();
        const int n = receive(buf, wait, from, via);
        now = getTicks();
        if (n > 0)
            probes_.datagram(now);
        else
            probes_.quiet();
        if (n <= 0 || !from || !via) {
            idlePass(n, wait, before, now);
            continue;
        }
        own.refresh();
        const IpAddr source = from->peer;
        if (source == engine.ipAddr || own.isOwn(source))
            continue;
        IpAddr local;
        if (responderLocalAddress(via, local))
            engine.ownAddr = local;
        answerMessage(reinterpret_cast<const uint8_t*>(buf.data), size_t(n), from, source, own,
                      now);
        engine.ownAddr = engine.ipAddr;
        sched_yield();
    }
}

int64_t Bonjour::takeProbeStep(int64_t now)
{
    if (engine.probeState == kMdnsProbeRestart) {
        probes_.restart(now);
        engine.probeState = kMdnsProbeFirst;
    }
    switch (probes_.due(engine.probeState, now)) {
    case MdnsProbeTimer::kProbe:
        send(kMdnsHostProbe, nullptr);
        send(kMdnsServiceProbe, nullptr);
        ++engine.probeState;
        // The time for answers counts from when the probes went out.
        now = getTicks();
        probes_.sent(now);
        break;
    case MdnsProbeTimer::kAnnounce: {
        send(kMdnsAnnounce, nullptr);
        IpAddr v6(true);
        if (paramOn(pk::ipv6) && iface && iface->getIpv6Address(v6)) {
            engine.ownAddr = v6;
            send(kMdnsAnnounce, nullptr);
            engine.ownAddr = engine.ipAddr;
        }
        engine.probeState = kMdnsRunning;
        now = getTicks();
        break;
    }
    case MdnsProbeTimer::kNone:
        break;
    }
    return now;
}

int64_t Bonjour::receiveWait(int64_t now) const
{
    // Running, the loop still comes round now and then: a reload
    // handled inside the receive may have sent it back to probing.
    int64_t wait = kRunningWait;
    if (engine.probeState <= kMdnsAnnounceDue)
        wait = probes_.wait(now);
    if (engine.answerDueAt) {
        wait = std::min(wait, std::max<int64_t>(1, engine.answerDueAt - now));
    }
    return wait;
}

void Bonjour::idlePass(int n, int64_t wait, int64_t before, int64_t now)
{
    if (engine.answerDueAt && now >= engine.answerDueAt) {
        send(kMdnsDelayed, nullptr);
        engine.answerDueAt = 0;
    }
    if (responderShouldReopen(*this, lastReopenTicks_)) {
        ++idleReopens;
        post(&pmReload);
    }
    // A receive that failed at once must not spin.
    if (n < 0 && wait != 0 && monotonicMs() - before < 5)
        taskSleep(kProbeWait);
}

void Bonjour::answerMessage(const uint8_t* msg, size_t length, Connection* from,
                            const IpAddr& source, const LocalAddresses& own, int64_t now)
{
    const MdnsEngine::Result r = engine.parse(msg, length, now);
    if (r.dropped)
        return;
    if (r.conflict) {
        engine.probeState = kMdnsProbeFirst;
        engine.clearBits();
        probes_.conflict(now);
        return;
    }
    if (!r.answerable)
        return;
    const bool legacy = ntohs(source.port) != kMdnsPort;
    char dev[16];
    deviceName(iface, from->vlanId, dev);
    if (legacy && !own.onLink(source, dev)) {
        // Never answer a source off our links: no reflection.
        engine.clearBits();
        return;
    }
    if (legacy)
        send(kMdnsLegacy, from, msg, length, &source);
    if (!engine.anyPending())
        return;
    bool ptr = false, other = false;
    for (const MdnsRow& row : engine.rows) {
        ptr |= (row.pending & kMdnsPtr) != 0;
        other |= (row.pending & ~(kMdnsPtr | kMdnsShared)) != 0;
    }
    if (ptr && engine.answerDueAt && now < engine.answerDueAt) {
        if (other)
            send(kMdnsImmediate, from);
    } else {
        send(kMdnsDelayed, from);
        engine.answerDueAt = 0;
    }
}

unsigned Bonjour::msgHdlr(PipeMsg* msg)
{
    const unsigned rest = MCastTask::msgHdlr(msg);
    // A reload rebuilt the sockets: switched off, the responder ends (its
    // end says goodbye); else the name or the address may have changed.
    if (reopened) {
        reopened = 0;
        if (!paramOn(pk::bonjour))
            finish();
        const std::string oldName = engine.instance;
        const IpAddr oldAddr = engine.ipAddr;
        makeInstanceName();
        engine.ipAddr = paramAddr(pk::ip_addr);
        engine.ownAddr = engine.ipAddr;
        const bool sameAddr = oldAddr.family == engine.ipAddr.family &&
            (oldAddr.family == 0 || oldAddr == engine.ipAddr);
        // New records are claimed afresh: probed and announced, after a
        // goodbye for the instance that browsers know by its old name.
        if (started_ && (engine.instance != oldName || !sameAddr)) {
            if (engine.instance != oldName && engine.probeState == kMdnsRunning) {
                const std::string newName = engine.instance;
                engine.instance = oldName;
                send(kMdnsGoodbye, nullptr);
                engine.instance = newName;
            }
            engine.probeState = kMdnsProbeRestart;
            engine.clearBits();
            engine.answerDueAt = 0;
        }
    }
    return rest;
}

bool mdnsResponderRunning()
{
    return Bonjour::bonTid.load() >= 0;
}

void reloadMdnsResponder()
{
    const int id = Bonjour::bonTid.load();
    if (id < 0)
        return;
    Task::postById(id, &pmReload);
}

bool startMdnsResponder()
{
    Bonjour* b = new Bonjour(pif);
    if (b->start(0x8000) < 0) {
        delete b;
        return false;
    }
    return true;
}
