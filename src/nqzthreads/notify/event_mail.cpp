// The event mail: subject and recipients from the event bits, the body's
// sections read from the ring, the parameter-backup attachment.
#include "mail_subject.h"
#include "mail_text.h"
#include "notify_task.h"
#include "param_access.h"
#include "product.h"
#include "product_features.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

std::atomic<int> NotieSOk[2] = {{0}, {0}};
std::atomic<int> NotieSKo[2] = {{0}, {0}};

namespace {

constexpr int kMaxBackup = 65535;
constexpr uint32_t kSystemEvents = 0x28221000;
constexpr const char* kUsbHeading = "\r\n=== USB Devices ===================================================\r\n";

// One pass over the ring for the slots of a section: fn writes a slot and
// its pending bit is cleared. Nothing when the lock fails.
template <typename Fn>
void eachPending(uint32_t sectionBits, Fn fn)
{
    if (!NotiRing::lock())
        return;
    const uint32_t pending = NotiRing::mailPending();
    for (int i = 0; i < NotiRing::kRingSlots; ++i) {
        NotiEvent& e = NotiRing::slot(i);
        if (!(pending & (1u << i)) || !(e.event & sectionBits))
            continue;
        fn(e);
        NotiRing::takeMailPending(i);
    }
    NotiRing::unlock();
}

bool twoConnectors()
{
    return product_params.hw_project == 278 || product_params.hw_project == 295;
}

const char* linkText(bool up)
{
    return up ? "link established" : "no link";
}

bool sdFeature()
{
    return (swFeatures() & FEAT_SDCARD) != 0;
}

bool linkEncrypted()
{
    const std::string s = paramText(pk::smtp_secure);
    return s == "tls" || s == "ssl";
}

}  // namespace

void Notify::usbEventsBody(ioBuffer& b)
{
    mailf(b, "%s", kUsbHeading);
    eachPending(evUsbDeviceEvents, [&](const NotiEvent& e) {
        mailf(b, "\r\n Port %2d", e.value);
        const std::string tag = paramText(pk::dsv_tag_, e.value);
        if (!tag.empty())
            mailf(b, " \"%s\"", tag.c_str());
        mailf(b, ":\r\n ---------\r\n");
        mailf(b, " Manufacturer : %s\r\n", e.text1);
        mailf(b, " Product      : %s\r\n", e.text2);
        mailf(b, " Serial       : %s\r\n", e.text3);
        if (e.event == evDevConnected)
            mailf(b, " Device status: recently %s %s\r\n", "connected by", e.text4);
        else if (e.event == evDevDisconnected)
            mailf(b, " Device status: recently %s %s\r\n", "disconnected from", e.text4);
        else if (e.event == evDevAttached)
            mailf(b, " Device status: recently attached\r\n");
        else
            mailf(b, " Device status: recently detached\r\n");
    });
}

void Notify::powerSupplyBody(ioBuffer& b)
{
    mailf(b, "\r\n=== Power supplies ===================================================\r\n");
    eachPending(evPowerSupply, [&](const NotiEvent& e) {
        mailf(b, "\r\n Power supply 1 is switched %s", (e.value & 2) ? "on" : "off");
        mailf(b, "\r\n Power supply 2 is switched %s\r\n ", (e.value & 1) ? "on" : "off");
    });
}

void Notify::networkLinkBody(ioBuffer& b)
{
    mailf(b, "\r\n=== Network links ===================================================\r\n");
    const bool two = twoConnectors();
    eachPending(evNetLink, [&](const NotiEvent& e) {
        if (two) {
            mailf(b, "\r\n RJ-45 network connector 1: %s", linkText(e.value & 0x10));
            mailf(b, "\r\n RJ-45 network connector 2: %s\r\n ", linkText(e.value & 0x1));
        } else {
            mailf(b, "\r\n RJ-45 network connector: %s\r\n ", linkText(e.value & 0x10));
        }
    });
}

void Notify::sdCardBody(ioBuffer& b)
{
    const int shortLen = productPrefixLen(product_params.product_name);
    eachPending(evSdCardEvents, [&](const NotiEvent& e) {
        switch (e.event) {
        case evSdIn:
            mailf(b,
                  "\r\n\tAn SD card has been connected to the %.*s server.\r\n\tThe SD card will be used to back up "
                  "parameters.\r\n",
                  shortLen, product_params.product_name);
            break;
        case evSdWriteProtected:
            mailf(b, "\r\n\tThe SD card cannot be used because it is write protected.\r\n\tDeclare the SD card "
                     "read/write by moving the write-protection notch.\r\n");
            break;
        case evSdOut:
            mailf(b, "\r\n\tAn SD card has been removed.");
            break;
        case evSdUnusable:
            mailf(b, "\r\n\tThe SD card cannot be used because it has the wrong file format and/or is write "
                     "protected.\r\n\tFormat to FAT32 and/or declare the SD card read/write by moving the "
                     "write-protection notch.\r\n");
            break;
        default:
            break;
        }
        mailf(b, "\r\n ---------\r\n");
        mailf(b, " Manufacturer : %s\r\n", e.text1);
        mailf(b, " Product      : %s\r\n", e.text2);
        mailf(b, " Device label : %s\r\n", e.text3);
    });
}

void Notify::overheatBody(ioBuffer& b)
{
    mailf(b, "\r\n ---------- \r\n");
    eachPending(evOverheat, [&](const NotiEvent& e) {
        mailf(b, "\r\n %s", e.text1);
        mailf(b, "\r\n Help cool down the device with appropriate measures.\r\n ");
    });
}

void Notify::usbPowerBody(ioBuffer& b)
{
    mailf(b, "\r\n ---------- \r\n");
    eachPending(evUsbPowerLimit, [&](const NotiEvent& e) {
        mailf(b, "\r\n Power consumption too high!");
        mailf(b, "\r\n The following USB port has been deactivated for protection: %d %s %s\r\n ", e.value,
              e.text1, e.text2);
        mailf(b, "\r\n Decrease the load and re-activate the USB port in order to use it and the connected device "
                 "again.\r\n ");
    });
}

void Notify::paramBackupAttachment(ioBuffer& body, ioBuffer& attach, bool linkSecure)
{
    attach.rewind();
    bool taken = false;
    bool withheld = false;
    eachPending(evParamBackup, [&](NotiEvent& e) {
        const int fd = e.value;
        struct stat st;
        if (!taken && fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= 1 && st.st_size <= kMaxBackup) {
            if (!linkSecure) {
                withheld = true;
                taken = true;
            } else if (attach.reserve(int(st.st_size) + 1024)) {
                const ssize_t n = pread(fd, attach.data, size_t(st.st_size), 0);
                if (n == ssize_t(st.st_size)) {
                    attach.length = int(n);
                    taken = true;
                } else {
                    attach.rewind();
                }
            }
        }
        if (fd >= 0)
            close(fd);
        e.value = -1;
    });
    if (withheld)
        mailf(body, "\r\nThe parameter file is not attached: the mail link is not encrypted.\r\n");
}

Notify::EventMail::~EventMail()
{
    body.release();
    attach.release();
}

bool Notify::composeEventMail(uint32_t e, EventMail& m)
{
    const char* subject = nullptr;
    bool to1 = false, to2 = false;
    auto switches = [&](const FamilyKey& key) {
        to1 = to1 || paramOn(key, 1);
        to2 = to2 || paramOn(key, 2);
    };
    if (e & kSystemEvents) {
        subject = (e & evRestart) ? "Restart"
                  : (e & evPowerSupply) ? "Power supply"
                  : (e & evNetLink) ? "Network link"
                                      : "System warning";
        switches(pk::notisys_);
    }
    if (e & evUsbDeviceEvents) {
        subject = (e & (evDevAttached | evDevDetached)) ? "USB devices changed" : "USB devices status changed";
        switches(pk::notiusb_);
    }
    const bool sd = sdFeature() && (e & evSdCardEvents);
    if (sd) {
        if (e & evSdOut)
            subject = "SDCard is plugged out";
        else if (!(e & evSdIn))
            subject = (e & evSdMissing) ? "SDCard is missing" : "SDCard is unusable";
        switches(pk::notisdcard_);
    }
    if (e & evDailyStatus) {
        subject = "status information";
        switches(pk::notistat_);
    }
    if (e & evParamBackup) {
        subject = "Parameter backup";
        switches(pk::notibup_);
    }
    if (!subject)
        return false;
    m.recipients = 0;
    const bool want[2] = {to1, to2};
    for (int i = 0; i < 2; ++i) {
        std::string a = paramText(pk::mailto_, i + 1);
        if (want[i] && !a.empty()) {
            m.slot[m.recipients] = i;
            m.to[m.recipients++] = a;
        }
    }
    if (m.recipients == 0)
        return false;
    m.eventText = subject;
    expandSubject(subject, paramText(pk::mailsub).c_str(), m.subject, int(sizeof m.subject), true);

    statusHeader(m.body, subject);
    if (e & evUsbDeviceEvents)
        usbEventsBody(m.body);
    if (e & evPowerSupply)
        powerSupplyBody(m.body);
    if (e & evNetLink)
        networkLinkBody(m.body);
    if (sd)
        sdCardBody(m.body);
    if (e & evOverheat)
        overheatBody(m.body);
    if (e & evUsbPowerLimit)
        usbPowerBody(m.body);
    if (e & (evDailyStatus | evRestart))
        usbDeviceList(m.body);
    if (e & evParamBackup)
        paramBackupAttachment(m.body, m.attach, linkEncrypted());
    if (m.attach.length > 0) {
        // The name: at most 63 characters.
        char name[192];
        std::snprintf(name, sizeof name, "parameters_%s.txt", product_params.default_name);
        std::snprintf(m.attachName, sizeof m.attachName, "%.63s", name);
    }
    return true;
}

bool Notify::sendEventMail(uint32_t e)
{
    EventMail m;
    if (!composeEventMail(e, m))
        return false;
    const char* recipients[3] = {m.to[0].c_str(), m.recipients > 1 ? m.to[1].c_str() : nullptr, nullptr};
    ioBuffer subj;
    subj.base = subj.data = m.subject;
    subj.capacity = int(sizeof m.subject);
    subj.length = int(std::strlen(m.subject));
    const bool withAttachment = m.attach.length > 0;
    const bool ok = send(recipients, subj, m.body, withAttachment ? m.attachName : nullptr,
                         withAttachment ? &m.attach : nullptr);
    for (int i = 0; i < m.recipients; ++i)
        ++(ok ? NotieSOk : NotieSKo)[m.slot[i]];
    return true;
}
