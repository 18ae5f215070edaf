#include "sim_device.h"
#include "sim_usbhost.h"
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// An eventfd at this count cannot take a write: EPOLLOUT stays off.
constexpr uint64_t kUnwritable = 0xfffffffffffffffeULL;

constexpr unsigned kAllowedFlags = USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_BULK_CONTINUATION |
                                   USBDEVFS_URB_NO_FSBR | USBDEVFS_URB_ZERO_PACKET |
                                   USBDEVFS_URB_NO_INTERRUPT | USBDEVFS_URB_ISO_ASAP;
constexpr int kMaxIsoPackets = 128;
constexpr unsigned kMaxIsoPacketLength = 98304;
constexpr unsigned kMaxControlLength = 4096;
// Reaped copy buffers kept per file, and the largest one kept.
constexpr size_t kMaxSpareCopies = 16;
constexpr size_t kMaxSpareCopyBytes = 256 * 1024;

}  // namespace

SimFile::SimFile(std::shared_ptr<SimDevice> dev, bool writable)
    : dev_(std::move(dev)), writable_(writable),
      efd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    uint64_t v = kUnwritable;
    if (::write(efd_, &v, sizeof v) != sizeof v)
        ready_ = true;
    dev_->files.push_back(this);
    gone = !dev_->present;
    updateReady();
}

SimFile::~SimFile()
{
    {
        std::lock_guard<std::mutex> lk(dev_->mu);
        // As close() does: in-flight URBs die without a word to the caller.
        while (!inflight.empty())
            dev_->drop(inflight.front().get());
        for (auto& u : done)
            dev_->host->release(u->charge);
        done.clear();
        for (auto it = dev_->claims.begin(); it != dev_->claims.end();)
            it = it->second == this ? dev_->claims.erase(it) : std::next(it);
        dev_->files.remove(this);
    }
    ::close(efd_);
}

void SimFile::updateReady()
{
    bool want = gone || !done.empty();
    if (want == ready_)
        return;
    uint64_t v = 0;
    ssize_t r = ::read(efd_, &v, sizeof v);  // count back to 0: writable
    (void)r;
    if (!want) {
        v = kUnwritable;
        r = ::write(efd_, &v, sizeof v);
        (void)r;
    }
    ready_ = want;
}

int SimFile::checkCall()
{
    if (gone)
        return -ENODEV;
    if (!writable_)
        return -EPERM;
    return 0;
}

int SimFile::claimLocked(unsigned ifno)
{
    const SimConfig* c = dev_->config();
    if (!c || !c->find(static_cast<uint8_t>(ifno), 0))
        return -ENOENT;
    auto it = dev_->claims.find(static_cast<int>(ifno));
    if (it != dev_->claims.end())
        return it->second == this ? 0 : -EBUSY;
    dev_->claims[static_cast<int>(ifno)] = this;
    dev_->stats.claims++;
    return 0;
}

int SimFile::control(usbdevfs_ctrltransfer* ct)
{
    std::unique_lock<std::mutex> lk(dev_->mu);
    int r = checkCall();
    if (r < 0)
        return r;
    if (ct->wLength > kMaxControlLength)
        return -EINVAL;
    if (ct->wLength && !ct->data)
        return -EFAULT;
    dev_->stats.ctl[(ct->bRequestType >> 5) & 3]++;
    if (dev_->ctlTimeout.count(ct->bRequestType << 8 | ct->bRequest)) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ct->timeout));
        return -ETIMEDOUT;
    }
    auto h = dev_->halted.find(0);
    if (h != dev_->halted.end() && h->second != 0) {
        if (h->second > 0 && --h->second == 0)
            dev_->halted.erase(h);
        return -EPIPE;
    }
    usb_ctrlrequest s{ct->bRequestType, ct->bRequest, ct->wValue, ct->wIndex, ct->wLength};
    std::vector<uint8_t> buf(kMaxControlLength);
    bool in = ct->bRequestType & USB_DIR_IN;
    if (!in && ct->wLength)
        std::memcpy(buf.data(), ct->data, ct->wLength);
    r = dev_->control(s, buf.data());
    if (r < 0)
        return r;
    if (in) {
        r = std::min<int>(r, ct->wLength);
        if (r > 0)
            std::memcpy(ct->data, buf.data(), static_cast<size_t>(r));
        dev_->stats.bytesIn += static_cast<unsigned>(r);
    } else {
        r = ct->wLength;
        dev_->stats.bytesOut += static_cast<unsigned>(r);
    }
    return r;
}

bool SimFile::inMapping(const void* p, size_t len, bool* partial) const
{
    auto a = static_cast<const uint8_t*>(p);
    for (const Region& m : maps_) {
        if (a >= m.p && a < m.p + m.len) {
            *partial = len > static_cast<size_t>(m.p + m.len - a);
            return true;
        }
    }
    return false;
}

int SimFile::submitUrb(usbdevfs_urb* urb)
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    int r = checkCall();
    if (r < 0)
        return r;
    if ((r = dev_->takeFail(kOpSubmit)) < 0)
        return r;
    if (urb->flags & ~kAllowedFlags)
        return -EINVAL;
    if (urb->buffer_length < 0 || (urb->buffer_length > 0 && !urb->buffer))
        return -EINVAL;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
        return submitControl(urb);
    if (!dev_->config())
        return -EHOSTUNREACH;
    const SimAltSetting* any = dev_->altOfEndpoint(urb->endpoint, false);
    if (!any)
        return -ENOENT;
    if ((r = claimLocked(any->ifno)) < 0)
        return r;
    const SimEndpoint* ep = dev_->endpoint(urb->endpoint);
    if (!ep)
        return -ENOENT;
    uint8_t type = urb->type;
    switch (type) {
    case USBDEVFS_URB_TYPE_BULK:
        if (ep->type() == USB_ENDPOINT_XFER_INT)
            type = USBDEVFS_URB_TYPE_INTERRUPT;
        else if (ep->type() != USB_ENDPOINT_XFER_BULK)
            return -EINVAL;
        break;
    case USBDEVFS_URB_TYPE_INTERRUPT:
        if (ep->type() != USB_ENDPOINT_XFER_INT)
            return -EINVAL;
        break;
    case USBDEVFS_URB_TYPE_ISO:
        if (ep->type() != USB_ENDPOINT_XFER_ISOC)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    std::unique_ptr<SimUrb> u(new SimUrb);
    u->file = this;
    u->user = urb;
    u->userBuffer = urb->buffer;
    u->type = type;
    u->ep = urb->endpoint;
    u->flags = urb->flags;
    u->length = urb->buffer_length;
    if (type == USBDEVFS_URB_TYPE_ISO) {
        if (urb->number_of_packets < 1 || urb->number_of_packets > kMaxIsoPackets)
            return -EINVAL;
        unsigned total = 0;
        for (int i = 0; i < urb->number_of_packets; ++i) {
            usbdevfs_iso_packet_desc d = urb->iso_frame_desc[i];
            if (d.length > kMaxIsoPacketLength)
                return -EINVAL;
            total += d.length;
            d.actual_length = 0;
            d.status = 0;
            u->packets.push_back(d);
        }
        u->length = static_cast<int>(total);
        if (total && !urb->buffer)
            return -EFAULT;
    }
    bool partial = false;
    u->mapped = u->length > 0 && inMapping(urb->buffer, static_cast<size_t>(u->length), &partial);
    if (partial)
        return -EINVAL;
    if (!u->mapped) {
        u->charge = static_cast<size_t>(u->length);
        if (!dev_->host->charge(u->charge))
            return -ENOMEM;
        if (!spareCopies_.empty()) {
            u->copy = std::move(spareCopies_.back());
            spareCopies_.pop_back();
        }
        // OUT data belongs to the kernel from here on: later changes of the
        // caller's buffer do not reach the device. An IN buffer goes back
        // only as far as the device filled it, so (as in usbfs) only an
        // isochronous one, whose gaps go back too, starts cleared.
        if ((u->ep & USB_DIR_IN) && type == USBDEVFS_URB_TYPE_ISO)
            u->copy.assign(static_cast<size_t>(u->length), 0);
        else if (u->ep & USB_DIR_IN)
            u->copy.resize(static_cast<size_t>(u->length));
        else if (u->length)
            u->copy.assign(static_cast<uint8_t*>(urb->buffer),
                           static_cast<uint8_t*>(urb->buffer) + u->length);
    }
    dev_->stats.eps[u->ep].submitted++;
    dev_->queue.push_back(u.get());
    inflight.push_back(std::move(u));
    dev_->kick();
    return 0;
}

// A control URB: the buffer starts with the setup packet and the data stage
// follows it. The device answers at once; the result is reaped like any URB.
int SimFile::submitControl(usbdevfs_urb* urb)
{
    if ((urb->endpoint & 0x7f) != 0 || urb->buffer_length < 8 || !urb->buffer)
        return -EINVAL;
    auto* p = static_cast<uint8_t*>(urb->buffer);
    usb_ctrlrequest s{p[0], p[1], static_cast<uint16_t>(p[2] | p[3] << 8),
                      static_cast<uint16_t>(p[4] | p[5] << 8), static_cast<uint16_t>(p[6] | p[7] << 8)};
    if (s.wLength > urb->buffer_length - 8 || s.wLength > kMaxControlLength)
        return -EINVAL;
    std::unique_ptr<SimUrb> u(new SimUrb);
    u->file = this;
    u->user = urb;
    u->userBuffer = p + 8;
    u->type = USBDEVFS_URB_TYPE_CONTROL;
    u->ep = (s.bRequestType & USB_DIR_IN) ? 0x80 : 0;
    u->flags = urb->flags;
    u->length = s.wLength;
    u->charge = static_cast<size_t>(u->length);
    if (!dev_->host->charge(u->charge))
        return -ENOMEM;
    u->copy.assign(p + 8, p + 8 + s.wLength);
    u->copy.resize(kMaxControlLength);
    dev_->stats.eps[u->ep].submitted++;
    dev_->stats.ctl[(s.bRequestType >> 5) & 3]++;
    int r;
    auto h = dev_->halted.find(0);
    if (h != dev_->halted.end() && h->second != 0) {
        if (h->second > 0 && --h->second == 0)
            dev_->halted.erase(h);
        r = -EPIPE;
    } else {
        r = dev_->control(s, u->copy.data());
    }
    u->copy.resize(static_cast<size_t>(u->length));
    u->actual = r < 0 ? 0 : ((s.bRequestType & USB_DIR_IN) ? std::min<int>(r, u->length) : u->length);
    SimUrb* raw = u.get();
    inflight.push_back(std::move(u));
    dev_->queue.push_back(raw);
    dev_->complete(raw, r < 0 ? r : 0);
    return 0;
}

int SimFile::reapUrbNdelay(usbdevfs_urb** out)
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    if (!writable_)
        return -EPERM;
    if (done.empty())
        return gone ? -ENODEV : -EAGAIN;
    std::unique_ptr<SimUrb> u = std::move(done.front());
    done.pop_front();
    dev_->host->release(u->charge);
    usbdevfs_urb* urb = u->user;
    urb->status = u->status;
    urb->actual_length = u->actual;
    urb->error_count = 0;
    if (u->type == USBDEVFS_URB_TYPE_ISO) {
        for (size_t i = 0; i < u->packets.size(); ++i) {
            urb->iso_frame_desc[i].actual_length = u->packets[i].actual_length;
            urb->iso_frame_desc[i].status = u->packets[i].status;
            if (u->packets[i].status)
                urb->error_count++;
        }
    }
    if (!u->mapped && (u->ep & USB_DIR_IN)) {
        size_t n = u->type == USBDEVFS_URB_TYPE_ISO ? u->copy.size() : static_cast<size_t>(u->actual);
        if (n)
            std::memcpy(u->userBuffer, u->copy.data(), n);
    }
    dev_->stats.eps[u->ep].reaped++;
    if (u->copy.capacity() > 0 && u->copy.capacity() <= kMaxSpareCopyBytes &&
        spareCopies_.size() < kMaxSpareCopies)
        spareCopies_.push_back(std::move(u->copy));
    *out = urb;
    updateReady();
    return 0;
}

int SimFile::discardUrb(usbdevfs_urb* urb)
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    int r = checkCall();
    if (r < 0)
        return r;
    for (auto& u : inflight) {
        if (u->user == urb) {
            dev_->stats.eps[u->ep].discarded++;
            dev_->complete(u.get(), -ENOENT);
            return 0;
        }
    }
    return -EINVAL;
}

int SimFile::claimInterface(unsigned ifno)
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    int r = checkCall();
    if (r < 0 || (r = dev_->takeFail(kOpClaim)) < 0)
        return r;
    return claimLocked(ifno);
}

int SimFile::releaseInterface(unsigned ifno)
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    int r = checkCall();
    if (r < 0)
        return r;
    auto it = dev_->claims.find(static_cast<int>(ifno));
    if (it == dev_->claims.end() || it->second != this)
        return -EINVAL;
    for (SimUrb* u : dev_->urbsOfInterface(static_cast<int>(ifno), this))
        dev_->drop(u);
    dev_->claims.erase(it);
    return 0;
}

int SimFile::setInterface(unsigned ifno, unsigned alt)
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    int r = checkCall();
    if (r < 0 || (r = claimLocked(ifno)) < 0)
        return r;
    if (!dev_->config()->find(static_cast<uint8_t>(ifno), static_cast<uint8_t>(alt)))
        return -EINVAL;
    // The old setting's endpoints are flushed, as the host controller does.
    for (SimUrb* u : dev_->urbsOfInterface(static_cast<int>(ifno), nullptr))
        dev_->complete(u, -ESHUTDOWN);
    dev_->altOf[static_cast<int>(ifno)] = static_cast<int>(alt);
    dev_->stats.setInterfaces++;
    return 0;
}

int SimFile::setConfiguration(int value)
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    int r = checkCall();
    if (r < 0 || (r = dev_->takeFail(kOpSetConfig)) < 0)
        return r;
    if (const SimConfig* c = dev_->config())
        for (uint8_t i : c->interfaces())
            if (dev_->claims.count(i))
                return -EBUSY;
    if ((r = dev_->applyConfig(value)) == 0)
        dev_->stats.setConfigs++;
    return r;
}

int SimFile::doReset(bool platform)
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    int r = checkCall();
    if (r < 0)
        return r;
    if (platform) {
        if ((r = dev_->takeFail(kOpPlatformReset)) < 0)
            return r;
        if (dev_->platformResetEnotty)
            return -ENOTTY;
        dev_->stats.platformResets++;
    } else {
        if ((r = dev_->takeFail(kOpReset)) < 0)
            return r;
        dev_->stats.resets++;
    }
    dev_->halted.clear();
    dev_->altOf.clear();
    dev_->model().reset();
    // A reset unbinds the file from its interfaces: its URBs die unreported.
    while (!inflight.empty())
        dev_->drop(inflight.front().get());
    for (auto it = dev_->claims.begin(); it != dev_->claims.end();)
        it = it->second == this ? dev_->claims.erase(it) : std::next(it);
    return 0;
}

int SimFile::reset() { return doReset(false); }

int SimFile::platformReset() { return doReset(true); }

int SimFile::endpointCall(unsigned ep, bool resetToggle)
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    int r = checkCall();
    if (r < 0)
        return r;
    uint8_t a = static_cast<uint8_t>(ep);
    if ((a & 0x7f) != 0) {
        const SimAltSetting* alt = dev_->altOfEndpoint(a, false);
        if (!alt)
            return -ENOENT;
        if ((r = claimLocked(alt->ifno)) < 0)
            return r;
    }
    dev_->halted.erase(a);
    (resetToggle ? dev_->stats.epResets : dev_->stats.clearHalts)++;
    dev_->kick();
    return 0;
}

int SimFile::resetEndpoint(unsigned ep) { return endpointCall(ep, true); }

int SimFile::clearHalt(unsigned ep) { return endpointCall(ep, false); }

void* SimFile::mapBuffer(size_t len)
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    if (gone || len == 0)
        return nullptr;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    maps_.push_back({static_cast<uint8_t*>(p), len});
    return p;
}

int SimFile::unmapBuffer(void* p, size_t len)
{
    std::lock_guard<std::mutex> lk(dev_->mu);
    maps_.erase(std::remove_if(maps_.begin(), maps_.end(),
                               [p](const Region& m) { return m.p == p; }),
                maps_.end());
    return ::munmap(p, len) < 0 ? -errno : 0;
}
