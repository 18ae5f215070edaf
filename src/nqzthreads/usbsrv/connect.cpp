// Connect, owner information, release, take-away and the ownership events.
#include "applog.h"
#include "connect.h"
#include "client.h"
#include "devtable.h"
#include "frames.h"
#include "gpio.h"
#include "hotplug.h"
#include "iface.h"
#include "keyproofs.h"
#include "keys.h"
#include "moni.h"
#include "notify.h"
#include "param_choices.h"
#include "param_access.h"
#include "payloads.h"
#include "portpower.h"
#include "product.h"
#include "protocol.h"
#include "quirks.h"
#include "records.h"
#include "relay_event.h"
#include "server.h"
#include "tcp.h"
#include "ticks.h"
#include "urb.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
// The two connect requests: the plain one, and the one whose payload ends
// in the SHA-1 proof of the port key.
constexpr uint32_t kOpConnect = 25;
constexpr uint32_t kOpConnectWithProof = 30;
constexpr int kPayloadMs = 10000;
constexpr int kStealWaitMs = 2000;
constexpr int64_t kPreResetTicks = 100;
constexpr int kOwnerTextMax = 64;
constexpr int kMaxSlotPort = 20;
constexpr long kSwPowerCycleOnResetFail = 0x8000;
constexpr int64_t kReleaseOffTicks = 100;
constexpr int64_t kResetFailOffTicks = 400;
constexpr int64_t kLastOff300 = 300;
constexpr int64_t kLastOff200 = 200;

std::atomic<ioFile::Handler> g_deviceHandler{nullptr};
// Devices connected on the models without port LEDs.
std::atomic<int> g_connectedCount{0};
// The owner's peer address per slot, under the record lock.
sockaddr_in6 g_ownerAddr[kMaxUsbDevs];
// Take-away requests whose stealer stopped waiting, per slot, under the
// record lock: the owner keeps the device when it comes to them.
int g_abandonedSteals[kMaxUsbDevs];

int idleDeviceHandler(ioFile*, unsigned)
{
    return 0;
}

bool validSlot(int slot)
{
    return slot >= 0 && slot < usb_MAXDEVS && slot < kMaxUsbDevs;
}

bool monitorUsb()
{
    return paramOn(pk::monitoring) && (paramInt(pk::moniflags) & MONI_UPO);
}

void dropTransfers(UsbDev* d, bool discard)
{
    if (usbDeviceHooks().dropTransfers)
        usbDeviceHooks().dropTransfers(d, discard);
}

int readPayload(ioFile* rec, uint8_t* buf, int n)
{
    return ioFile::read(rec, reinterpret_cast<char*>(buf), n, kPayloadMs);
}

int reply(ioFile* rec, const UsbReqHeader& h, uint32_t status, int32_t error)
{
    return writeReply(rec, makeReplyHeader(h, status, error), nullptr, 0) < 0 ? -1 : 0;
}

// The owner address as text: IPv4 "%03d.%03d.%03d.%03d", IPv6 standard;
// "" when there is none.
void addressText(const sockaddr_in6& sa, char* out, size_t size)
{
    out[0] = 0;
    if (sa.sin6_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, &sa, sizeof sin);
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
        std::snprintf(out, size, "%03d.%03d.%03d.%03d", a[0], a[1], a[2], a[3]);
    } else if (sa.sin6_family == AF_INET6) {
        if (!inet_ntop(AF_INET6, &sa.sin6_addr, out, socklen_t(size)))
            out[0] = 0;
    }
}

struct EventTexts {
    char manu[64], prod[64], serial[64];
    int port = 0;
    bool gone = false;
    bool quirk300 = false, quirk200 = false;
};

// The device's texts under its lock; false outside 1..port count.
bool eventTexts(int slot, EventTexts* t)
{
    if (!validSlot(slot))
        return false;
    UsbDev* d = &myDevs[slot];
    int locked = muxIn(d, "ownershipEvent");
    std::memcpy(t->manu, d->manufacturer, sizeof t->manu);
    std::memcpy(t->prod, d->productName, sizeof t->prod);
    std::memcpy(t->serial, d->serial, sizeof t->serial);
    t->manu[63] = t->prod[63] = t->serial[63] = 0;
    t->port = d->port;
    t->gone = d->gone;
    uint8_t desc[kUsbDescriptorSize];
    std::memcpy(desc, d->devDesc, sizeof desc);
    if (locked)
        muxOut(d);
    t->quirk300 = hasQuirk(desc, quirkLastReleaseOff300);
    t->quirk200 = hasQuirk(desc, quirkLastReleaseOff200);
    return t->port >= 1 && t->port <= std::min(usbPortCount(), kMaxSlotPort);
}

std::string ownerText(int slot)
{
    if (!paramExists(pk::usb_owner_, slot + 1))
        return "- ? -";
    return paramText(pk::usb_owner_, slot + 1);
}

void postEvent(uint32_t event, const EventTexts& t, const std::string& owner)
{
    if (noti.load() && NotiRing::post(event, t.port, t.manu, t.prod, t.serial, owner.c_str()))
        NotiRing::signal(event, -1);
}

// Undo of a refused connect: what this connect opened goes again.
void undoConnect(UsbDev* d)
{
    dropTransfers(d, false);
    d->destroyEpollRecord();
    d->closeFs();
}

// A connect that fails after its claim gives the device back the way a
// release does, and finishes an unplug that came in the meantime. The
// reply goes out unless `error` is negative (the connection is failing).
int giveBackClaim(ioFile* rec, UsbDev* d, int slot, bool wasConnected, const UsbReqHeader& h,
                  int error)
{
    int locked = muxIn(d, "giveBackClaim");
    // A vanished node clears the record while connecting, and the slot may
    // hold another device by now: nothing in it is ours then.
    const bool mine = d->owner == rec;
    if (locked)
        muxOut(d);
    if (mine) {
        undoConnect(d);
        if (wasConnected)
            raiseReleaseOnce(slot);
        endOwnership(d, slot);
    }
    return error < 0 ? -1 : reply(rec, h, usbFailed, error);
}

// Releases every interface of the current configuration (results ignored).
void releaseInterfaces(UsbDev* d)
{
    int locked = muxIn(d, "releaseInterfaces");
    std::vector<uint8_t> ifaces;
    if (d->curConfig >= 0 && size_t(d->curConfig) < d->configs.size()) {
        const UsbConfig& c = d->configs[size_t(d->curConfig)];
        ifaces.assign(c.ifaces, c.ifaces + std::min(c.ifaceCount, 64));
    }
    if (locked)
        muxOut(d);
    for (uint8_t i : ifaces)
        if (d->fs)
            d->fs->releaseInterface(i);
}

void sleepTicks(int64_t ticks)
{
    Task* self = Task::current();
    const int64_t until = getTicks() + ticks;
    for (int64_t left = ticks; left > 0; left = until - getTicks()) {
        if (self)
            self->wait(left);
        else
            usleep(useconds_t(left * 10000));
    }
}
}  // namespace

// ---- set-up ----

void setDeviceEventHandler(ioFile::Handler h)
{
    g_deviceHandler = h;
}

void setOwnerAddress(int slot, const sockaddr* addr)
{
    if (slot < 0 || slot >= kMaxUsbDevs)
        return;
    sockaddr_in6& sa = g_ownerAddr[slot];
    std::memset(&sa, 0, sizeof sa);
    if (addr && addr->sa_family == AF_INET)
        std::memcpy(&sa, addr, sizeof(sockaddr_in));
    else if (addr && addr->sa_family == AF_INET6)
        std::memcpy(&sa, addr, sizeof(sockaddr_in6));
}

namespace {
int opOldList(ioFile* rec, const UsbReqHeader& h)
{
    return publish_device_descriptors(rec, h, false);
}

int opDeviceList(ioFile* rec, const UsbReqHeader& h)
{
    return publish_device_descriptors(rec, h, true);
}
}  // namespace

void usbConnectInit()
{
    registerUsbHandler(2, opOldList);
    registerUsbHandler(29, opDeviceList);
    registerUsbHandler(kOpConnect, opConnectDevice);
    registerUsbHandler(kOpConnectWithProof, opConnectDevice);
    registerUsbHandler(26, opOwnerInfo);
    registerUsbHandler(6, opReleaseDevice);
    UsbDeviceHooks& hooks = usbDeviceHooks();
    hooks.released = [](UsbDev* d) { raiseReleaseOnce(d->slot()); };
    hooks.takeAway = ownerTakeAway;
}

// ---- port rules ----

bool matchVendProdIds(int slot, int port)
{
    const int n = slot + 1;
    if (!paramExists(pk::usb_vendid_, n) || !paramExists(pk::usb_prodid_, n) ||
        !paramExists(pk::dsv_vendprodIDs_, port))
        return false;
    const std::string pair = paramText(pk::usb_vendid_, n) + ":" + paramText(pk::usb_prodid_, n);
    return paramText(pk::dsv_vendprodIDs_, port).find(pair) != std::string::npos;
}

bool portAccessAllowed(int slot, int port)
{
    if (!validSlot(slot) || port < 1 || port > kMaxSlotPort)
        return false;
    const std::string acc = paramText(pk::dsv_accctrl_, port);
    if (acc == "ids" || acc == "keyids")
        return matchVendProdIds(slot, port);
    return true;
}

bool portPreReset(int port)
{
    return paramOn(pk::dsv_prereset_, port);
}

// ---- events ----

void onDeviceConnected(int slot, const char* user)
{
    EventTexts t;
    if (!eventTexts(slot, &t))
        return;
    if (hasPortLeds()) {
        portConnected(t.port);
    } else {
        gpio.setPortLed(0, 1, 0);
        ++g_connectedCount;
    }
    char addr[64];
    query_usb_device_info(slot, 4, addr, sizeof addr);
    UsbDev* d = &myDevs[slot];
    int locked = muxIn(d, "onDeviceConnected");
    const bool connected = d->state == USB_DEV_CONNECTED;
    if (locked)
        muxOut(d);
    // The parameter holds 64 characters; the user part comes first, so a
    // cut only shortens the address.
    std::string owner = user && *user ? std::string(user) + " (" + addr + ")" : std::string(addr);
    if (owner.size() > size_t(kOwnerTextMax))
        owner.resize(size_t(kOwnerTextMax));
    const char* text = owner.c_str();
    if (connected && addr[0] && std::strcmp(addr, "----") != 0)
        paramSet(pk::usb_owner_, slot + 1, text);
    if (monitorUsb())
        logLine(LogLevel::Info, LogSource{"usbsrv", "usb_srvosd.cpp", 1163}, kLogMoni | MONI_UPO,
                "USB port: USB device (%s / %s / %s) at USB port %d has been connected to user %s.",
                t.manu, t.prod, t.serial, t.port, text);
    postEvent(evDevConnected, t, ownerText(slot));
    relayEvent(t.port == 1 ? RELAY_USB1_ACT : RELAY_USBN_ACT);
}

void onDeviceReleased(int slot, bool rest)
{
    EventTexts t;
    if (!eventTexts(slot, &t))
        return;
    if (hasPortLeds()) {
        const int before = slotStat[t.port - 1].load();
        portReleased(t.port);
        const int after = slotStat[t.port - 1].load();
        // The last client of the port left: a power-switched port rests.
        if (rest && before % 100 != 0 && after % 100 == 0 &&
            paramChoice<PortPower>(pk::dsv_ppwr_, t.port) == PortPower::on && !t.gone) {
            const long tenths = paramExists(pk::dsv_poffdura_, t.port) ? paramInt(pk::dsv_poffdura_, t.port) : 0;
            int64_t off = tenths ? tenths * 10 : t.quirk300 ? kLastOff300 : t.quirk200 ? kLastOff200 : 0;
            if (off)
                powerCyclePort(t.port - 1, off);
        }
    } else if (g_connectedCount.load() > 0 && --g_connectedCount == 0) {
        gpio.showWlanLed();
    }
    const std::string owner = ownerText(slot);
    if (monitorUsb())
        logLine(
            LogLevel::Info, LogSource{"usbsrv", "usb_srvosd.cpp", 1266}, kLogMoni | MONI_UPO,
            "USB port: USB device (%s / %s / %s) at USB port %d has been disconnected for user %s.",
            t.manu, t.prod, t.serial, t.port, owner.c_str());
    postEvent(evDevDisconnected, t, owner);
    paramSet(pk::usb_owner_, slot + 1, "Available");
    relayEvent(t.port == 1 ? RELAY_USB1_DEACT : RELAY_USBN_DEACT);
}

bool raiseReleaseOnce(int slot, bool rest)
{
    if (!validSlot(slot) || myDevs[slot].releaseRaised.exchange(true))
        return false;
    onDeviceReleased(slot, rest);
    return true;
}

void noteKeyRefused(ioFile* rec, int port)
{
    if (!moniEnabled(MONI_ACC))
        return;
    // A client trying keys would fill the log: its first refusal tells.
    UsbSrvPrcs* client = rec ? dynamic_cast<UsbSrvPrcs*>(rec->owner) : nullptr;
    if (client && client->keyRefusalNoted.exchange(true))
        return;
    sockaddr_in6 peer{};
    char addr[INET6_ADDRSTRLEN + 1] = "";
    if (rec && ioFile::peerAddr(rec, reinterpret_cast<sockaddr*>(&peer), sizeof peer))
        addressText(peer, addr, sizeof addr);
    LOGF_INFO("usbsrv", kLogMoni | MONI_ACC,
              "USB port: access key for USB port %d refused to client %s.", port,
              addr[0] ? addr : "----");
}

namespace {
// Posts each take-away to the owner of its slot, then waits for them all,
// at most ms together, while the owners let go side by side. True when
// every owner was done in time (or had ended).
bool takeAwayAll(std::vector<MailItem> items, int ms)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<std::pair<int, std::shared_ptr<MailWaiter>>> asked;
    for (MailItem& item : items) {
        MailboxRef box = slotOwnerBox(item.slot);
        if (!box)
            continue;
        item.kind = MailItem::TakeAway;
        item.waiter = std::make_shared<MailWaiter>();
        asked.emplace_back(item.slot, item.waiter);
        box->post(std::move(item));
    }
    bool all = true;
    for (const auto& a : asked) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int slot = a.first;
        const std::shared_ptr<MailWaiter>& waiter = a.second;
        if (!waitForRelease(
                slot, int(std::max<int64_t>(left.count(), 0)),
                [&] { return waiter->woken() || !slotOwnerBox(slot); }, nullptr))
            all = false;
    }
    return all;
}
}  // namespace

bool releaseAllClientsDevices(int ms)
{
    std::vector<MailItem> items;
    for (int slot = 0; slot < usb_MAXDEVS && slot < kMaxUsbDevs; ++slot) {
        MailItem item;
        item.slot = slot;
        item.reason = TakeReason::Stop;
        items.push_back(std::move(item));
    }
    return takeAwayAll(std::move(items), ms);
}

// ---- information ----

int query_usb_device_info(int slot, int kind, char* buffer, int size)
{
    if (slot < 0 || slot >= usb_MAXDEVS || slot >= kMaxUsbDevs || !buffer || size < 1)
        return -1;
    UsbDev* d = &myDevs[slot];
    int locked = muxIn(d, "query_usb_device_info");
    if (d->state == USB_DEV_EMPTY) {
        if (locked)
            muxOut(d);
        return -1;
    }
    buffer[0] = 0;
    auto copyIfShorter = [&](const char* s) {
        if (int(std::strlen(s)) < size)
            std::snprintf(buffer, size_t(size), "%s", s);
    };
    const bool connected = d->state == USB_DEV_CONNECTED;
    switch (kind) {
    case 1: copyIfShorter(d->manufacturer); break;
    case 2: copyIfShorter(d->productName); break;
    case 3: copyIfShorter(d->serial); break;
    case 4: {
        char text[INET6_ADDRSTRLEN + 1] = "";
        if (connected && d->owner)
            addressText(g_ownerAddr[slot], text, sizeof text);
        std::snprintf(buffer, size_t(size), "%s", text[0] ? text : "----");
        break;
    }
    case 5:
        if (connected && size > 1)
            std::snprintf(buffer, size_t(size), "1");
        break;
    case 6: std::snprintf(buffer, size_t(size), "0x%04X", unsigned(d->devDesc[10] | d->devDesc[11] << 8)); break;
    case 7: std::snprintf(buffer, size_t(size), "0x%04X", unsigned(d->devDesc[8] | d->devDesc[9] << 8)); break;
    default: std::snprintf(buffer, size_t(size), "%s", "id err !!"); break;
    }
    if (locked)
        muxOut(d);
    return int(std::strlen(buffer));
}

int UsbDev::ownerAddress(UsbDev* d, char* out, int size)
{
    if (!d || !out)
        return 0;
    const int slot = d->slot();
    if (slot < 0)
        return 0;
    uint8_t rec[kUsbOwnerRecordMax];
    size_t n = 0;
    int locked = muxIn(d, "ownerAddress");
    if (d->state == USB_DEV_CONNECTED && d->owner)
        n = encodeOwnerRecord(reinterpret_cast<const sockaddr*>(&g_ownerAddr[slot]), rec);
    if (locked)
        muxOut(d);
    if (!n || size <= int(n))
        return 0;
    std::memcpy(out, rec, n);
    return int(n);
}

// ---- taking away ----

int UsbDev::notify(UsbDev* d, int kind, int seconds)
{
    const int slot = d ? d->slot() : -1;
    MailboxRef box = slotOwnerBox(slot);
    if (!box)
        return 1;
    MailItem item;
    item.kind = MailItem::Notice;
    item.notice.code = usbNoticeDisconnect;
    item.notice.slot = uint8_t(slot);
    item.notice.port = uint8_t(d->port);
    item.notice.kind = uint8_t(kind);
    item.notice.seconds = uint32_t(seconds);
    box->post(std::move(item));
    return 1;
}

bool UsbDev::disconnect(UsbDev* d)
{
    const int slot = d ? d->slot() : -1;
    if (slot < 0)
        return false;
    int locked = muxIn(d, "disconnect");
    const bool connected = d->state == USB_DEV_CONNECTED;
    ioFile* owner = d->owner;
    const bool gone = d->gone;
    if (locked)
        muxOut(d);
    if (!connected)
        return false;
    const TakeReason why = gone ? TakeReason::Gone : TakeReason::Stolen;
    if (owner && owner->owner == Task::current()) {
        // The owner itself (its reaper): nobody waits, nothing to skip.
        ownerTakeAway(owner, slot, TakeReason::Gone);
        return true;
    }
    if (MailboxRef box = slotOwnerBox(slot)) {
        MailItem item;
        item.kind = MailItem::TakeAway;
        item.slot = slot;
        item.reason = why;
        box->post(std::move(item));
    }
    return true;
}

bool ownerTakeAway(ioFile* rec, int slot, TakeReason reason)
{
    if (!rec || slot < 0 || slot >= kMaxUsbDevs)
        return false;
    UsbDev* d = &myDevs[slot];
    // The appliance is stopping: the device goes as at the client's end.
    if (reason == TakeReason::Stop) {
        releaseOwnedDevice(rec, slot);
        return true;
    }
    int locked = muxIn(d, "disconnect");
    const bool mine = d->owner == rec;
    const bool connected = d->state == USB_DEV_CONNECTED;
    const bool gone = d->gone;
    const int port = d->port;
    bool abandoned = false;
    if (mine && reason == TakeReason::Stolen && g_abandonedSteals[slot] > 0) {
        --g_abandonedSteals[slot];
        abandoned = true;
    }
    if (locked)
        muxOut(d);
    if (!mine || abandoned)
        return false;
    if (connected) {
        // Pending transfers are completed as aborted before any notice,
        // and their buffers are given back while the handle can still
        // unmap them.
        markUrbsAborted(d);
        if (reason == TakeReason::PortReset && d->fs && !gone)
            d->fs->reset();
        dropTransfers(d, reason == TakeReason::PortReset);
        d->destroyEpollRecord();
        d->closeFs();
        // A take-over hands the device to its new owner: the port does not
        // rest in between, or the new owner would find no device.
        raiseReleaseOnce(slot, reason != TakeReason::Stolen);
        if (reason != TakeReason::PortReset) {
            UsbNotice n{};
            n.code = usbNoticeTaken;
            n.slot = uint8_t(slot);
            n.port = uint8_t(port);
            writeNotice(rec, n);
        }
    } else {
        d->destroyEpollRecord();
        d->closeFs();
    }
    if (reason == TakeReason::PortReset) {
        // The reset took the device's configuration.
        locked = muxIn(d, "disconnect");
        d->curConfig = -1;
        if (locked)
            muxOut(d);
    }
    endOwnership(d, slot);
    return true;
}

void endOwnership(UsbDev* d, int slot)
{
    int locked = muxIn(d, "endOwnership");
    d->owner = nullptr;
    d->connecting = false;
    if (d->state == USB_DEV_CONNECTED)
        d->state = USB_DEV_PUBLISHED;
    d->warnedSecs = -1;
    setOwnerAddress(slot, nullptr);
    const bool removal = d->removePending.exchange(false);
    if (locked)
        muxOut(d);
    setSlotOwnerBox(slot, nullptr);
    signalDeviceReleased(slot);
    if (removal)
        finishRemove(d);
}

int disconnectPort(int port, int kind)
{
    // Each owner lets its devices of the port go in its own task, as for
    // a failed set configuration, and tells its client why, once; the
    // caller waits for them, so that whoever looks next finds the port
    // free.
    std::vector<MailItem> items;
    std::vector<MailboxRef> told;
    for (int slot = 0; slot < usb_MAXDEVS && slot < kMaxUsbDevs; ++slot) {
        UsbDev* d = &myDevs[slot];
        int locked = muxIn(d, "disconnectPort");
        const bool connected = d->state == USB_DEV_CONNECTED && d->port == port;
        if (locked)
            muxOut(d);
        // A device nobody holds has no release to report, and its port no
        // client to count down.
        if (!connected)
            continue;
        MailItem item;
        item.slot = slot;
        item.reason = TakeReason::PortReset;
        MailboxRef box = slotOwnerBox(slot);
        if (std::find(told.begin(), told.end(), box) != told.end()) {
            items.push_back(std::move(item));
            continue;
        }
        told.push_back(box);
        item.notice.code = usbNoticeDisconnect;
        item.notice.slot = uint8_t(slot);
        item.notice.port = uint8_t(port);
        item.notice.kind = uint8_t(kind);
        items.push_back(std::move(item));
    }
    takeAwayAll(std::move(items), kStealWaitMs);
    return 1;
}

// ---- requests ----

namespace {

// What a step of a connect request leaves: none when the request goes on,
// else opConnectDevice's result, the request being answered.
using Answered = std::optional<int>;

// The request read, and the client admitted to the device: the device on
// its port and the port visible to the client, the port's keys proven
// (*key: the key that matched), the id list and the TLS rule. All of it
// comes before taking the device from anyone: a client that will be
// refused must not evict the owner.
Answered admitConnect(ioFile* rec, const UsbReqHeader& h, UsbConnectReq& req, int* key)
{
    const bool withProof = h.opcode == kOpConnectWithProof;
    uint8_t raw[kUsbConnectKeySize];
    const int want = int(withProof ? kUsbConnectKeySize : kUsbConnectSize);
    if (readPayload(rec, raw, want) != want || !decodeConnect(raw, size_t(want), withProof, req))
        return reply(rec, h, usbFailed, usbErrNoDevice);
    sanitizeText(req.user);
    const int slot = req.slot, port = req.port;
    if (!isDevOnPort(slot, port) || !portVisibleOnVlan(port, rec))
        return reply(rec, h, usbFailed, usbErrNoDevice);
    UsbKeyProofList proofs{};
    proofs.form = usbProofSha1;
    if (withProof)
        makeSha1ProofList(unsigned(port), req.digest, proofs);
    *key = checkClientPortKeys(rec, port, usbProofSha1, &proofs);
    if (*key < 0) {
        noteKeyRefused(rec, port);
        return reply(rec, h, usbFailed, usbErrNoDevice);
    }
    if (!portAccessAllowed(slot, port))
        return reply(rec, h, usbRefused, usbErrIdsRefused);
    if (!ioFile::isTls(rec) && tlsRequired())
        return reply(rec, h, usbRefused, usbErrTlsRequired);
    return {};
}

// The device freed for this client: its own connection is taken down for
// a reconnect (*reconnect), another owner's is taken away (-1 when this
// client's stream failed meanwhile).
Answered freeDevice(ioFile* rec, UsbDev* d, int slot, UsbSrvPrcs* self, bool* reconnect)
{
    int locked = muxIn(d, "opConnectDevice");
    const bool connected = d->state == USB_DEV_CONNECTED;
    ioFile* owner = d->owner;
    if (locked)
        muxOut(d);
    if (connected && owner == rec) {
        *reconnect = true;
        dropTransfers(d, false);
        d->destroyEpollRecord();
        d->closeFs();
    } else if (connected && owner) {
        bool writeFailed = false;
        takeAwayAndWait(slot, TakeReason::Stolen, kStealWaitMs, [&] {
            if (self && self->drainMailbox() < 0)
                writeFailed = true;
        });
        if (writeFailed)
            return -1;
    }
    return {};
}

// The claim: from here on the record is this connection's, so an unplug
// or another connect goes through the owner (its mailbox, or the
// remove-pending mark) and never closes the handle under this connect.
Answered claimDevice(ioFile* rec, const UsbReqHeader& h, UsbDev* d, int slot, int port,
                     bool reconnect)
{
    int locked = muxIn(d, "opConnectDevice");
    bool claimed = false, busy = false;
    // A published device may still name an owner after a port reset; it
    // is free to take unless somebody is connecting it right now.
    if (reconnect) {
        claimed = d->owner == rec && d->state == USB_DEV_CONNECTED;
    } else if (d->state == USB_DEV_PUBLISHED && !d->connecting && !d->gone && d->port == port) {
        claimed = true;
    } else if (d->state == USB_DEV_CONNECTED && d->owner && d->owner != rec) {
        ++g_abandonedSteals[slot];
        busy = true;
    } else {
        busy = d->connecting;
    }
    if (claimed) {
        d->owner = rec;
        d->connecting = true;
    }
    if (locked)
        muxOut(d);
    if (!claimed)
        return reply(rec, h, usbFailed, busy ? usbErrProtocol : usbErrNoDevice);
    return {};
}

// The claimed device opened (reset first on a port that wants it for a
// new connection) and its handle watched by the client's task.
Answered openClaimed(ioFile* rec, const UsbReqHeader& h, UsbDev* d, int slot, int port,
                     bool reconnect, UsbSrvPrcs* self)
{
    const bool preReset = !reconnect && portPreReset(port);
    if (d->fs)
        return giveBackClaim(rec, d, slot, reconnect, h, usbErrProtocol);
    int r = d->openFs(O_RDWR);
    if (r >= 0 && preReset) {
        d->fs->reset();
        d->closeFs();
        sleepTicks(kPreResetTicks);
        r = d->openFs(O_RDWR);
    }
    if (r < 0)
        return giveBackClaim(rec, d, slot, reconnect, h, -r);
    ioFile* er = self ? ioFile::create(self->epollFd(), self, nullptr, d->fs->pollFd(), slot) : nullptr;
    if (!er)
        return giveBackClaim(rec, d, slot, reconnect, h, ENOMEM);
    ioFile::Handler handler = g_deviceHandler.load();
    ioFile::setHandler(er, handler ? handler : idleDeviceHandler);
    int locked = muxIn(d, "opConnectDevice");
    d->epollRec = er;
    if (locked)
        muxOut(d);
    ioFile::wantWrite(er);
    return {};
}

// The client made the owner, with its key and (for a new connection) its
// address, before the reply: whoever hears of the connect finds the device
// owned, with a mailbox to ask. A device lost meanwhile is given back.
Answered becomeOwner(ioFile* rec, const UsbReqHeader& h, UsbDev* d, int slot, bool reconnect,
                     UsbSrvPrcs* self, int key)
{
    sockaddr_in6 peer{};
    if (!ioFile::peerAddr(rec, reinterpret_cast<sockaddr*>(&peer), sizeof peer))
        peer.sin6_family = AF_UNSPEC;
    if (self)
        setSlotOwnerBox(slot, self->mailbox());
    int locked = muxIn(d, "opConnectDevice");
    // An unplug seen while connecting is finished by the give-back below;
    // one seen after this point finds the device owned and asks its owner.
    const bool lost = d->gone || d->removePending || d->owner != rec;
    if (!lost) {
        d->connecting = false;
        d->state = USB_DEV_CONNECTED;
        d->keyResult = key;
        if (!reconnect) {
            g_abandonedSteals[slot] = 0;
            d->warnedSecs = -1;
            d->releaseRaised = false;
            setOwnerAddress(slot, reinterpret_cast<const sockaddr*>(&peer));
        }
    }
    if (locked)
        muxOut(d);
    if (lost)
        return giveBackClaim(rec, d, slot, reconnect, h, usbErrNoDevice);
    return {};
}

}  // namespace

int opConnectDevice(ioFile* rec, const UsbReqHeader& h)
{
    UsbConnectReq req{};
    int key = -1;
    if (const Answered a = admitConnect(rec, h, req, &key))
        return *a;
    const int slot = req.slot, port = req.port;
    UsbDev* d = &myDevs[slot];
    UsbSrvPrcs* self = static_cast<UsbSrvPrcs*>(rec->owner);
    bool reconnect = false;
    if (const Answered a = freeDevice(rec, d, slot, self, &reconnect))
        return *a;
    if (const Answered a = claimDevice(rec, h, d, slot, port, reconnect))
        return *a;
    if (const Answered a = openClaimed(rec, h, d, slot, port, reconnect, self))
        return *a;
    if (const Answered a = becomeOwner(rec, h, d, slot, reconnect, self, key))
        return *a;
    // A reset still pending from before this owner is not this owner's.
    if (!reconnect)
        d->resetPending = false;
    // The events come before the reply too: the owner parameter names the
    // user by the time the client hears of its device.
    if (!reconnect)
        onDeviceConnected(slot, req.user[0] ? req.user : nullptr);
    // Transfer pieces follow the link of the latest connect.
    int speed = 0;
    setUrbPieceSizes(pif->linkFasterThanGigabit(speed));
    if (reply(rec, h, usbDone, 0) < 0) {
        giveBackClaim(rec, d, slot, true, h, -1);
        return -1;
    }
    return 0;
}

int opOwnerInfo(ioFile* rec, const UsbReqHeader& h)
{
    uint8_t raw[2];
    UsbSlotPort sp{};
    if (readPayload(rec, raw, 2) != 2 || !decodeSlotPort(raw, 2, sp))
        return -1;
    const int slot = sp.slot, port = sp.port;
    if (!isDevOnPort(slot, port) || !portVisibleOnVlan(port, rec))
        return reply(rec, h, usbFailed, usbErrNoDevice);
    UsbDev* d = &myDevs[slot];
    int locked = muxIn(d, "opOwnerInfo");
    const bool connected = d->state == USB_DEV_CONNECTED;
    sockaddr_in6 owner = g_ownerAddr[slot];
    const bool hasOwner = connected && d->owner;
    if (locked)
        muxOut(d);
    uint32_t code = connected ? 1u : 0u;
    if (tlsRequired())
        code |= 2;
    // A device the port's id list refuses is not free for anyone, connected
    // or not: a connect would be refused 5/14.
    if (!portAccessAllowed(slot, port))
        code |= 4 | 1;
    std::string text;
    const char* name = nullptr;
    if (hasOwner && paramExists(pk::usb_owner_, slot + 1)) {
        text = paramText(pk::usb_owner_, slot + 1);
        name = text.c_str();
    }
    uint8_t payload[kUsbOwnerInfoMax];
    size_t n = encodeOwnerInfo(code, hasOwner ? reinterpret_cast<const sockaddr*>(&owner) : nullptr,
                               name, payload);
    return writeReply(rec, makeReplyHeader(h, usbDone, 0), payload, n) < 0 ? -1 : 0;
}

int opReleaseDevice(ioFile* rec, const UsbReqHeader& h)
{
    uint8_t raw[2];
    UsbSlotPort sp{};
    if (readPayload(rec, raw, 2) != 2 || !decodeSlotPort(raw, 2, sp))
        return reply(rec, h, usbFailed, usbErrProtocol);
    const int slot = sp.slot, port = sp.port;
    if (!isDevOnPort(slot, port))
        return reply(rec, h, usbFailed, usbErrNoDevice);
    UsbDev* d = &myDevs[slot];
    int locked = muxIn(d, "opReleaseDevice");
    const bool connected = d->state == USB_DEV_CONNECTED;
    ioFile* owner = d->owner;
    const bool gone = d->gone;
    if (locked)
        muxOut(d);
    if (connected && owner != rec)
        return reply(rec, h, usbRefused, usbErrNotOwner);
    // Only the owner's own transfers and handle are touched below.
    const bool mine = owner == rec;
    if (mine)
        dropTransfers(d, false);
    uint32_t status = usbDone;
    int32_t error = 0;
    if (connected) {
        if (d->fs) {
            int r = 0;
            if (!gone) {
                if (d->hasQuirk(quirkReleaseNoReset))
                    r = -1;
                else if (d->hasQuirk(quirkReleaseUsbfsReset))
                    r = d->fs->reset();
                else
                    r = d->fs->platformReset();
            }
            if (r >= 0 || gone) {
                releaseInterfaces(d);
            } else if (r == -ENODEV && d->hasQuirk(quirkReleaseEnodevEnd)) {
            } else if (d->hasQuirk(quirkResetFailPowerOff)) {
                powerCyclePort(port - 1, kResetFailOffTicks);
            } else if (paramInt(pk::sw_features) & kSwPowerCycleOnResetFail) {
                powerCyclePort(port - 1, kReleaseOffTicks);
            } else if ((r = d->fs->reset()) >= 0) {
                releaseInterfaces(d);
            } else {
                status = usbFailed;
                error = -r;
            }
            d->destroyEpollRecord();
            d->closeFs();
        }
        if (d->hasQuirk(quirkReleasePowerOff))
            powerCyclePort(port - 1, kReleaseOffTicks);
        raiseReleaseOnce(slot);
    }
    if (reply(rec, h, status, error) < 0)
        return -1;
    if (mine) {
        d->destroyEpollRecord();
        d->closeFs();
        locked = muxIn(d, "opReleaseDevice");
        d->curConfig = -1;
        if (locked)
            muxOut(d);
        endOwnership(d, slot);
    }
    return 0;
}
