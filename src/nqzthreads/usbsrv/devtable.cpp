// The device records: lock, reset and clear, the owner's usbfs handle.
#include "applog.h"
#include "devtable.h"
#include "iofile.h"
#include "quirks.h"
#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

UsbDev myDevs[kMaxUsbDevs];
int usb_MAXDEVS = kMaxUsbDevs;
int MinMMap = 2048;

namespace {
DeviceGoneHook g_deviceGone = nullptr;
}  // namespace

void setDeviceGoneHook(DeviceGoneHook hook)
{
    g_deviceGone = hook;
}

void setUsbMaxDevs(int n)
{
    usb_MAXDEVS = n < 0 ? 0 : n > kMaxUsbDevs ? kMaxUsbDevs : n;
}

void setMinMMap(int n)
{
    MinMMap = n < 0 ? 0 : n;
}

UsbDev::UsbDev()
{
    pthread_mutex_init(&mutex, nullptr);
    pthread_mutex_init(&poolMutex, nullptr);
    reset(USB_DEV_EMPTY);
}

UsbDev::~UsbDev()
{
    clearDescriptors();
    pthread_mutex_destroy(&mutex);
    pthread_mutex_destroy(&poolMutex);
}

void UsbDev::copyFrom(const UsbDev& o)
{
    static_cast<UsbDevData&>(*this) = static_cast<const UsbDevData&>(o);
    resetPending = o.resetPending.load();
}

void UsbDev::reset(int st)
{
    static_cast<UsbDevData&>(*this) = UsbDevData();
    state = UsbDevState(st);
    resetPending = false;
    removePending = false;
    releaseRaised = false;
}

int UsbDev::slot() const
{
    if (this < myDevs || this >= myDevs + kMaxUsbDevs)
        return -1;
    return int(this - myDevs);
}

void UsbDev::clear()
{
    int locked = muxIn(this, "clear");
    clearDescriptors();
    unmapPool();
    reset(USB_DEV_EMPTY);
    if (locked)
        muxOut(this);
}

int muxIn(UsbDev* d, const char* caller)
{
    int rc = pthread_mutex_lock(&d->mutex);
    if (rc != 0) {
        LOGF_ERROR("usbsrv", kLogConsole, "%s(%s) error:0x%x", "muxIn", caller, rc);
        return 0;
    }
    return 1;
}

int muxOut(UsbDev* d)
{
    return pthread_mutex_unlock(&d->mutex) == 0 ? 1 : 0;
}

bool usbIndexValid(int slot)
{
    return slot >= 0 && slot < usb_MAXDEVS;
}

bool isDevOnPort(int slot, int port)
{
    if (!usbIndexValid(slot))
        return false;
    UsbDev* d = &myDevs[slot];
    // The watcher fills and clears records while clients ask.
    int locked = muxIn(d, "isDevOnPort");
    const bool on = d->port == port && d->state >= USB_DEV_PUBLISHED;
    if (locked)
        muxOut(d);
    return on;
}

int UsbDev::openLocal(int flags, std::unique_ptr<UsbDeviceFile>* out) const
{
    return usbHost().open(bus, devnum, flags, out);
}

int UsbDev::openFs(int flags)
{
    if (fs)
        return 0;
    std::unique_ptr<UsbDeviceFile> f;
    int r = openLocal(flags, &f);
    if (r == 0) {
        fs = std::move(f);
        return 1;
    }
    // Only a node that is gone means the device is: a busy or exhausted
    // process must not make a healthy device vanish.
    if (r == -ENOENT || r == -ENODEV || r == -ENXIO) {
        if (state >= USB_DEV_PUBLISHED && g_deviceGone)
            g_deviceGone(this);
        clear();
    }
    return r;
}

void UsbDev::destroyEpollRecord()
{
    if (epollRec)
        ioFile::destroy(epollRec);
}

int UsbDev::closeFs()
{
    if (!fs)
        return 0;
    unmapPool();
    fs.reset();
    return 1;
}

bool UsbDev::probe()
{
    std::unique_ptr<UsbDeviceFile> f;
    if (openLocal(O_RDWR, &f) != 0)
        return false;
    bool ok = parseConfigs(f.get());
    if (ok)
        readStrings(f.get());
    return ok;
}

bool UsbDev::hasQuirk(uint32_t mask)
{
    uint8_t d[kUsbDescriptorSize];
    int locked = muxIn(this, "hasQuirk");
    std::memcpy(d, devDesc, sizeof d);
    if (locked)
        muxOut(this);
    return ::hasQuirk(d, mask);
}

int ctrlTransfer(UsbDeviceFile* f, int requestType, int request, int value, int index, void* buf,
                 int length, int timeoutMs)
{
    if (buf && length > 0)
        std::memset(buf, 0, size_t(length));
    if (!f)
        return -1;
    usbdevfs_ctrltransfer ct{};
    ct.bRequestType = uint8_t(requestType);
    ct.bRequest = uint8_t(request);
    ct.wValue = uint16_t(value);
    ct.wIndex = uint16_t(index);
    ct.wLength = uint16_t(length < 0 ? 0 : length);
    ct.timeout = uint32_t(timeoutMs);
    ct.data = buf;
    return f->control(&ct);
}

bool prepareUsbFs()
{
    return usbHost().prepare();
}

bool speedCode(UsbDev* d, const char* text)
{
    bool known = true;
    int code = 2;
    if (text && text[0] && text[1] == '.') {
        code = 1;
    } else {
        switch (text ? text[0] : 0) {
        case '1': code = 2; break;
        case '4': code = 3; break;
        case '5': code = 5; break;
        default: known = false;
        }
    }
    d->speed = code;
    return known;
}

namespace {
// The decimal number at the start of s (0 when none), at most nine digits.
unsigned leadingNumber(const char* s)
{
    unsigned n = 0;
    for (int k = 0; k < 9 && s[k] >= '0' && s[k] <= '9'; ++k)
        n = n * 10 + unsigned(s[k] - '0');
    return n;
}
}  // namespace

int devpathCode(const char* devpath)
{
    unsigned v = 0;
    for (int i = 0; devpath && devpath[i] && i < 64; ++i) {
        if (devpath[i] == '.')
            v <<= 4;
        else
            v ^= leadingNumber(devpath + i);
    }
    return int(v);
}

void sanitizeText(char* s)
{
    for (; s && *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f)
            *s = '?';
}
