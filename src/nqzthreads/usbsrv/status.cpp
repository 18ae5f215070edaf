/*
 * Renders the USB server's HTML status page into a StatusSink. usb_srv_status prints a summary
 * line, then for each slot view copies the device record under its lock into a DevView (device
 * data, transfer list, pool maps) and deviceRows prints that copy after the lock is released, so a
 * slow sink never holds a device lock. prtUrbState turns a transfer's state bits into text for
 * this page and for other callers.
 */
#include "status.h"
#include "client.h"
#include "devtable.h"
#include "encode.h"
#include "server.h"
#include "ticks.h"
#include "timetext.h"
#include "urb.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
// Longest state text kept; all seven named bits together take 46 characters, so only unnamed bits
// can reach the cap.
constexpr int kStateTextMax = 96;
// Kind codes expected in byte 0 of the owner address.
constexpr int kOwnerIpv4 = 3;
constexpr int kOwnerIpv6 = 4;
// Subtracted from each map's size to show the part left for data.
constexpr int kMapHeader = 8;  // the pool's own header before each buffer

struct StateName {
    unsigned bit;
    const char* name;
};
const StateName kStateNames[] = {
    {0x1, "Prepared "},      {0x2, "Busy "},   {0x4, "Sent "},
    {0x8, "Discarded "},     {0x10, "Done "},  {0x10000000, "Error "},
    {0x20000000, "Abort "},
};

struct SpeedName {
    int code;
    const char* name;
};
const SpeedName kSpeedNames[] = {
    {0, "Unknown"},
    {1, "1.5MBit/s (low)"},
    {2, "12MBit/s (full)"},
    {3, "480MBit/s (high)"},
    {5, "5000MBit/s (super)"},
};

// A code not listed, 4 for instance, gives an empty string.
const char* speedName(int code)
{
    for (const SpeedName& s : kSpeedNames)
        if (s.code == code)
            return s.name;
    return "";
}

// Each set bit without a name prints "Unknown ", so several unnamed bits repeat it.
const char* stateName(unsigned bit)
{
    for (const StateName& s : kStateNames)
        if (s.bit == bit)
            return s.name;
    return "Unknown ";
}

// Snapshot of one transfer; the state text is held as a string because prtUrbState's buffer is
// reused two calls later.
struct UrbView {
    const void* addr;
    int endpoint;
    int64_t left;
    int done, count;
    std::string state;
};

// What the page shows of one record, copied under its lock so that the
// sink (a socket, maybe slow) is written without it.
struct DevView {
    UsbDevData data;
    std::vector<UrbView> urbs;
    std::vector<UsbDev::PoolMap> maps;
};

bool view(int slot, DevView* v)
{
    UsbDev* d = &myDevs[slot];
    // muxIn's result tells whether the lock was taken; muxOut runs only in that case.
    int locked = muxIn(d, "usb_srv_status");
    const bool used = d->state != USB_DEV_EMPTY;
    // An empty slot copies nothing and returns false, leaving v untouched.
    if (used) {
        UsbDevData& c = v->data;
        c.state = d->state;
        c.speed = d->speed;
        c.bus = d->bus;
        c.level = d->level;
        c.parent = d->parent;
        c.pathCode = d->pathCode;
        c.devnum = d->devnum;
        c.verMajor = d->verMajor;
        c.verMinor = d->verMinor;
        c.vendor = d->vendor;
        c.product = d->product;
        c.relHigh = d->relHigh;
        c.relLow = d->relLow;
        std::memcpy(c.manufacturer, d->manufacturer, sizeof c.manufacturer);
        std::memcpy(c.productName, d->productName, sizeof c.productName);
        std::memcpy(c.serial, d->serial, sizeof c.serial);
        // The last byte is forced to 0 so the page cannot read past a text the record left
        // unterminated.
        c.manufacturer[sizeof c.manufacturer - 1] = 0;
        c.productName[sizeof c.productName - 1] = 0;
        c.serial[sizeof c.serial - 1] = 0;
        c.maxPower = d->maxPower;
        c.plugTick = d->plugTick;
        c.port = d->port;
        std::memcpy(c.epIn, d->epIn, sizeof c.epIn);
        std::memcpy(c.epOut, d->epOut, sizeof c.epOut);
        c.configCount = d->configCount;
        c.ifaceCount = d->ifaceCount;
        c.owner = d->owner;
        c.uasIface = d->uasIface;
        c.uasAlt = d->uasAlt;
        c.video = d->video;
        for (const sUrb* s : d->transfers)
            v->urbs.push_back({s, s->endpoint, s->bytesLeft, s->piecesDone, s->pieceCount, prtUrbState(s)});
        v->maps = d->poolMaps();
    }
    if (locked)
        muxOut(d);
    return used;
}

void ownerRow(StatusSink* out, UsbDev* d, const UsbDevData& c)
{
    out->printf("<TR><TD>Owner</TD>");
    uint8_t rec[32];
    // The address is read from byte 5 on; kind 3 needs at least 9 bytes and kind 4 at least 21,
    // else the row falls through to the later cases.
    const int n = UsbDev::ownerAddress(d, reinterpret_cast<char*>(rec), int(sizeof rec));
    if (n >= 9 && rec[0] == kOwnerIpv4) {
        out->printf("<TD>%03d.%03d.%03d.%03d</TD></TR>\n", rec[5], rec[6], rec[7], rec[8]);
    } else if (n >= 21 && rec[0] == kOwnerIpv6) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, rec + 5, text, sizeof text);
        out->printf("<TD>[%s]</TD></TR>\n", text);
    } else if (c.state == USB_DEV_CONNECTED && c.owner) {
        out->printf("<TD> ??? </TD></TR>\n");
    } else {
        out->printf("<TD>unused</TD></TR>");
    }
}

void deviceRows(StatusSink* out, int slot, const DevView& v)
{
    const UsbDevData& c = v.data;
    out->printf("<tr><th colspan=\"2\">USB[%2d] slot:%02d addr:%02d:%03d lev:%d parent:%02d:%02d %s</th></tr>\n",
                slot, c.port, c.bus, c.devnum, c.level, c.parent, c.pathCode,
                c.video ? " **Video stream device**" : "");
    out->printf("<TR><TD>Manufacturer</TD>");
    out->printf("<TD> [%04x] %s</TD></TR>\n", c.vendor,
                htmlEscaped(c.manufacturer, HtmlEscape::blanks).c_str());
    out->printf("<TR><TD>Product</TD>");
    out->printf("<TD> [%04x] %s</TD></TR>\n", c.product,
                htmlEscaped(c.productName, HtmlEscape::blanks).c_str());
    out->printf("<TR><TD>Serial number</TD>");
    out->printf("<TD>%s</TD></TR>\n", htmlEscaped(c.serial, HtmlEscape::blanks).c_str());
    out->printf("<TR><TD>Version / Revision</TD>");
    out->printf("<TD>%02d%02d / %02X%02X</TD></TR>\n", c.verMajor, c.verMinor, c.relHigh, c.relLow);
    out->printf("<TR><TD>Speed / MaxPower</TD>");
    out->printf("<TD>%s / %dmA</TD></TR>\n", speedName(c.speed), c.maxPower);
    out->printf("<TR><TD>Configs, Interfaces</TD>");
    out->printf("<TD>%d, %d ", c.configCount, c.ifaceCount);
    if (c.uasIface >= 0)
        out->printf(" (UAS:%d,%d)", c.uasIface, c.uasAlt);
    out->printf("</TD></TR>\n");
    out->printf("<TR><TD>Endpoints I:O</TD>");
    out->printf("<TD>Ctrl:%d:%d Isoc:%d:%d Bulk:%d:%d Int:%d:%d</TD></TR>\n", c.epIn[0], c.epOut[0], c.epIn[1],
                c.epOut[1], c.epIn[2], c.epOut[2], c.epIn[3], c.epOut[3]);
    ownerRow(out, &myDevs[slot], c);
    char since[32];
    // The difference is taken in 32 bits so a wrapped tick counter still gives the elapsed time:
    // plug tick 0xFFFFFFF0 and now 0x10 give 0x20.
    uptimeText(int64_t(uint32_t(uint32_t(getTicks()) - c.plugTick)), since, true);
    out->printf("<TR><TD>Connected since</TD>");
    out->printf("<TD>%s (dd/hh/mm.ss)</TD></TR>\n", since);
    if (!v.urbs.empty()) {
        out->printf("<TR><TD align=center colspan=1>--- urb list ---</TD></TR>\n");
        for (const UrbView& u : v.urbs) {
            out->printf("<TR><Th>urb</Th><Th>%p</Th></TR>\n", u.addr);
            out->printf("<TR><TD>edp</TD><TD>%02X</TD></TR>\n", u.endpoint);
            out->printf("<TR><TD>left</TD><TD>%0" PRId64 "</TD></TR>\n", u.left);
            out->printf("<TR><TD>urbs</TD><TD>%0d,%0d</TD></TR>\n", u.done, u.count);
            out->printf("<TR><TD>state</TD><TD>%s</TD></TR>\n", u.state.c_str());
        }
    }
    if (!v.maps.empty()) {
        out->printf("<TR><TD align=center colspan=1>--- mmap list (%d/%d entries)---</TD></TR>\n", int(v.maps.size()),
                    kMaxPoolMaps);
        for (const UsbDev::PoolMap& m : v.maps)
            out->printf("<TR><TD> mmap %p used:%d</TD><TD>size:%d (%d) </TD></TR>\n", m.addr, m.uses, m.size,
                        m.size - kMapHeader);
    }
    out->printf("<tr height=\"0\" bgcolor=\"grey\"><td colspan=\"2\"></td></tr>\n");
}
}  // namespace


const char* prtUrbState(const sUrb* s)
{
    // Per thread: pages, mails and clients call this at the same time.
    thread_local char buffers[2][kStateTextMax + 1];
    thread_local int turn = 0;
    // Two buffers per thread, used in turn: a result stays valid through the next call on the same
    // thread, so two states fit in one printf, and the third call overwrites the first.
    turn ^= 1;
    char* out = buffers[turn];
    out[0] = 0;
    if (!s) {
        // A null transfer gives "Error!" instead of state text.
        std::snprintf(out, kStateTextMax + 1, "Error!");
        return out;
    }
    size_t len = 0;
    // Bits are named from the lowest up; memcpy copies each name's terminator too, so out is a
    // string after every step.
    for (int b = 0; b < 32; ++b) {
        const unsigned bit = 1u << b;
        if (!(s->state & bit))
            continue;
        const char* name = stateName(bit);
        const size_t n = std::strlen(name);
        // The text ends at the last whole name that fits in 96 characters rather than cutting one.
        if (len + n > size_t(kStateTextMax))
            break;
        std::memcpy(out + len, name, n + 1);
        len += n;
    }
    return out;
}

void usb_srv_status(StatusSink* out)
{
    if (!out)
        return;
    // The client task count is shown against twice the USB port count.
    out->printf("<span> Population Urbs:%d SrvPrcs:%d/%d <br> MMap:\"%s\" MaxMaps:%d MinMMap:%d MaxUrbIn/Out "
                "%d/%d</span><br><hr>\n",
                sUrb::alive.load(), UsbSrvPrcs::alive.load(), 2 * usbPortCount(), "MMapPool", kMaxPoolMaps, MinMMap,
                MAX_URB_IN.load(), MAX_URB_OUT.load());
    out->printf("<TABLE BORDER=\"0\" WIDTH=\"100%%\" CELLPADDING=\"2\">\n");
    out->printf("<tbody valign=\"top\" align=\"left\">\n");
    // Slots are bounded by both the configured table size and kMaxUsbDevs; empty ones print
    // nothing.
    for (int slot = 0; slot < usb_MAXDEVS && slot < kMaxUsbDevs; ++slot) {
        DevView v;
        if (view(slot, &v))
            deviceRows(out, slot, v);
    }
    out->printf("</tbody></TABLE>\n");
}
