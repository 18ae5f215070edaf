#include "client.h"
#include "connect.h"
#include "byteorder.h"
#include "devtable.h"
#include "fileutil.h"
#include "frames.h"
#include "gpio.h"
#include "hotplug.h"
#include "iofile.h"
#include "param.h"
#include "param_access.h"
#include "paramdefs.h"
#include "portpower.h"
#include "product.h"
#include "protocol.h"
#include "ptable.h"
#include "records.h"
#include "server.h"
#include "tcp.h"
#include "ticks.h"
#include "tls.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

const char* const TASK_USBPRCS = "UsbSrvdPrcs";
std::atomic<int> UsbSrvPrcs::alive{0};

namespace {
constexpr int kPayloadMs = 10000;
// Four full records and their overhead: a 64 KiB piece of a payload in
// one socket read.
constexpr int kTlsReadBuffer = 4 * (16384 + 256) + 64;
constexpr int kHandlerSlots = 32;
constexpr int64_t kHousekeepingTicks = 100;
constexpr int64_t kResetFailOffTicks = 100;
constexpr long kSwPowerCycleOnResetFail = 0x8000;
std::atomic<UsbOpHandler> g_handlers[kHandlerSlots] = {};

uint32_t lowTicks()
{
    return uint32_t(getTicks());
}

bool saltRequest(uint32_t op)
{
    return op == 1 || op == 27 || op == 31;
}

bool blinks()
{
    return productHas(ModelFeature::ClientBlink);
}

struct DefaultHandlers {
    DefaultHandlers()
    {
        const struct {
            uint32_t op;
            UsbOpHandler fn;
        } rows[] = {
            {1, opHello},          {16, opKeepAlive},  {22, opTagList},    {23, opConnectedMask},
            {24, opServerName},    {27, opServerInfo}, {31, opServerInfo},
        };
        for (const auto& r : rows)
            g_handlers[r.op].store(r.fn);
    }
};
const DefaultHandlers g_defaultHandlers;

// One request: the header (the first byte without waiting, the rest with
// the payload limit) and its handler. *waiting: no byte of a header was
// there yet (the socket has to become readable first).
int dispatchOne(ioFile* rec, bool* waiting)
{
    *waiting = false;
    TcpConnection* c = rec->conn;
    if (!c)
        return -1;
    uint8_t raw[kUsbReqHeaderSize];
    int got = c->readRaw(reinterpret_cast<char*>(raw), int(sizeof raw), 0);
    if (got == 0 && c->ssl) {
        // A TLS record that came in pieces yields no byte yet; only a
        // closed or failed socket ends the client here.
        char b;
        ssize_t p = recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (p == 0 || (p < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return -1;
        *waiting = true;
        return 0;
    }
    if (got < 1)
        return -1;
    if (got < int(sizeof raw)) {
        // Segment boundaries fall inside headers under load: the rest of
        // a started header gets the payload limit.
        int want = int(sizeof raw) - got;
        if (ioFile::read(rec, reinterpret_cast<char*>(raw) + got, want, kPayloadMs) != want)
            return -1;
    }
    rec->user2 = int(lowTicks());
    UsbReqHeader h;
    decodeReqHeader(raw, sizeof raw, h);
    const UsbOpcodeInfo& info = usbOpcodeInfo(h.opcode);
    int res = -1;
    if (info.cls == UsbOpClass::Ignored) {
        res = 3;
    } else if (info.cls == UsbOpClass::Handled) {
        UsbOpHandler fn = usbHandler(h.opcode);
        res = fn ? fn(rec, h) : -1;
    }
    if (saltRequest(h.opcode))
        rec->user3 = res == 0 ? int(reqTagValue(h)) : 0;
    if (blinks())
        gpio.activityBlink();
    return res;
}

int vlanIdOfRow(int row)
{
    std::string t = paramText(pk::ipvlan_id_, row);
    if (t.empty())
        return -1;
    return int(std::strtol(t.c_str(), nullptr, 10));
}
}  // namespace

// ---- the task ----

namespace {
// A client blocked writing to a peer that reads nothing would keep its
// devices until the write limit: another client that takes one over makes
// the owner abandon the write (and end), in the owner's own thread.
bool stealAbandonsWrite(ioFile* rec)
{
    UsbSrvPrcs* self = rec ? dynamic_cast<UsbSrvPrcs*>(rec->owner) : nullptr;
    return self && Task::current() == self && self->mailbox() && self->mailbox()->stealWaiting();
}
}  // namespace

UsbSrvPrcs::UsbSrvPrcs(TcpConnection* c, bool tlsPending)
    : Task(TASK_USBPRCS), connection(c), mailbox_(std::make_shared<ClientMailbox>()), tlsPending_(tlsPending)
{
    setFrameWriteGiveUp(stealAbandonsWrite);
    if (!connection)
        return;
    // Waits inside reads and writes watch the pipe of the connection's
    // owner: that is this task from now on.
    connection->owner = this;
    record = ioFile::create(epollFd(), this, connection, -1, 0);
    if (record)
        ++alive;
}

UsbSrvPrcs::~UsbSrvPrcs()
{
    // A PM_FIN may end the thread in any wait: the end runs here then.
    end();
}

unsigned UsbSrvPrcs::msgHdlr(PipeMsg* msg)
{
    unsigned flags = msg->flags;
    if (flags & PM_USBMAIL)
        mail_ = true;
    return flags & ~(PM_HUP | PM_USBMAIL);
}

bool UsbSrvPrcs::handshake()
{
    connection->ssl = tlsAccept(connection);
    if (!connection->ssl)
        return false;
    // Every read and write of the session goes through the TLS engine,
    // which runs the socket non-blocking anyway: leaving it so (and the
    // connection knowing it) spares the mode's check and switch around
    // every record. A transfer's payload comes as a stream of full records:
    // one socket read takes as many of them as the read buffer holds, and
    // the session takes each record's header and body from there. (The
    // library's own read-ahead would move what it read beyond a record to
    // its buffer's start before every record.)
    connection->setNonBlocking();
    tlsBufferReads(connection->ssl, kTlsReadBuffer);
    char info[140] = "";
    connection->tlsInfo(info, sizeof info);
    UsbSrvd::setSslInfo(info);
    return true;
}

void UsbSrvPrcs::run()
{
    mailbox_->setOwnerTaskId(id());
    const long heartbeat = paramInt(pk::dsv_heartbeat, 180);
    if (!record || (tlsPending_ && !handshake())) {
        end();
        return;
    }
    tlsPending_ = false;
    ioFile::setHandler(record, cb_handleCientReq);
    ioFile::wantRead(record);
    record->user2 = int(lowTicks());
    int64_t nextHousekeeping = getTicks() - 1;
    // Mail that came before the task had its id carried no wake-up.
    if (mailbox_->size() && drainMailbox() < 0) {
        end();
        return;
    }
    for (;;) {
        // Mail noted inside a wait (a write, the handshake) brings no second
        // wake-up: look without blocking then.
        const bool mailWaits = mail_.load() || mailbox_->size();
        int r = pollEvents(mailWaits ? 0 : 5000);
        if (r >= 0 && (mail_.exchange(false) || mailbox_->size()) && drainMailbox() < 0)
            break;
        int64_t now = getTicks();
        if (nextHousekeeping < now) {
            nextHousekeeping = now + kHousekeepingTicks;
            urbHousekeeping(record);
        }
        if (r == 0 && mailWaits) {
            // Not a silent pass: it did not wait.
        } else if (r == 0 && heartbeat != 0) {
            int32_t idle = int32_t(uint32_t(now) - uint32_t(record->user2));
            if (idle > heartbeat * 100)
                break;
        } else if (r < 0) {
            break;
        }
    }
    end();
}

void UsbSrvPrcs::end()
{
    if (record)
        releaseAllOpenDevices(record);
    // Items that came too late are dropped; their senders are woken.
    if (mailbox_)
        mailbox_->close();
    if (record) {
        epollDel(record->fd);
        // The connection closes the socket below; its number may belong to
        // another task's new descriptor at once, so nothing here uses it.
        record->fd = -1;
    }
    if (connection) {
        connection->close();
        delete connection;
        connection = nullptr;
    }
    // Counted out only once the connection is gone: a client that is
    // still shutting its TLS session down still counts.
    if (record) {
        record->conn = nullptr;
        ioFile::destroy(record);
        --alive;
    }
}

int UsbSrvPrcs::drainMailbox()
{
    if (!mailbox_)
        return 0;
    std::deque<MailItem> items = mailbox_->take();
    int rc = 0;
    for (MailItem& it : items) {
        if (it.kind == MailItem::Notice) {
            if (rc == 0 && writeNotice(record, it.notice) < 0)
                rc = -1;
        } else {
            UsbDeviceHooks& hooks = usbDeviceHooks();
            bool let = true;
            if (hooks.takeAway)
                let = hooks.takeAway(record, it.slot, it.reason);
            else
                releaseOwnedDevice(record, it.slot);
            // A port-wide release tells the client why, after the device's
            // transfers were answered.
            if (let && it.notice.code && rc == 0 && writeNotice(record, it.notice) < 0)
                rc = -1;
        }
        if (it.waiter)
            it.waiter->wake(true);
    }
    return rc;
}

// ---- dispatch ----

void registerUsbHandler(uint32_t opcode, UsbOpHandler h)
{
    if (opcode > 0 && opcode < kHandlerSlots)
        g_handlers[opcode].store(h);
}

UsbOpHandler usbHandler(uint32_t opcode)
{
    return opcode < kHandlerSlots ? g_handlers[opcode].load() : nullptr;
}

int cb_handleCientReq(ioFile* rec, unsigned)
{
    bool waiting = false;
    int res = dispatchOne(rec, &waiting);
    // Bytes that wait inside the session (decrypted, or in its read
    // buffer) never make the socket readable again. A record that has only
    // partly come is the socket's to finish: the task waits for it with
    // its devices' completions instead of turning here.
    while (res >= 0 && !waiting && rec->conn && rec->conn->ssl && tlsReadPending(rec->conn->ssl))
        res = dispatchOne(rec, &waiting);
    return res;
}

// ---- the small requests ----

int opHello(ioFile* rec, const UsbReqHeader& h)
{
    uint8_t p[6];
    size_t n = encodeHelloPayload(p);
    return writeReply(rec, makeReplyHeader(h, usbFailed, usbErrFixed), p, n);
}

int opServerInfo(ioFile* rec, const UsbReqHeader& h)
{
    uint8_t p[16];
    const char* name = h.opcode == 31 ? product_params.default_name : nullptr;
    size_t n = encodeServerInfo(uint16_t(usbPortCount()), uint16_t(usb_MAXDEVS), name, p);
    return writeReply(rec, makeReplyHeader(h, usbDone, 0), p, n);
}

int opServerName(ioFile* rec, const UsbReqHeader& h)
{
    char text[65] = "";
    Param* p = paramTable().ref(pk::sys_name);
    int len = p ? p->toString(text, sizeof text, true) : -1;
    if (len < 0)
        return writeReply(rec, makeReplyHeader(h, usbDone, usbErrFailed), nullptr, 0);
    return writeReply(rec, makeReplyHeader(h, usbDone, 0), text, size_t(len));
}

int opKeepAlive(ioFile* rec, const UsbReqHeader& h)
{
    uint8_t v[4];
    if (ioFile::read(rec, reinterpret_cast<char*>(v), 4, kPayloadMs) != 4)
        return -1;
    rec->user1 = int(getBe32(v));
    rec->user2 = int(lowTicks());
    return writeReply(rec, makeReplyHeader(h, usbDone, 0), v, sizeof v);
}

int opConnectedMask(ioFile* rec, const UsbReqHeader& h)
{
    bool connected[32] = {};
    const int n = std::min(usb_MAXDEVS, 32);
    for (int j = 0; j < n; ++j) {
        UsbDev* d = &myDevs[j];
        int locked = muxIn(d, "opConnectedMask");
        connected[j] = d->state == USB_DEV_CONNECTED;
        const int port = d->port;
        if (locked)
            muxOut(d);
        // Devices of ports bound to another VLAN are not this client's to see.
        if (connected[j] && !portVisibleOnVlan(port, rec))
            connected[j] = false;
    }
    uint8_t mask[4];
    encodeConnectedMask(connected, unsigned(n), mask);
    return writeReply(rec, makeReplyHeader(h, usbDone, 0), mask, sizeof mask);
}

int opTagList(ioFile* rec, const UsbReqHeader& h)
{
    const int ports = std::min<int>(usbPortCount(), kUsbTagListPorts);
    std::vector<std::string> tags(static_cast<size_t>(ports)), dscr(static_cast<size_t>(ports));
    std::vector<const char*> tp(size_t(ports), nullptr), dp(size_t(ports), nullptr);
    for (int p = 1; p <= ports; ++p) {
        if (!portVisibleOnVlan(p, rec))
            continue;
        tags[size_t(p - 1)] = paramText(pk::dsv_tag_, p).substr(0, 32);
        dscr[size_t(p - 1)] = paramText(pk::dsv_dscr_, p).substr(0, 128);
        tp[size_t(p - 1)] = tags[size_t(p - 1)].c_str();
        dp[size_t(p - 1)] = dscr[size_t(p - 1)].c_str();
    }
    std::vector<uint8_t> list = buildTagList(tp.data(), dp.data(), unsigned(ports));
    return writeReply(rec, makeReplyHeader(h, usbDone, 0), list.data(), list.size());
}

// ---- port visibility ----

bool portVisibleRule(bool haveV, long v, int ports, int (*vlanIdOfRowFn)(int row), int connVlan)
{
    if (!haveV || v <= 0)
        return true;
    int id = v > ports + 1 ? -1 : vlanIdOfRowFn(int(v));
    return connVlan == id;
}

bool portVisibleOnVlan(int port, ioFile* rec)
{
    if (!rec || !rec->conn)
        return false;
    std::string t = paramText(pk::dsv_2vlan_, port);
    long v = t.empty() ? 0 : std::strtol(t.c_str(), nullptr, 10);
    return portVisibleRule(!t.empty(), v, usbPortCount(), vlanIdOfRow, rec->conn->vlanId);
}

// ---- devices of a client ----

UsbDeviceHooks& usbDeviceHooks()
{
    static UsbDeviceHooks hooks{nullptr, nullptr, nullptr};
    return hooks;
}

void urbHousekeeping(ioFile* rec)
{
    if (!rec)
        return;
    for (int i = 0; i < usb_MAXDEVS && i < kMaxUsbDevs; ++i) {
        UsbDev* d = &myDevs[i];
        if (!d->resetPending.load())
            continue;
        int locked = muxIn(d, "urbHousekeeping");
        bool mine = d->owner == rec;
        bool connected = d->state == USB_DEV_CONNECTED;
        if (locked)
            muxOut(d);
        // The handle, its record and its transfers are the owner's alone.
        if (!mine || !d->resetPending.exchange(false))
            continue;
        if (!connected)
            continue;
        UsbDeviceHooks& hooks = usbDeviceHooks();
        if (hooks.takeAway)
            hooks.takeAway(rec, i, TakeReason::PortReset);
        else
            resetOwnedDevice(d, "urbHousekeeping");
    }
}

void resetOwnedDevice(UsbDev* d, const char* caller)
{
    if (d->fs)
        d->fs->reset();
    UsbDeviceHooks& hooks = usbDeviceHooks();
    if (hooks.dropTransfers)
        hooks.dropTransfers(d, true);
    d->destroyEpollRecord();
    d->closeFs();
    // The connection ends here, whatever asked for the reset: the release
    // is raised unless a port-wide release did so already, and the owner's
    // later release or end finds the device published and raises nothing.
    if (hooks.released)
        hooks.released(d);
    int locked = muxIn(d, caller);
    d->state = USB_DEV_PUBLISHED;
    if (locked)
        muxOut(d);
}

void releaseOwnedDevice(ioFile* rec, int slot)
{
    if (!rec || slot < 0 || slot >= kMaxUsbDevs)
        return;
    UsbDev* d = &myDevs[slot];
    int locked = muxIn(d, "releaseAllOpenDevices");
    bool mine = d->owner == rec;
    bool connected = d->state == USB_DEV_CONNECTED;
    bool gone = d->gone;
    if (locked)
        muxOut(d);
    if (!mine)
        return;
    UsbDeviceHooks& hooks = usbDeviceHooks();
    if (connected) {
        if (d->fs) {
            if (!gone && d->fs->reset() < 0 && (paramInt(pk::sw_features) & kSwPowerCycleOnResetFail))
                powerCyclePort(d->port - 1, kResetFailOffTicks);
            if (hooks.dropTransfers)
                hooks.dropTransfers(d, false);
            d->destroyEpollRecord();
            d->closeFs();
            if (hooks.released)
                hooks.released(d);
        }
    }
    d->destroyEpollRecord();
    d->closeFs();
    endOwnership(d, slot);
}

void releaseAllOpenDevices(ioFile* rec)
{
    for (int i = 0; i < usb_MAXDEVS && i < kMaxUsbDevs; ++i) {
        UsbDev* d = &myDevs[i];
        int locked = muxIn(d, "releaseAllOpenDevices");
        bool mine = rec && d->owner == rec;
        if (locked)
            muxOut(d);
        if (mine)
            releaseOwnedDevice(rec, i);
    }
}
