// The text blocks of the notification mails and the command-mail replies:
// status header, USB device list, full status with the parameter list.
#include "mail.h"
#include "mail_text.h"
#include "notify_services.h"
#include "notify_task.h"
#include "param.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"
#include "strutil.h"
#include "usb_device_state.h"
#include "ticks.h"
#include "version.h"
#include "wallclock.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr int kMaxListedDevices = 64;
constexpr uint32_t kNotListed = 0x1000023;  // hidden, read-only, volatile, no SNMP
constexpr uint32_t kShownMasked = 0x44;     // secret, hashed

void lineIfSet(ioBuffer& b, const char* label, const ParamKey<PCharP>& key)
{
    const std::string v = paramText(key);
    if (!v.empty())
        mailf(b, "%s: %s\r\n", label, v.c_str());
}

}  // namespace

void Mail::statusHeader(ioBuffer& b, const char* eventText)
{
    struct tm t;
    if (!wallLocalNow(&t))
        return;
    const uint8_t* m = product_params.ethaddr0;
    char serial[32];
    productSerialText(serial, sizeof serial);
    mailf(b, "Device: %s\r\n", product_params.product_name);
    mailf(b, "Name: %s\r\n", product_params.default_name);
    mailf(b, "Serial number:%s\r\n", serial);
    mailf(b, "MAC address: %02X:%02X:%02X:%02X:%02X:%02X\r\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    mailf(b, "Time: %04d-%02d-%02d %02d:%02d:%02d %s\r\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
          t.tm_min, t.tm_sec, zoneOffsetLabel().c_str());
    mailf(b, "================================\r\n");
    mailf(b, "IPv4 address: %s\r\n", paramText(pk::ip_addr).c_str());
    lineIfSet(b, "Host name", pk::sys_name);
    lineIfSet(b, "Description", pk::sys_descr);
    lineIfSet(b, "Contact person", pk::sys_contact);
    mailf(b, "Software: %s\r\n", NqzpSystemParams::sys_version_str);
    mailf(b, "Firmware: %d.%d\r\n", int(product_params.hw_project), int(NqzpSystemParams::linux_version));
    const int64_t s = getTicks() / 100;
    mailf(b, "Uptime: %d days %02d:%02d:%02d hours\r\n", int(s / 86400), int(s / 3600 % 24), int(s / 60 % 60),
          int(s % 60));
    mailf(b, "\r\nEvent: %s\r\n\r\nTAN: %s\r\n\r\n", eventText ? eventText : "", Tan);
}

void Notify::usbDeviceList(ioBuffer& b)
{
    mailf(b, "\r\n=== USB Devices ===================================================\r\n");
    MailUsbDevice devs[kMaxListedDevices];
    const MailUsbDeviceSource source = notifyService().usbDevices;
    const int n = source ? source(devs, kMaxListedDevices) : 0;
    for (int i = 0; i < n && i < kMaxListedDevices; ++i) {
        const MailUsbDevice& d = devs[i];
        if (d.state != USB_DEV_PUBLISHED && d.state != USB_DEV_CONNECTED)
            continue;
        const int rec = d.slot + 1;
        mailf(b, "\r\n Port %2d", d.port);
        const std::string tag = paramText(pk::dsv_tag_, d.port);
        if (!tag.empty())
            mailf(b, " \"%s\"", tag.c_str());
        mailf(b, ":\r\n ---------\r\n");
        const struct {
            const char* label;
            const FamilyKey& key;
        } rows[] = {{" Manufacturer :", pk::usb_manu_},
                    {" Product      :", pk::usb_prod_},
                    {" Serial       :", pk::usb_sern_}};
        for (const auto& r : rows) {
            if (paramExists(r.key, rec))
                mailf(b, "%s %s\r\n", r.label, paramText(r.key, rec).c_str());
            else
                mailf(b, "%s -\r\n", r.label);
        }
        const std::string owner = paramText(pk::usb_owner_, rec);
        if (d.state == USB_DEV_CONNECTED)
            mailf(b, " Device status: Occupied by %s\r\n", owner.c_str());
        else
            mailf(b, " Device status: %s\r\n", owner.c_str());
        const std::string acc = paramText(pk::dsv_accctrl_, d.port);
        const bool keys = acc == "key" || acc == "keyids";
        const bool ids = acc == "ids" || acc == "keyids";
        const bool sec = paramOn(pk::dsv_sec);
        bool first = true;
        auto access = [&](const char* text) {
            mailf(b, "%s%s", first ? " Port status  :" : "              :", text);
            first = false;
        };
        if (keys)
            access(" port key control set\r\n");
        if (ids)
            access(" device allocation set\r\n");
        if (sec)
            access(" data encryption set\r\n");
    }
}

void Notify::statusBody(ioBuffer& b, const char* eventText)
{
    statusHeader(b, eventText);
    usbDeviceList(b);
}

void Notify::fullStatus(ioBuffer& b, bool paramsOnly)
{
    const int ports = product_params.usb_port_count;
    mailRoom(b, ports >= 7 ? 2048 * ports + 4096 : 16384);
    statusHeader(b, paramsOnly ? "Parmeter list" : "FullStatus");
    if (!paramsOnly) {
        mailf(b, "\r\n=== Memory info ===================================================\r\n\r\n");
        // The kernel's own figures: read from the host, not the root.
        if (FILE* f = std::fopen("/proc/meminfo", "r")) {
            char line[128];
            while (std::fgets(line, sizeof line, f)) {
                size_t n = std::strlen(line);
                const bool whole = n > 0 && line[n - 1] == '\n';
                if (whole)
                    --n;
                mailf(b, "\t%.*s\r\n", int(n), line);
                // The rest of a longer line is dropped.
                for (int c = whole ? '\n' : 0; c != '\n' && c != EOF;)
                    c = std::fgetc(f);
            }
            std::fclose(f);
        }
        mailf(b, "\r\n=== Thread info ===================================================\r\n\r\n");
        mailRoom(b, 160 * (Task::kSlots + 2));
        b.printThreadTable();
    }
    mailf(b, "\r\n=== Params info ===================================================\r\n\r\n");
    int count = 0;
    Param* const* items = paramTable().items(&count);
    int width = 0;
    for (int i = 0; i < count; ++i)
        if (!(items[i]->getFlags() & kNotListed) && int(std::strlen(items[i]->name)) > width)
            width = int(std::strlen(items[i]->name));
    char value[1024];
    for (int i = 0; i < count; ++i) {
        Param* p = items[i];
        const uint32_t f = p->getFlags();
        if (f & kNotListed)
            continue;
        value[0] = 0;
        if (f & kShownMasked)
            std::snprintf(value, sizeof value, "%s", p->hasValue() ? "****" : "");
        else
            p->toString(value, sizeof value, true);
        value[sizeof value - 1] = 0;
        mailf(b, "\t%-*s = %s \r\n", width, p->name, value);
    }
}
