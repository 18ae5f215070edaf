// The hot-plug watcher task and the handling of one uevent.
#include "applog.h"
#include "hotplug.h"
#include "devtable.h"
#include "fileutil.h"
#include "gpio.h"
#include "moni.h"
#include "notify.h"
#include "param_access.h"
#include "portpower.h"
#include "relay_event.h"
#include "paths.h"
#include "product.h"
#include "quirks.h"
#include "sdslot.h"
#include "ticks.h"
#include "urb.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct UeventKeys {
    bool add = false;
    bool usbDevice = false;
    bool sdCard = false;
    bool bad = false;  // a key we use is present but unreadable
    char devpath[128] = {};
    int major = -1, minor = -1, busnum = -1, devnum = -1;
    int vendor = -1, product = -1;
    int cls = -1, subclass = -1;
};

namespace {
constexpr const char* kUsbIds = "/romfs/usb.ids";
constexpr int kEventLength = 16;

// A whole decimal number; false for anything else.
bool decimal(const char* s, int* out)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end || errno || v < 0 || v > 0x7fffffff)
        return false;
    *out = int(v);
    return true;
}

const char* after(const char* s, const char* key)
{
    size_t n = std::strlen(key);
    return std::strncmp(s, key, n) == 0 ? s + n : nullptr;
}

void parseKey(const char* s, UeventKeys* ev)
{
    const char* v;
    if ((v = after(s, "MAJOR=")))
        ev->bad |= !decimal(v, &ev->major);
    else if ((v = after(s, "MINOR=")))
        ev->bad |= !decimal(v, &ev->minor);
    else if ((v = after(s, "BUSNUM=")))
        ev->bad |= !decimal(v, &ev->busnum);
    else if ((v = after(s, "DEVNUM=")))
        ev->bad |= !decimal(v, &ev->devnum);
    else if ((v = after(s, "PRODUCT="))) {
        unsigned vid, pid;
        int rel;
        if (std::sscanf(v, "%x/%x/%d", &vid, &pid, &rel) >= 2 && vid <= 0xffff && pid <= 0xffff) {
            ev->vendor = int(vid);
            ev->product = int(pid);
        } else {
            ev->bad = true;
        }
    } else if ((v = after(s, "TYPE="))) {
        int c, sc, pr;
        if (std::sscanf(v, "%d/%d/%d", &c, &sc, &pr) >= 2) {
            ev->cls = c;
            ev->subclass = sc;
        } else {
            ev->bad = true;
        }
    } else if (std::strcmp(s, "DEVTYPE=usb_device") == 0) {
        ev->usbDevice = true;
    } else if (std::strcmp(s, "DEVNAME=mmcblk0") == 0) {
        ev->sdCard = true;
    } else if ((v = after(s, "DEVPATH="))) {
        std::snprintf(ev->devpath, sizeof ev->devpath, "/sys%s", v);
    }
}

OwnedRemoveHook g_ownedRemove = nullptr;

// A sysfs attribute's first line (at most size - 1 bytes); "" when missing.
void attrText(const std::string& dir, const char* name, char* buf, size_t size)
{
    buf[0] = 0;
    if (!readFirstLine(buf, size, (dir + "/" + name).c_str()))
        buf[0] = 0;
    buf[std::strcspn(buf, "\n")] = 0;
}

long attrInt(const std::string& dir, const char* name, bool hex)
{
    long v = 0;
    if (!readIntFile(&v, (dir + "/" + name).c_str(), hex))
        v = 0;
    return v;
}

void notifyEvent(uint32_t event, int port, const char* manu, const char* prod, const char* serial)
{
    if (noti.load() && NotiRing::post(event, port, manu, prod, serial))
        NotiRing::signal(event, -1);
}

struct Texts {
    char manu[64], prod[64], serial[64];
    int port, slot, vendor, product;
};

// The texts and numbers of a record, copied under its lock. False when the
// events do not apply (port off the appliance, slot outside the table).
bool eventTexts(UsbDev* dev, Texts* t)
{
    int locked = muxIn(dev, "deviceEvent");
    std::memcpy(t->manu, dev->manufacturer, sizeof t->manu);
    std::memcpy(t->prod, dev->productName, sizeof t->prod);
    std::memcpy(t->serial, dev->serial, sizeof t->serial);
    t->port = dev->port;
    t->vendor = dev->vendor;
    t->product = dev->product;
    if (locked)
        muxOut(dev);
    t->slot = dev->slot();
    int ports = int(product_params.usb_ports_phy);
    return t->port >= 1 && t->port <= ports && usbIndexValid(t->slot);
}
}  // namespace

// ---- the task ----

Listen2UDev::Listen2UDev() : Task("Listen2Udev") {}

Listen2UDev::~Listen2UDev() = default;

unsigned Listen2UDev::msgHdlr(PipeMsg* msg)
{
    return msg->flags;
}

void Listen2UDev::run()
{
    // A simulated host's "plug port=N" needs this product's port map.
    usbHost().setPortPlacer(placeOnPort);
    src_ = usbHost().openUevents();
    if (!src_)
        return;
    listening_ = true;
    for (;;) {
        errno = 0;
        int r = wait(6000, src_->fd());
        // A signal caught by this thread is no wait error: events would be
        // lost for good if the watcher ended on it.
        if (r == 0 && errno == EINTR)
            continue;
        if (r == 0)
            break;
        if (r != 3)
            continue;
        ssize_t n = src_->receive(buf_, sizeof buf_);
        if (n > kEventLength && !std::strstr(buf_, "kernel"))
            onUevent(buf_, size_t(n));
    }
    src_.reset();
}

bool Listen2UDev::onUevent(const char* buf, size_t len)
{
    // Every key is a NUL-terminated string: a datagram without one is not a
    // uevent.
    if (!buf || len == 0 || !std::memchr(buf, 0, len))
        return false;
    UeventKeys ev;
    if (std::strncmp(buf, "add@", 4) == 0)
        ev.add = true;
    else if (std::strncmp(buf, "remove@", 7) != 0)
        return false;
    for (size_t pos = 0; pos < len;) {
        const char* s = buf + pos;
        parseKey(s, &ev);
        pos += std::strlen(s) + 1;
    }
    if (ev.cls == 9 && ev.subclass == 0)
        return false;
    if (ev.usbDevice && ev.devpath[0]) {
        if (ev.bad || ev.busnum < 0 || ev.devnum < 0 || ev.vendor < 0)
            return false;
        if (ev.add) {
            if (!addDevice(ev))
                return false;
        } else {
            removeDevice(ev);
        }
    }
    if (ev.sdCard && SdCard::tid != 0)  // the SD card task rescans the slot
        Task::postById(SdCard::tid, &pmReload);
    return true;
}

void Listen2UDev::removeDevice(const UeventKeys& ev)
{
    for (int i = 0; i < usb_MAXDEVS; ++i) {
        UsbDev* d = &myDevs[i];
        int locked = muxIn(d, "removeDevice");
        bool match = d->state >= USB_DEV_PUBLISHED && d->nodeMajor == ev.major &&
            d->nodeMinor == ev.minor && d->bus == ev.busnum && d->devnum == ev.devnum &&
            d->product == ev.product && d->vendor == ev.vendor;
        bool owned = match && d->owner;
        if (match)
            d->gone = true;
        if (locked)
            muxOut(d);
        if (!match)
            continue;
        // The owner's handle and connection are its task's alone: an owned
        // device is taken away by the owner, never here.
        if (!owned || (g_ownedRemove && g_ownedRemove(d))) {
            finishRemove(d);
        } else if (!g_ownedRemove) {
            // A hook that gives up marks the record itself, under its lock;
            // the owner may be clearing it right now.
            bool relocked = muxIn(d, "removeDevice");
            d->removePending = true;
            if (relocked)
                muxOut(d);
        }
        return;
    }
}

bool Listen2UDev::addDevice(const UeventKeys& ev)
{
    UsbDev rec;  // filled here, copied into a free slot
    std::string dir = ev.devpath;
    dir = sysPath(dir);
    long maxPower = attrInt(dir, "bMaxPower", false);
    long bcd = attrInt(dir, "bcdDevice", true);
    if (ev.vendor == 0x0424 && ev.product == 0x2740)
        return false;
    char dev[32], speed[32], version[32], devpath[64];
    attrText(dir, "product", rec.productName, sizeof rec.productName);
    attrText(dir, "serial", rec.serial, sizeof rec.serial);
    attrText(dir, "manufacturer", rec.manufacturer, sizeof rec.manufacturer);
    attrText(dir, "speed", speed, sizeof speed);
    attrText(dir, "version", version, sizeof version);
    attrText(dir, "devpath", devpath, sizeof devpath);
    attrText(dir, "dev", dev, sizeof dev);
    if (std::sscanf(dev, "%d:%d", &rec.nodeMajor, &rec.nodeMinor) != 2)
        return false;
    rec.maxPower = int(maxPower);
    rec.bus = ev.busnum;
    rec.devnum = ev.devnum;
    rec.vendor = ev.vendor;
    rec.product = ev.product;
    rec.cls = ev.cls < 0 ? 0 : ev.cls;
    rec.subclass = ev.subclass < 0 ? 0 : ev.subclass;
    rec.readDescriptors((dir + "/descriptors").c_str());
    speedCode(&rec, speed);

    int l0, l1, l2;
    devpathNumbers(devpath, &l0, &l1, &l2);
    rec.port = physicalPort(int(product_params.hw_project), int(product_params.hw_major), rec.bus,
                            l0, l1, l2, ev.devpath, int(product_params.usb_ports_phy));
    if (!devpath[0] || rec.port < 0)
        return false;
    rec.level = 1;
    for (const char* p = devpath; *p; ++p)
        rec.level += *p == '.';
    rec.pathCode = devpathCode(devpath);
    if (std::sscanf(version, "%d.%02d", &rec.verMajor, &rec.verMinor) < 1)
        rec.verMajor = rec.verMinor = 0;
    rec.relHigh = int(bcd >> 8) & 0xff;
    rec.relLow = int(bcd) & 0xff;
    if (usbHost().makeNode(rec.bus, rec.devnum, rec.nodeMajor, rec.nodeMinor) < 0)
        return false;
    if (rec.cls == 3 && paramExists(pk::dsv_hid_, rec.port) && !paramOn(pk::dsv_hid_, rec.port))
        return false;
    sanitizeText(rec.manufacturer);
    sanitizeText(rec.productName);
    sanitizeText(rec.serial);

    UsbDev* d = nullptr;
    for (int i = 0; i < usb_MAXDEVS && !d; ++i) {
        int locked = muxIn(&myDevs[i], "addDevice");
        // Only this task fills records: an empty one stays ours until it is
        // published below.
        if (myDevs[i].state == USB_DEV_EMPTY) {
            d = &myDevs[i];
            d->copyFrom(rec);
            d->state = USB_DEV_EMPTY;
            d->plugTick = uint32_t(getTicks());
            // After a proper release there are none; what is left has no
            // handle any more and is freed.
            dropLeftoverUrbsLocked(d);
        }
        if (locked)
            muxOut(&myDevs[i]);
    }
    if (!d)
        return false;
    if (!d->probe()) {
        d->clear();
        return false;
    }
    int locked = muxIn(d, "addDevice");
    bool lookUp = !d->manufacturer[0] || !d->productName[0];
    int vendor = d->vendor, product = d->product;
    if (locked)
        muxOut(d);
    char manu[64] = {}, prod[64] = {};
    if (lookUp)
        lookupUsbIds(sysPath(kUsbIds).c_str(), vendor, product, manu, prod);
    bool firstConfig = d->hasQuirk(quirkFirstConfigCurrent);
    locked = muxIn(d, "addDevice");
    if (manu[0]) {
        std::memcpy(d->manufacturer, manu, sizeof manu);
        sanitizeText(d->manufacturer);
    }
    if (prod[0]) {
        std::memcpy(d->productName, prod, sizeof prod);
        sanitizeText(d->productName);
    }
    if (firstConfig && !d->configs.empty())
        d->curConfig = 0;
    if (locked)
        muxOut(d);
    // The slot's parameters are written before the device is published: a
    // client that connects it at once must not have its owner text, or the
    // ids its port checks, overwritten by the plug event afterwards.
    onDevicePlugged(d);
    locked = muxIn(d, "addDevice");
    d->state = USB_DEV_PUBLISHED;
    if (locked)
        muxOut(d);
    return true;
}

// ---- events ----

void onDevicePlugged(UsbDev* dev)
{
    Texts t;
    if (!eventTexts(dev, &t))
        return;
    if (moniEnabled(MONI_UPO))
        logLine(LogLevel::Info, LogSource{"usbsrv", "usb_srvosd.cpp", 1033}, kLogMoni | MONI_UPO,
                "USB port: USB device (%s / %s / %s) has been connected to USB port %d.", t.manu,
                t.prod, t.serial, t.port);
    notifyEvent(evDevAttached, t.port, t.manu, t.prod, t.serial);
    if (hasPortLeds()) {
        portPlugged(t.port);
        if (paramInt(pk::sw_features) & 0x100000)
            gpio.beep(0);
    }
    int n = t.slot + 1;
    char hex[8];
    paramSet(pk::usb_manu_, n, t.manu[0] ? t.manu : "?");
    paramSet(pk::usb_prod_, n, t.prod[0] ? t.prod : "?");
    paramSet(pk::usb_sern_, n, t.serial[0] ? t.serial : "?");
    paramSet(pk::usb_slot_, n, std::to_string(t.port).c_str());
    std::snprintf(hex, sizeof hex, "%04x", t.vendor & 0xffff);
    paramSet(pk::usb_vendid_, n, hex);
    std::snprintf(hex, sizeof hex, "%04x", t.product & 0xffff);
    paramSet(pk::usb_prodid_, n, hex);
    paramSet(pk::usb_owner_, n, "Available");
    relayEvent(t.port == 1 ? RELAY_USB1_IN : RELAY_USBN_IN);
}

void onDeviceUnplugged(UsbDev* dev)
{
    Texts t;
    if (!eventTexts(dev, &t))
        return;
    if (moniEnabled(MONI_UPO))
        logLine(LogLevel::Info, LogSource{"usbsrv", "usb_srvosd.cpp", 953}, kLogMoni | MONI_UPO,
                "USB port: USB device (%s / %s / %s) has been disconnected from USB port %d "
                "(stat:%04x).",
                t.manu, t.prod, t.serial, t.port, slotStat[t.port - 1].load());
    notifyEvent(evDevDetached, t.port, t.manu, t.prod, t.serial);
    portUnplugged(t.port);
    int n = t.slot + 1;
    for (const FamilyKey* key : {&pk::usb_manu_, &pk::usb_prod_, &pk::usb_vendid_, &pk::usb_prodid_,
                                 &pk::usb_sern_, &pk::usb_owner_})
        paramSet(*key, n, "-");
    paramSet(pk::usb_slot_, n, "0");
    relayEvent(t.port == 1 ? RELAY_USB1_OUT : RELAY_USBN_OUT);
}

void setOwnedRemoveHook(OwnedRemoveHook hook)
{
    g_ownedRemove = hook;
}

void finishRemove(UsbDev* dev)
{
    onDeviceUnplugged(dev);
    dev->clear();
}

// ---- the USB id list ----

void lookupUsbIds(const char* path, int vendor, int product, char* manufacturer, char* productName)
{
    FILE* f = std::fopen(path, "r");
    if (!f)
        return;
    char line[129];
    bool inVendor = false;
    while (std::fgets(line, 128, f)) {
        line[std::strcspn(line, "\n")] = 0;
        if (!inVendor) {
            unsigned v;
            if (line[0] != '\t' && line[0] && std::sscanf(line, "%04x", &v) == 1 &&
                int(v) == vendor) {
                inVendor = true;
                if (std::strlen(line) > 6)
                    std::snprintf(manufacturer, 64, "%.63s", line + 6);
            }
            continue;
        }
        if (line[0] != '\t') {
            if (line[0])
                break;
            continue;
        }
        // Lines with two tabs are interfaces or subsystems, not products.
        unsigned p;
        if (line[1] != '\t' && std::sscanf(line, "\t%04x", &p) == 1 && int(p) == product) {
            if (std::strlen(line) > 7)
                std::snprintf(productName, 64, "%.63s", line + 7);
            break;
        }
    }
    std::fclose(f);
}
