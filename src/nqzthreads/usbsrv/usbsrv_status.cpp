// Copies of the server's state for pages and mails, and the page actions.
#include "usbsrv_status.h"
#include "connect.h"
#include "devtable.h"
#include "iofile.h"
#include "notify.h"
#include "portpower.h"
#include "server.h"

#include <cstring>

namespace {

static_assert(sizeof(UsbDevData::manufacturer) == 64 && sizeof(UsbDevData::productName) == 64 &&
                  sizeof(UsbDevData::serial) == 64,
              "the views promise at most 63 characters");

int tableSize()
{
    return usb_MAXDEVS < kMaxUsbDevs ? usb_MAXDEVS : kMaxUsbDevs;
}

// A cached text up to its end or the record's field size, whichever comes
// first.
template <size_t N> std::string fieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N - 1));
}

// The record of slot when it is listed on a port from first to last,
// copied under its lock.
bool copyDevice(int slot, int first, int last, UsbDeviceView* v)
{
    UsbDev* d = &myDevs[slot];
    const int locked = muxIn(d, "usb pages");
    const bool listed = (d->state == USB_DEV_PUBLISHED || d->state == USB_DEV_CONNECTED) && d->port >= first &&
                        d->port <= last;
    if (listed) {
        v->slot = slot;
        v->port = d->port;
        v->state = d->state;
        v->vendor = d->vendor;
        v->product = d->product;
        // The owner's connection lives until its task has let every device
        // go, which happens under this lock.
        v->tls = d->state == USB_DEV_CONNECTED && ioFile::isTls(d->owner);
        v->manufacturer = fieldText(d->manufacturer);
        v->productName = fieldText(d->productName);
        v->serial = fieldText(d->serial);
    }
    if (locked)
        muxOut(d);
    return listed;
}

}  // namespace

int usbDeviceSlots()
{
    return usb_MAXDEVS;
}

namespace {
// The rules read parameters only: outside the record lock.
void applyRules(UsbDeviceView* v)
{
    v->accessAllowed = portAccessAllowed(v->slot, v->port);
    v->idsMatch = matchVendProdIds(v->slot, v->port);
}
}  // namespace

std::vector<UsbDeviceView> usbDevicesOnPort(int port)
{
    std::vector<UsbDeviceView> out;
    const int slots = tableSize();
    for (int slot = 0; slot < slots; ++slot) {
        UsbDeviceView v;
        if (!copyDevice(slot, port, port, &v))
            continue;
        applyRules(&v);
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::vector<UsbDeviceView>> usbDevicesOnPorts(int ports)
{
    std::vector<std::vector<UsbDeviceView>> out(size_t(ports > 0 ? ports : 0));
    const int slots = tableSize();
    for (int slot = 0; slot < slots && ports > 0; ++slot) {
        UsbDeviceView v;
        if (!copyDevice(slot, 1, ports, &v))
            continue;
        applyRules(&v);
        out[size_t(v.port - 1)].push_back(std::move(v));
    }
    return out;
}

std::vector<UsbPortView> usbPortViews()
{
    const int n = usbPortCount();
    const int ports = n < 0 ? 0 : n > kUsbPorts ? kUsbPorts : n;
    std::vector<UsbPortView> out;
    out.reserve(static_cast<size_t>(ports));
    for (int p = 0; p < ports; ++p) {
        const int uses = slotStat[p].load();
        out.push_back(UsbPortView{slot2Grp[p].load(), uses / 100, uses % 100});
    }
    return out;
}

int usbDevicesForMail(MailUsbDevice* out, int max)
{
    int n = 0;
    for (int slot = 0; slot < kMaxUsbDevs && n < max; ++slot) {
        UsbDev* d = &myDevs[slot];
        const int locked = muxIn(d, "usbDevicesForMail");
        const int state = d->state;
        const int port = d->port;
        if (locked)
            muxOut(d);
        if (state == USB_DEV_PUBLISHED || state == USB_DEV_CONNECTED)
            out[n++] = MailUsbDevice{slot, port, state};
    }
    return n;
}

std::string usbServerSslInfo()
{
    char text[160] = "";
    UsbSrvd::sslInfo(text, int(sizeof text));
    return text;
}

void usbWebDisconnect(int port)
{
    disconnectPort(port, usbDiscWeb);
}
