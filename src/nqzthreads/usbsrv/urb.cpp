#include "applog.h"
#include "urb.h"
#include "client.h"
#include "clientlog.h"
#include "connect.h"
#include "devtable.h"
#include "frames.h"
#include "iofile.h"
#include "mailbox.h"
#include "paths.h"
#include "protocol.h"
#include "urbcodec.h"

#include <algorithm>
#include <memory>
#include <cerrno>
#include <chrono>
#include <climits>
#include <list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

std::atomic<int> MAX_URB_IN{0x10000};
std::atomic<int> MAX_URB_OUT{0x10000};
std::atomic<int> sUrb::alive{0};

namespace {
constexpr int kPayloadMs = 10000;
constexpr size_t kScratch = 0x10000;
// How long a handle that is about to close is given to hand back the
// pieces that were discarded.
constexpr int kSettleMs = 2000;

std::atomic<UsbCtrlHandler> g_ctrl{nullptr};

constexpr int64_t kDefaultUsbfsMb = 16;  // the kernel's default usbfs_memory_mb

// The kernel's usbfs memory limit in bytes, read once; its default when
// the setting is missing or unlimited (0).
int64_t usbfsMemoryLimit()
{
    static const int64_t limit = [] {
        long mb = 0;
        if (FILE* f = std::fopen(sysPath("/sys/module/usbcore/parameters/usbfs_memory_mb").c_str(), "r")) {
            if (std::fscanf(f, "%ld", &mb) != 1)
                mb = 0;
            std::fclose(f);
        }
        return (mb > 0 ? int64_t(mb) : kDefaultUsbfsMb) << 20;
    }();
    return limit;
}

void countKiB(std::atomic<int>& counter, int bytes)
{
    if (bytes > 512)
        counter.fetch_add((bytes + 512) / 1024, std::memory_order_relaxed);
}

UsbReplyHeader urbReply(uint8_t echo, const uint8_t tag[4], uint32_t status, int32_t error)
{
    UsbReplyHeader r{};
    r.word0[3] = echo;
    r.opcode = kUsbReplyUrb;
    std::memcpy(r.tag, tag, 4);
    r.status = status;
    r.error = error;
    return r;
}

int replyUrb(ioFile* rec, const UsbReqHeader& h, uint32_t status, int32_t error)
{
    return writeReply(rec, urbReply(h.echo, h.tag, status, error));
}

// A refusal: the rest of the payload first, so the next header is read in
// step; a payload that cannot be drained ends the connection.
int refuse(ioFile* rec, const UsbReqHeader& h, int64_t rest, uint32_t status, int32_t error)
{
    if (!drainPayload(rec, rest))
        return -1;
    return replyUrb(rec, h, status, error) < 0 ? -1 : 0;
}

int ctrlStandIn(ioFile* rec, const UsbReqHeader& h, const UsbUrbHeader& u)
{
    return refuse(rec, h, u.outLength, usbRefused, usbErrNotOwner);
}

bool owns(UsbDev* d, ioFile* rec, bool* connected)
{
    int locked = muxIn(d, "submitUrb");
    bool mine = d->owner == rec;
    *connected = d->state == USB_DEV_CONNECTED;
    if (locked)
        muxOut(d);
    return mine;
}

// Transfers held by the devices of one connection.
int queuedOf(ioFile* rec)
{
    int n = 0;
    for (int i = 0; i < usb_MAXDEVS && i < kMaxUsbDevs; ++i) {
        UsbDev* d = &myDevs[i];
        int locked = muxIn(d, "queuedOf");
        if (d->owner == rec)
            n += int(d->transfers.size());
        if (locked)
            muxOut(d);
    }
    return n;
}

void unlinkFromList(UsbDev* d, sUrb* s)
{
    int locked = muxIn(d, "destroyUrb");
    d->transfers.remove(s);
    if (locked)
        muxOut(d);
}

void freeUrb(sUrb* s)
{
    if (s->dev)
        unlinkFromList(s->dev, s);
    delete s;
}

// Discards every piece of s that is still in the kernel; the reaper gets
// them back with an error status.
void cancelInFlight(UsbDev* d, sUrb* s)
{
    if (!d->fs || s->inFlight == 0)
        return;
    int last = s->isIn() ? 1 : s->nextPiece;
    for (int i = 0; i < last && i < int(s->pieces.size()); ++i) {
        usbdevfs_urb* u = s->pieces[size_t(i)];
        if (u && d->fs->discardUrb(u) == 0)
            ++s->owed;
    }
}

sUrb* byContext(UsbDev* d, const usbdevfs_urb* u)
{
    sUrb* found = nullptr;
    int locked = muxIn(d, "cb_usbSrv");
    for (sUrb* s : d->transfers)
        if (s == u->usercontext && s->owns(u)) {
            found = s;
            break;
        }
    if (locked)
        muxOut(d);
    return found;
}

bool waits(UsbDev* d, sUrb* s)
{
    if (!s->isIn() || s->type == usbXferInterrupt)
        return false;
    if (s->isIso())
        return cntUrbs(d, s->endpoint, URB_BUSY) > 2;
    sUrb* busy = getNextUrb(d, s->endpoint, URB_BUSY);
    if (busy && busy != s)
        return true;
    // Those that wait already go first.
    sUrb* first = getNextUrb(d, s->endpoint, URB_PREPARED);
    return first && first != s;
}

// Starts the waiting IN transfers of an endpoint, in order, as far as the
// queuing rules allow. One that cannot start is completed at once.
int startWaiting(UsbDev* d, int endpoint)
{
    int rc = 0;
    for (;;) {
        sUrb* w = getNextUrb(d, endpoint, URB_PREPARED);
        if (!w || waits(d, w))
            return rc;
        w->state = (w->state & ~URB_PREPARED) | URB_BUSY;
        int e = submitNextPiece(d, w);
        if (e == 0)
            continue;
        w->state &= ~URB_BUSY;
        UsbReplyHeader r = urbReply(w->word0[3], w->tag, e == -ENODEV ? usbGone : usbFailed, e);
        if (d->owner && writeReply(d->owner, r) < 0)
            rc = -1;
        w->state |= URB_DONE;
        freeUrb(w);
    }
}

// Gives a closing handle the time to hand back what was discarded; pieces
// the kernel no longer holds (a reset drops them) are counted out.
void settle(UsbDev* d)
{
    if (!d->fs)
        return;
    for (int waited = 0; waited < kSettleMs;) {
        usbdevfs_urb* u = nullptr;
        int r = d->fs->reapUrbNdelay(&u);
        if (r == 0 && u) {
            if (sUrb* s = byContext(d, u)) {
                --s->inFlight;
                if (s->owed > 0 && u->status != 0)
                    --s->owed;
            }
            continue;
        }
        if (r != -EAGAIN)
            break;
        bool owed = false;
        int locked = muxIn(d, "destroyUrbs");
        for (sUrb* s : d->transfers)
            owed = owed || (s->owed > 0 && s->inFlight > 0);
        if (locked)
            muxOut(d);
        if (!owed)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++waited;
    }
}

void dropTransfersHook(UsbDev* d, bool)
{
    destroyUrbs(d);
}
}  // namespace

// ---- piece sizes ----

void urbPieceSizes(bool fastLink, int* in, int* out)
{
    *in = fastLink ? 0x20000 : 0x10000;
    *out = fastLink ? 0x18000 : 0x10000;
}

void setUrbPieceSizes(bool fastLink)
{
    int in, out;
    urbPieceSizes(fastLink, &in, &out);
    MAX_URB_IN.store(in, std::memory_order_relaxed);
    MAX_URB_OUT.store(out, std::memory_order_relaxed);
}

// ---- the transfer record ----

sUrb::sUrb(int slot_, const UsbReqHeader& h, const UsbUrbHeader& u, const usbdevfs_iso_packet_desc* iso,
           bool video)
    : slot(slot_), endpoint(u.endpoint), type(u.type)
{
    std::memcpy(word0, h.word0, 4);
    std::memcpy(tag, h.tag, 4);
    length = isIn() ? int64_t(u.inLength) : int64_t(u.outLength);
    bytesLeft = length;
    pieceSize = isIn() ? MAX_URB_IN.load(std::memory_order_relaxed) : MAX_URB_OUT.load(std::memory_order_relaxed);
    if (type == usbXferIso) {
        isoCount = h.isoCount;
        if (iso && isoCount)
            iso_.assign(iso, iso + isoCount);
    }
    int64_t count = 1;
    if (type == usbXferBulk && !video && pieceSize > 0)
        count = length / pieceSize + ((length % pieceSize) || length == 0 ? 1 : 0);
    else if (length > INT_MAX)
        count = 0;  // no kernel buffer is that large
    else
        pieceSize = int(length);
    pieceCount = int(count);
    if (pieceCount > 0 && !piece(0))
        pieceCount = 0;
    ++alive;
}

sUrb::~sUrb()
{
    for (size_t i = 0; i < pieces.size(); ++i) {
        usbdevfs_urb* u = pieces[i];
        if (!u)
            continue;
        if (u->buffer && dev)
            dev->freeUrbBuffer(u->buffer, bufSizes[i]);
        else if (u->buffer)
            std::free(u->buffer);
        std::free(u);
    }
    --alive;
}

usbdevfs_urb* sUrb::makePiece(int i)
{
    size_t bytes = sizeof(usbdevfs_urb);
    if (isIso())
        bytes += size_t(isoCount) * sizeof(usbdevfs_iso_packet_desc);
    auto* u = static_cast<usbdevfs_urb*>(std::calloc(1, bytes));
    if (!u) {
        clientLog(ClientLine::UrbOutOfMemory, "%s ERROR OUT OF MEM %d", "sUrb", int(bytes));
        return nullptr;
    }
    static const uint8_t kTypes[4] = {USBDEVFS_URB_TYPE_ISO, USBDEVFS_URB_TYPE_INTERRUPT,
                                      USBDEVFS_URB_TYPE_CONTROL, USBDEVFS_URB_TYPE_BULK};
    u->type = kTypes[type & 3];
    u->endpoint = endpoint;
    u->usercontext = this;
    int64_t rest = length - int64_t(i) * pieceSize;
    if (length > 0)
        u->buffer_length = int(std::min<int64_t>(rest, pieceSize));
    if (isIso()) {
        u->number_of_packets = int(isoCount);
        u->flags = USBDEVFS_URB_ISO_ASAP;
        for (uint32_t k = 0; k < isoCount && k < iso_.size(); ++k) {
            u->iso_frame_desc[k].length = iso_[k].length;
            u->iso_frame_desc[k].status = iso_[k].status;
            u->iso_frame_desc[k].actual_length = 0;
        }
    }
    return u;
}

usbdevfs_urb* sUrb::piece(int i)
{
    if (i < 0 || i >= std::max(pieceCount, 1))
        return nullptr;
    size_t ix = isIn() ? 0 : size_t(i);
    if (ix < pieces.size() && pieces[ix]) {
        usbdevfs_urb* u = pieces[ix];
        if (isIn() && !isIso()) {
            // The one IN piece is used again for the next part.
            int64_t rest = length - int64_t(i) * pieceSize;
            u->buffer_length = length > 0 ? int(std::min<int64_t>(rest, pieceSize)) : 0;
            u->actual_length = 0;
            u->status = 0;
        }
        return u;
    }
    usbdevfs_urb* u = makePiece(i);
    if (!u)
        return nullptr;
    if (ix >= pieces.size()) {
        pieces.resize(ix + 1, nullptr);
        bufSizes.resize(ix + 1, 0);
    }
    pieces[ix] = u;
    return u;
}

bool sUrb::owns(const usbdevfs_urb* urb) const
{
    for (usbdevfs_urb* u : pieces)
        if (u == urb)
            return true;
    return false;
}

int submitNextPiece(UsbDev* d, sUrb* s)
{
    if (!s || s->nextPiece >= s->pieceCount)
        return -1;
    int i = s->nextPiece;
    usbdevfs_urb* u = s->piece(i);
    int r;
    if (!u) {
        r = -ENOMEM;
    } else {
        size_t ix = s->isIn() ? 0 : size_t(i);
        if (s->isIn() && u->buffer_length > 0 && !u->buffer) {
            u->buffer = d->allocUrbBuffer(u->buffer_length);
            s->bufSizes[ix] = u->buffer_length;
        }
        if (u->buffer_length > 0 && !u->buffer)
            r = -ENOMEM;
        else
            r = d->fs ? d->fs->submitUrb(u) : -ENODEV;
    }
    if (r == 0) {
        if (!s->isIn())
            countKiB(usbDtaOUT, u->buffer_length);
        ++s->nextPiece;
        ++s->inFlight;
        return 0;
    }
    s->error = r;
    s->state |= URB_ERROR;
    if (r == -ENODEV)
        s->state |= URB_ABORT;
    return r;
}

// ---- completions ----

int sendUrbCompletion(ioFile* owner, sUrb* s)
{
    if (!s || (s->state & URB_DONE))
        return 0;
    if (!owner) {
        s->state |= URB_DONE;
        return 0;
    }
    usbdevfs_urb* p = nullptr;
    if (!s->pieces.empty())
        p = s->isIn() ? s->pieces[0] : s->pieces[size_t(std::max(0, std::min<int>(s->piecesDone, int(s->pieces.size())) - 1))];
    UsbReplyHeader r = urbReply(s->word0[3], s->tag, usbDone, 0);
    const bool ok = !(s->state & (URB_ABORT | URB_ERROR));
    if (s->state & URB_ABORT) {
        r.status = usbGone;
        r.error = usbErrAborted;
    } else if (s->state & URB_ERROR) {
        r.status = usbFailed;
        r.error = s->error;
    }
    const bool final = s->piecesDone >= s->pieceCount ||
                       (s->nextPiece >= s->pieceCount && !(s->state & URB_BUSY)) || !ok;
    if (!final)
        r.opcode = kUsbReplyUrbPiece;
    iovec iov[2];
    int n = 0;
    std::vector<uint8_t> desc;
    if (ok && p) {
        if (s->isIso())
            setReplyIsoCount(r, uint32_t(p->number_of_packets));
        if (s->isIn()) {
            countKiB(usbDtaIN, p->actual_length);
            size_t data = size_t(std::max(0, p->actual_length));
            if (s->isIso()) {
                uint32_t np = uint32_t(p->number_of_packets);
                desc.resize(size_t(np) * kUsbIsoDescSize);
                // The kernel placed the packets at their full lengths.
                size_t room = size_t(std::max(0, s->bufSizes.empty() ? 0 : s->bufSizes[0]));
                data = buildIsoCompletion(p->iso_frame_desc, np, static_cast<uint8_t*>(p->buffer),
                                          p->buffer ? room : 0, desc.data());
                iov[n++] = {desc.data(), desc.size()};
            }
            if (data && p->buffer)
                iov[n++] = {p->buffer, data};
        }
    }
    if (writeReply(owner, r, n ? iov : nullptr, n) < 0)
        return -1;
    if (final) {
        s->state |= URB_DONE;
        return 0;
    }
    if (p && p->buffer && s->dev) {
        s->dev->freeUrbBuffer(p->buffer, s->bufSizes[0]);
        p->buffer = nullptr;
        s->bufSizes[0] = 0;
    }
    return 1;
}

// ---- the reaper ----

namespace {
int reaped(UsbDev* d, sUrb* s, usbdevfs_urb* u)
{
    --s->inFlight;
    if (s->owed > 0 && u->status != 0)
        --s->owed;
    const bool wasBusy = s->state & URB_BUSY;
    bool more = false;
    ++s->piecesDone;
    if (s->state & (URB_ERROR | URB_ABORT | URB_DONE | URB_DISCARDED)) {
        if (s->inFlight == 0)
            s->state &= ~URB_BUSY;
    } else if (u->status != 0) {
        // Interrupt pieces too: a halted endpoint must be seen to be cleared.
        s->state |= URB_ERROR;
        s->error = u->status;
        cancelInFlight(d, s);
        if (s->inFlight == 0)
            s->state &= ~URB_BUSY;
    } else if (!s->isIn()) {
        s->bytesLeft -= u->buffer_length;
        if (s->piecesDone >= s->pieceCount)
            s->state &= ~URB_BUSY;
    } else {
        s->bytesLeft -= u->actual_length;
        more = s->nextPiece < s->pieceCount && u->actual_length == u->buffer_length;
        if (!more) {
            s->nextPiece = s->pieceCount;
            s->state &= ~URB_BUSY;
        }
    }
    int rc = 0;
    ioFile* owner = d->owner;
    if (!(s->state & (URB_DONE | URB_DISCARDED)) &&
        (s->piecesDone >= s->pieceCount || s->isIn() || (s->state & (URB_ERROR | URB_ABORT)))) {
        // The data of a full piece goes out before the next is asked for.
        rc = sendUrbCompletion(owner, s);
        if (rc == 1) {
            rc = 0;
            if (submitNextPiece(d, s) < 0) {
                s->state &= ~URB_BUSY;
                rc = sendUrbCompletion(owner, s);
            }
        }
    }
    const int ep = s->endpoint;
    const bool ended = wasBusy && !(s->state & URB_BUSY) && s->isIn();
    if ((s->state & (URB_DONE | URB_DISCARDED)) && s->inFlight == 0)
        freeUrb(s);
    if (ended && startWaiting(d, ep) < 0)
        rc = -1;
    return rc < 0 ? -1 : 0;
}

// The piece u of the transfer s whose payload is still being read is back:
// counted, its buffer freed for the next piece. A failed piece fails the
// transfer; its completion goes out once the payload is read.
void reapedWhileFilling(UsbDev* d, sUrb* s, usbdevfs_urb* u)
{
    --s->inFlight;
    ++s->piecesDone;
    if (s->owed > 0 && u->status != 0)
        --s->owed;
    if (u->status != 0) {
        if (!(s->state & URB_ERROR)) {
            s->state |= URB_ERROR;
            s->error = u->status;
            cancelInFlight(d, s);
        }
    } else if (!(s->state & URB_ERROR)) {
        s->bytesLeft -= u->buffer_length;
    }
    for (size_t i = 0; i < s->pieces.size(); ++i) {
        if (s->pieces[i] != u)
            continue;
        d->freeUrbBuffer(u->buffer, s->bufSizes[i]);
        u->buffer = nullptr;
        s->bufSizes[i] = 0;
        break;
    }
}

// Reaps what the device has finished while the payload of the OUT transfer
// filling is read: its own pieces are only counted (its last piece is never
// submitted yet, so its completion stays with the reaper), other transfers
// are completed as the reaper would. A device that has gone is left to the
// reaper.
void reapDuringPayload(UsbDev* d, sUrb* filling)
{
    while (d->fs) {
        usbdevfs_urb* u = nullptr;
        if (d->fs->reapUrbNdelay(&u) != 0 || !u)
            return;
        sUrb* s = byContext(d, u);
        if (!s)
            continue;
        if (!(s->state & (URB_DONE | URB_DISCARDED | URB_ERROR | URB_ABORT))) {
            usbdevfs_urb* expect = s->isIn() ? s->pieces[0]
                                             : (size_t(s->piecesDone) < s->pieces.size() ? s->pieces[size_t(s->piecesDone)] : nullptr);
            if (u != expect)
                continue;
        }
        if (s == filling)
            reapedWhileFilling(d, s, u);
        else
            reaped(d, s, u);
    }
}
}  // namespace

int cb_usbSrv(ioFile* rec, unsigned)
{
    const int slot = rec ? rec->user : -1;
    if (!usbIndexValid(slot))
        return -1;
    UsbDev* d = &myDevs[slot];
    if (!d->fs)
        return -1;
    usbdevfs_urb* u = nullptr;
    int r = d->fs->reapUrbNdelay(&u);
    if (r < 0) {
        if (r == -ENODEV) {
            int locked = muxIn(d, "cb_usbSrv");
            d->gone = true;
            ioFile* owner = d->owner;
            if (locked)
                muxOut(d);
            UsbDeviceHooks& hooks = usbDeviceHooks();
            if (hooks.takeAway)
                hooks.takeAway(owner, slot, TakeReason::Gone);
            else
                releaseOwnedDevice(owner, slot);
        } else if (r == -EINTR) {
            LOGF_DEBUG("usbsrv", kLogConsole, "%s% d EINTR", "cb_usbSrv", 2132);
        }
        return 0;
    }
    if (d->epollRec != rec || !u)
        return -1;
    sUrb* s = byContext(d, u);
    if (!s)
        return -1;
    // In order, unless the transfer is already over: then its discarded
    // pieces may come back in any order.
    if (!(s->state & (URB_DONE | URB_DISCARDED | URB_ERROR | URB_ABORT))) {
        usbdevfs_urb* expect = s->isIn() ? s->pieces[0] : (size_t(s->piecesDone) < s->pieces.size() ? s->pieces[size_t(s->piecesDone)] : nullptr);
        if (u != expect)
            return -1;
    }
    return reaped(d, s, u);
}

// ---- discarding and destroying ----

bool discardUrb(UsbDev* d, sUrb* s)
{
    if (!s || !d)
        return false;
    // A closed handle holds nothing of it any more.
    if (!d->fs || s->inFlight <= 0)
        return true;
    if (!(s->state & URB_DISCARDED))
        cancelInFlight(d, s);
    s->state |= URB_DISCARDED;
    return false;
}

void destroyUrb(sUrb* s)
{
    if (!s || !s->dev || !usbIndexValid(s->slot))
        return;
    if (discardUrb(s->dev, s))
        freeUrb(s);
}

void destroyUrbs(UsbDev* d)
{
    if (!d)
        return;
    int locked = muxIn(d, "destroyUrbs");
    std::list<sUrb*> all = d->transfers;
    ioFile* owner = d->owner;
    if (locked)
        muxOut(d);
    for (sUrb* s : all) {
        if (!(s->state & URB_DISCARDED))
            discardUrb(d, s);
        if ((s->state & URB_ABORT) && !(s->state & URB_DONE))
            sendUrbCompletion(owner, s);
        s->state |= URB_DONE;
    }
    settle(d);
    for (sUrb* s : all) {
        // What the kernel still holds after settling it no longer will
        // hand back: the handle closes next.
        s->inFlight = 0;
        freeUrb(s);
    }
}

void markUrbsAborted(UsbDev* d)
{
    if (!d)
        return;
    int locked = muxIn(d, "disconnect");
    for (sUrb* s : d->transfers) {
        s->state |= URB_ABORT;
        s->error = -ENODEV;
        for (usbdevfs_urb* u : s->pieces)
            if (u)
                u->status = usbErrNoDevice;
    }
    if (locked)
        muxOut(d);
}

int freeLeftoverUrbs(UsbDev* d)
{
    if (!d || d->fs)
        return 0;
    int locked = muxIn(d, "freeLeftoverUrbs");
    std::list<sUrb*> all;
    all.swap(d->transfers);
    if (locked)
        muxOut(d);
    for (sUrb* s : all)
        delete s;
    return int(all.size());
}

int dropLeftoverUrbsLocked(UsbDev* d)
{
    if (!d)
        return 0;
    std::list<sUrb*> all;
    all.swap(d->transfers);
    for (sUrb* s : all)
        delete s;
    return int(all.size());
}

// ---- lookups ----

namespace {
bool matches(const sUrb* s, int endpoint, unsigned mask)
{
    if ((s->state & URB_DISCARDED) != (mask & URB_DISCARDED))
        return false;
    if (endpoint >= 0 && s->endpoint != endpoint)
        return false;
    return (s->state & mask & ~URB_DISCARDED) != 0;
}
}  // namespace

sUrb* findsUrb(UsbDev* d, const uint8_t tag[4])
{
    sUrb* found = nullptr;
    int locked = muxIn(d, "findsUrb");
    for (sUrb* s : d->transfers)
        if (std::memcmp(s->tag, tag, 4) == 0) {
            found = s;
            break;
        }
    if (locked)
        muxOut(d);
    return found;
}

int cntUrbs(UsbDev* d, int endpoint, unsigned mask)
{
    int n = 0;
    int locked = muxIn(d, "cntUrbs");
    for (sUrb* s : d->transfers)
        n += matches(s, endpoint, mask);
    if (locked)
        muxOut(d);
    return n;
}

sUrb* getNextUrb(UsbDev* d, int endpoint, unsigned mask)
{
    sUrb* found = nullptr;
    int locked = muxIn(d, "getNextUrb");
    for (sUrb* s : d->transfers)
        if (matches(s, endpoint, mask)) {
            found = s;
            break;
        }
    if (locked)
        muxOut(d);
    return found;
}

bool drainPayload(ioFile* rec, int64_t n)
{
    if (n <= 0)
        return true;
    // Taken for the drain only: a buffer per thread would be part of every
    // thread's static TLS, touched (zeroed) at each thread's start.
    const int size = int(std::min<int64_t>(n, int64_t(kScratch)));
    std::unique_ptr<char[]> scratch(new (std::nothrow) char[size_t(size)]);
    if (!scratch)
        return false;
    while (n > 0) {
        int chunk = int(std::min<int64_t>(n, int64_t(size)));
        if (ioFile::read(rec, scratch.get(), chunk, kPayloadMs) != chunk)
            return false;
        n -= chunk;
    }
    return true;
}

// ---- opcode 8 ----

namespace {

// What a step of a transfer request leaves: none when the request goes on,
// else submitUrb's result, the request being answered (or the stream out
// of step).
using Answered = std::optional<int>;

// The transfer's header and an isochronous transfer's packet descriptors.
Answered readUrbRequest(ioFile* rec, const UsbReqHeader& h, UsbUrbHeader& u,
                        std::vector<usbdevfs_iso_packet_desc>& iso)
{
    uint8_t raw[kUsbUrbHeaderSize];
    if (ioFile::read(rec, reinterpret_cast<char*>(raw), int(sizeof raw), kPayloadMs) != int(sizeof raw)) {
        // The stream is out of step now: answer and end.
        replyUrb(rec, h, usbFailed, usbErrProtocol);
        return -1;
    }
    decodeUrbHeader(raw, sizeof raw, u);
    if (u.type != usbXferIso)
        return {};
    const uint32_t n = h.isoCount;
    if (n > kMaxIsoPackets)
        return refuse(rec, h, int64_t(n) * int64_t(kUsbIsoDescSize) + u.outLength, usbFailed,
                      usbErrProtocol);
    std::vector<uint8_t> descs(size_t(n) * kUsbIsoDescSize);
    if (n &&
        ioFile::read(rec, reinterpret_cast<char*>(descs.data()), int(descs.size()), kPayloadMs) !=
            int(descs.size())) {
        replyUrb(rec, h, usbFailed, usbErrProtocol);
        return -1;
    }
    iso.resize(n);
    decodeIsoRequest(descs.data(), descs.size(), n, iso.data());
    return {};
}

// A transfer other than control may go when the client owns the device
// and is connected, the type is one the device takes, its handle is open
// and the client's queue has room; an isochronous transfer's packets fit
// its length (an IN's buffer becomes their sum), and a transfer that goes
// to the kernel in one piece fits what the kernel would take for one.
Answered checkTransfer(ioFile* rec, const UsbReqHeader& h, UsbUrbHeader& u,
                       const std::vector<usbdevfs_iso_packet_desc>& iso, UsbDev* d)
{
    const int64_t outLen = u.outLength;
    bool connected = false;
    if (!owns(d, rec, &connected) || !connected)
        return refuse(rec, h, outLen, usbRefused, usbErrNotOwner);
    if (u.type > usbXferBulk)
        return refuse(rec, h, outLen, usbDone, 0);
    if (!d->fs)
        return refuse(rec, h, outLen, usbFailed, usbErrNoDevice);
    if (queuedOf(rec) >= kMaxQueuedUrbs)
        return refuse(rec, h, outLen, usbFailed, usbErrNotOwner);
    const bool in = u.endpoint & 0x80;
    if (u.type == usbXferIso) {
        int64_t sum = 0;
        for (const auto& p : iso)
            sum += p.length;
        if (sum > (in ? int64_t(u.inLength) : outLen))
            return refuse(rec, h, outLen, usbFailed, usbErrProtocol);
        // The packets are all the data an isochronous IN can carry: the
        // buffer is their sum, not the length the client declared.
        if (in)
            u.inLength = uint32_t(sum);
    }
    const bool onePiece = u.type != usbXferBulk || d->video;
    if (onePiece && (in ? int64_t(u.inLength) : outLen) > usbfsMemoryLimit())
        return refuse(rec, h, outLen, usbFailed, usbErrProtocol);
    return {};
}

// The transfer made and put on the device's list (as prepared); null when
// the request was answered (*answered). An IN transfer carries no OUT
// data: stray bytes are read and dropped, never parsed as the next header.
sUrb* queueTransfer(ioFile* rec, const UsbReqHeader& h, const UsbUrbHeader& u,
                    std::vector<usbdevfs_iso_packet_desc>& iso, UsbDev* d, bool in,
                    Answered* answered)
{
    int64_t rest = u.outLength;
    if (in) {
        if (!drainPayload(rec, rest)) {
            *answered = -1;
            return nullptr;
        }
        rest = 0;
    }
    sUrb* s = new (std::nothrow) sUrb(u.slot, h, u, iso.empty() ? nullptr : iso.data(), d->video);
    if (!s || s->broken()) {
        clientLog(ClientLine::UrbMemFault, "%s Error: new purb:%p mem fault!?", "submitUrb", static_cast<void*>(s));
        delete s;
        *answered = refuse(rec, h, rest, usbFailed, usbErrNoDevice);
        return nullptr;
    }
    s->dev = d;
    s->state = URB_PREPARED;
    int locked = muxIn(d, "submitUrb");
    d->transfers.push_back(s);
    if (locked)
        muxOut(d);
    return s;
}

// A payload that stalls or breaks: nothing partial goes to the device, and
// the stream is out of step.
int payloadBroken(ioFile* rec, const UsbReqHeader& h, UsbDev* d, sUrb* s)
{
    s->filling = false;
    s->state |= URB_ERROR | URB_DONE;
    cancelInFlight(d, s);
    replyUrb(rec, h, usbFailed, usbErrProtocol);
    if (s->inFlight == 0)
        freeUrb(s);
    return -1;
}

// An OUT transfer's payload, read piece by piece; each piece goes to the
// device as soon as it is read, so the device works while the rest comes.
// *e: the last submission's result.
Answered fillAndSubmit(ioFile* rec, const UsbReqHeader& h, UsbDev* d, sUrb* s, int64_t outLen,
                       int* e)
{
    int64_t used = 0;
    s->filling = true;
    for (int i = 0; i < s->pieceCount && *e == 0; ++i) {
        usbdevfs_urb* p = s->piece(i);
        if (!p) {
            *e = -ENOMEM;
            break;
        }
        const int len = p->buffer_length;
        if (len > 0) {
            p->buffer = d->allocUrbBuffer(len);
            s->bufSizes[size_t(i)] = len;
            if (!p->buffer) {
                *e = -ENOMEM;
                break;
            }
            if (ioFile::read(rec, static_cast<char*>(p->buffer), len, kPayloadMs) != len)
                return payloadBroken(rec, h, d, s);
            used += len;
        }
        *e = submitNextPiece(d, s);
        if (*e == 0 && s->nextPiece < s->pieceCount) {
            reapDuringPayload(d, s);
            if (s->state & URB_ERROR)
                break;
        }
    }
    s->filling = false;
    if (*e < 0 && !drainPayload(rec, outLen - used)) {
        s->state |= URB_DONE;
        cancelInFlight(d, s);
        return -1;
    }
    if (*e == 0 && (s->state & URB_ERROR)) {
        // A piece failed while the payload came: the rest of it is read
        // and dropped, and the failure is the transfer's completion.
        if (!drainPayload(rec, outLen - used)) {
            s->state |= URB_DONE;
            if (s->inFlight == 0)
                freeUrb(s);
            return -1;
        }
        if (s->inFlight == 0)
            s->state &= ~URB_BUSY;
        const int rc = sendUrbCompletion(rec, s);
        if ((s->state & URB_DONE) && s->inFlight == 0)
            freeUrb(s);
        return rc < 0 ? -1 : 0;
    }
    return {};
}

// A transfer that could not be submitted: the answer is this reply, and
// pieces already in flight are called back.
int submissionFailed(ioFile* rec, const UsbReqHeader& h, UsbDev* d, sUrb* s, int e)
{
    s->state |= URB_ERROR | URB_DONE;
    cancelInFlight(d, s);
    if (s->inFlight == 0) {
        s->state &= ~URB_BUSY;
        freeUrb(s);
    }
    return replyUrb(rec, h, e == -ENODEV ? usbGone : usbFailed, e) < 0 ? -1 : 0;
}

}  // namespace

int submitUrb(ioFile* rec, const UsbReqHeader& h)
{
    UsbUrbHeader u{};
    std::vector<usbdevfs_iso_packet_desc> iso;
    if (const Answered a = readUrbRequest(rec, h, u, iso))
        return *a;
    if (!isDevOnPort(u.slot, u.port))
        return refuse(rec, h, u.outLength, usbFailed, usbErrNoDevice);
    if (u.type == usbXferControl) {
        UsbCtrlHandler fn = g_ctrl.load();
        return (fn ? fn : ctrlStandIn)(rec, h, u);
    }
    UsbDev* d = &myDevs[u.slot];
    if (const Answered a = checkTransfer(rec, h, u, iso, d))
        return *a;
    const bool in = u.endpoint & 0x80;
    Answered answered;
    sUrb* s = queueTransfer(rec, h, u, iso, d, in, &answered);
    if (!s)
        return *answered;
    // An IN transfer behind others of its endpoint waits its turn.
    if (waits(d, s))
        return 0;
    s->state = URB_BUSY;
    int e = 0;
    if (in) {
        e = submitNextPiece(d, s);
    } else if (const Answered a = fillAndSubmit(rec, h, d, s, u.outLength, &e)) {
        return *a;
    }
    if (e == 0)
        return 0;
    return submissionFailed(rec, h, d, s, e);
}

// ---- opcodes 9 and 11 ----

int opUnlinkUrb(ioFile* rec, const UsbReqHeader& h)
{
    uint8_t tag[4];
    UsbReplyHeader r = makeReplyHeader(h, usbDone, 0);
    if (ioFile::read(rec, reinterpret_cast<char*>(tag), 4, kPayloadMs) != 4) {
        r.status = usbFailed;
        r.error = usbErrProtocol;
        writeReply(rec, r);
        return 0;
    }
    for (int i = std::min(usb_MAXDEVS, kMaxUsbDevs) - 1; i >= 0; --i) {
        UsbDev* d = &myDevs[i];
        bool connected = false;
        if (!owns(d, rec, &connected))
            continue;
        sUrb* s = findsUrb(d, tag);
        if (!s)
            continue;
        // One in the kernel goes when the reaper gets it back, without a
        // completion; the reaper then starts the next waiting one.
        destroyUrb(s);
        break;
    }
    writeReply(rec, r);
    return 0;
}

int opAbortEndpoint(ioFile* rec, const UsbReqHeader& h)
{
    uint8_t p[3];
    if (ioFile::read(rec, reinterpret_cast<char*>(p), 3, kPayloadMs) != 3)
        return -1;
    const int slot = p[0], port = p[1], ep = p[2];
    auto answer = [&](uint32_t st, int32_t er) { return writeReply(rec, makeReplyHeader(h, st, er)) < 0 ? -1 : 0; };
    if (!isDevOnPort(slot, port))
        return answer(usbFailed, usbErrNoDevice);
    UsbDev* d = &myDevs[slot];
    int locked = muxIn(d, "opAbortEndpoint");
    const bool connected = d->state == USB_DEV_CONNECTED;
    ioFile* owner = d->owner;
    std::list<sUrb*> all = d->transfers;
    if (locked)
        muxOut(d);
    // The handle is the owner's: only the owner may even look at it.
    if (connected && owner != rec)
        return answer(usbRefused, usbErrNotOwner);
    if (!connected || !d->fs)
        return answer(usbFailed, usbErrProtocol);
    int rc = 0;
    for (sUrb* s : all) {
        if (s->endpoint != ep || (s->state & URB_DONE))
            continue;
        discardUrb(d, s);
        s->state = (s->state & ~URB_DISCARDED) | URB_ABORT;
        if (s->inFlight == 0) {
            s->state &= ~(URB_BUSY | URB_PREPARED);
            if (sendUrbCompletion(rec, s) < 0)
                rc = -1;
            if (s->state & URB_DONE)
                freeUrb(s);
        }
    }
    if (rc < 0)
        return -1;
    return answer(usbDone, 0);
}

// ---- wiring ----

void setControlTransferHandler(UsbCtrlHandler fn)
{
    g_ctrl.store(fn);
}

ioFile* attachReaper(ioFile* owner, int slot)
{
    if (!owner || !owner->owner || !usbIndexValid(slot))
        return nullptr;
    UsbDev* d = &myDevs[slot];
    if (!d->fs)
        return nullptr;
    ioFile* r = ioFile::create(owner->epollFd, owner->owner, nullptr, d->fs->pollFd(), slot);
    if (!r)
        return nullptr;
    ioFile::setHandler(r, cb_usbSrv);
    ioFile::wantWrite(r);
    int locked = muxIn(d, "attachReaper");
    d->epollRec = r;
    if (locked)
        muxOut(d);
    return r;
}

void installUrbHandlers()
{
    registerUsbHandler(8, submitUrb);
    registerUsbHandler(9, opUnlinkUrb);
    registerUsbHandler(11, opAbortEndpoint);
    setDeviceEventHandler(cb_usbSrv);
    UsbDeviceHooks& hooks = usbDeviceHooks();
    if (!hooks.dropTransfers)
        hooks.dropTransfers = dropTransfersHook;
}
