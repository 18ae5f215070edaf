#include "sim_device.h"
#include "sim_bus.h"
#include "sim_usbhost.h"
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
const char* const kOpNames[kOpCount] = {"reset", "platformreset", "setconfig", "claim", "open",
                                        "submit"};
}

const char* simOpName(int op) { return op >= 0 && op < kOpCount ? kOpNames[op] : ""; }

SimDevice::SimDevice(SimUsbHost* h, std::string i, SimOptions o, std::unique_ptr<SimModel> m)
    : id(std::move(i)), opts(std::move(o)), host(h), model_(std::move(m)),
      desc_(SimDescriptors::parse(model_->descriptors()))
{
}

int SimDevice::takeFail(int op)
{
    Fail& f = fails[op];
    if (f.count == 0)
        return 0;
    if (f.count > 0)
        --f.count;
    return -f.err;
}

const SimConfig* SimDevice::config() const
{
    return curConfig >= 0 ? &desc_.configs[static_cast<size_t>(curConfig)] : nullptr;
}

const SimAltSetting* SimDevice::altOfEndpoint(uint8_t ep, bool current) const
{
    const SimConfig* c = config();
    if (!c)
        return nullptr;
    for (const SimAltSetting& a : c->alts) {
        if (current) {
            auto it = altOf.find(a.ifno);
            if ((it == altOf.end() ? 0 : it->second) != a.alt)
                continue;
        }
        for (const SimEndpoint& e : a.eps)
            if (e.addr == ep)
                return &a;
    }
    return nullptr;
}

const SimEndpoint* SimDevice::endpoint(uint8_t ep) const
{
    const SimAltSetting* a = altOfEndpoint(ep, true);
    if (!a)
        return nullptr;
    for (const SimEndpoint& e : a->eps)
        if (e.addr == ep)
            return &e;
    return nullptr;
}

int SimDevice::applyConfig(int value)
{
    int idx = -1;
    if (value > 0) {
        for (size_t i = 0; i < desc_.configs.size() && idx < 0; ++i)
            if (desc_.configs[i].value == value)
                idx = static_cast<int>(i);
        if (idx < 0)
            return -EINVAL;
    }
    curConfig = idx;
    altOf.clear();
    halted.clear();
    return 0;
}

int SimDevice::control(const usb_ctrlrequest& s, uint8_t* data)
{
    int kind = (s.bRequestType >> 5) & 3;
    if (kind != 0)
        return model_->control(s, data);
    unsigned len = s.wLength;
    auto give = [&](const uint8_t* p, size_t n) {
        n = std::min<size_t>(n, len);
        if (n)
            std::memcpy(data, p, n);
        return static_cast<int>(n);
    };
    switch (s.bRequestType << 8 | s.bRequest) {
    case 0x8006: {  // GET_DESCRIPTOR
        unsigned type = s.wValue >> 8, index = s.wValue & 0xff;
        if (type == USB_DT_DEVICE)
            return give(desc_.device.data(), desc_.device.size());
        if (type == USB_DT_CONFIG) {
            if (index >= desc_.configs.size())
                return -EPIPE;
            return give(desc_.configs[index].raw.data(), desc_.configs[index].raw.size());
        }
        if (type == USB_DT_STRING) {
            auto it = model_->strings().find(static_cast<int>(index));
            if (it == model_->strings().end())
                return -EPIPE;
            return give(it->second.data(), it->second.size());
        }
        return model_->control(s, data);
    }
    case 0x8000:
    case 0x8100:
    case 0x8200: {  // GET_STATUS
        uint8_t st[2] = {0, 0};
        if ((s.bRequestType & 0x1f) == USB_RECIP_ENDPOINT) {
            auto it = halted.find(s.wIndex & 0xff);
            st[0] = it != halted.end() && it->second != 0;
        }
        return give(st, 2);
    }
    case 0x8008: {  // GET_CONFIGURATION
        uint8_t v = config() ? config()->value : 0;
        return give(&v, 1);
    }
    case 0x0009:  // SET_CONFIGURATION
        return applyConfig(s.wValue & 0xff) < 0 ? -EPIPE : 0;
    case 0x010B: {  // SET_INTERFACE
        const SimConfig* c = config();
        if (!c || !c->find(static_cast<uint8_t>(s.wIndex), static_cast<uint8_t>(s.wValue)))
            return -EPIPE;
        altOf[s.wIndex] = s.wValue;
        return 0;
    }
    case 0x0201:  // CLEAR_FEATURE(ENDPOINT_HALT)
        halted.erase(s.wIndex & 0xff);
        return 0;
    case 0x0203:  // SET_FEATURE(ENDPOINT_HALT)
        halted[s.wIndex & 0xff] = -1;
        return 0;
    case 0x0001:
    case 0x0101:
    case 0x0003:
        return 0;
    }
    return model_->control(s, data);
}

SimClock::time_point SimDevice::service(SimClock::time_point now, SimBusTiming& bus)
{
    SimClock::time_point next = SimClock::time_point::max();
    if (!present)
        return next;
    bool moved = true;
    while (moved) {
        moved = false;
        std::vector<uint8_t> blocked;
        for (auto it = queue.begin(); it != queue.end();) {
            SimUrb* u = *it++;
            if (std::find(blocked.begin(), blocked.end(), u->ep) != blocked.end())
                continue;
            if (!u->moved) {
                if (!move(u, now, &next)) {
                    blocked.push_back(u->ep);
                    continue;
                }
                moved = true;
                if (u->moved && !bus.active()) {
                    complete(u, u->status);
                    continue;
                }
                if (!u->moved)
                    continue;  // completed at once (a stall)
            }
            if (u->dueAt == SimClock::time_point::max()) {
                if (u->unpaid > 0)
                    u->unpaid -= bus.take(u->unpaid, now);
                if (u->unpaid > 0) {
                    // The endpoint's FIFO waits for the bus.
                    next = std::min(next, bus.nextRefill());
                    blocked.push_back(u->ep);
                    continue;
                }
                u->dueAt = now + bus.latency();
            }
            if (now < u->dueAt) {
                next = std::min(next, u->dueAt);
                continue;
            }
            complete(u, u->status);
            moved = true;
        }
    }
    return next;
}

bool SimDevice::move(SimUrb* u, SimClock::time_point now, SimClock::time_point* next)
{
    auto h = halted.find(u->ep);
    if (h != halted.end() && h->second != 0) {
        if (h->second > 0 && --h->second == 0)
            halted.erase(h);
        complete(u, -EPIPE);
        return true;
    }
    auto nak = nakUntil.find(u->ep);
    if (nak != nakUntil.end()) {
        if (now < nak->second) {
            *next = std::min(*next, nak->second);
            return false;
        }
        nakUntil.erase(nak);
    }
    const SimEndpoint* ep = nullptr;
    if (u->type == USBDEVFS_URB_TYPE_INTERRUPT) {
        auto p = nextPoll.find(u->ep);
        if (p != nextPoll.end() && now < p->second) {
            *next = std::min(*next, p->second);
            return false;
        }
        ep = endpoint(u->ep);
    }
    SimXfer x;
    x.ep = u->ep;
    x.type = u->type;
    x.data = u->data();
    x.length = u->length;
    x.packets = u->packets.data();
    x.numPackets = static_cast<int>(u->packets.size());
    std::deque<int>* script = nullptr;
    if (u->ep & 0x80) {
        auto s = shortIn.find(u->ep);
        if (s != shortIn.end() && !s->second.empty()) {
            script = &s->second;
            x.limit = script->front();
        }
    }
    bool done = model_->transfer(x, now);
    for (uint8_t e : x.halt)
        halted[e] = -1;
    if (ep)
        nextPoll[u->ep] = now + simPollInterval(*ep, highSpeed());
    if (!done) {
        *next = std::min(*next, x.retryAt);
        return false;
    }
    if (script)
        script->pop_front();
    u->actual = x.actual;
    if (x.status == 0 && (u->ep & 0x80) && (u->flags & USBDEVFS_URB_SHORT_NOT_OK) &&
        x.actual < x.length)
        x.status = -EREMOTEIO;
    if (u->ep & 0x80)
        stats.bytesIn += static_cast<unsigned>(x.actual);
    else
        stats.bytesOut += static_cast<unsigned>(x.actual);
    u->status = x.status;
    u->moved = true;
    u->unpaid = x.actual;
    return true;
}

void SimDevice::complete(SimUrb* u, int status)
{
    u->status = status;
    queue.remove(u);
    SimFile* f = u->file;
    for (auto it = f->inflight.begin(); it != f->inflight.end(); ++it) {
        if (it->get() == u) {
            f->done.push_back(std::move(*it));
            f->inflight.erase(it);
            break;
        }
    }
    f->updateReady();
}

void SimDevice::drop(SimUrb* u)
{
    queue.remove(u);
    host->release(u->charge);
    SimFile* f = u->file;
    f->inflight.remove_if([u](const std::unique_ptr<SimUrb>& p) { return p.get() == u; });
}

std::vector<SimUrb*> SimDevice::urbsOfInterface(int ifno, SimFile* f)
{
    std::vector<SimUrb*> r;
    const SimConfig* c = config();
    if (!c)
        return r;
    for (SimUrb* u : queue) {
        if (f && u->file != f)
            continue;
        for (const SimAltSetting& a : c->alts)
            if (a.ifno == ifno)
                for (const SimEndpoint& e : a.eps)
                    if (e.addr == u->ep && std::find(r.begin(), r.end(), u) == r.end())
                        r.push_back(u);
    }
    return r;
}

void SimDevice::unplug()
{
    present = false;
    while (!queue.empty())
        complete(queue.front(), -ESHUTDOWN);
    claims.clear();
    for (SimFile* f : files) {
        f->gone = true;
        f->updateReady();
    }
}

void SimDevice::kick()
{
    if (worker)
        worker->kick();
}
