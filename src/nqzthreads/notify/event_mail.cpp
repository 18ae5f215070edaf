// The event mail: subject and recipients from the event bits, the body's
// sections read from the ring, the parameter-backup attachment.
#include "mail_subject.h"
#include "mail_text.h"
#include "notify_task.h"
#include "param_access.h"
#include "product.h"
#include "product_features.h"
#include "wallclock.h"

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

// The ring slots the mail being composed carries (sendEventMail sets them
// once for every recipient's mail; a section called alone takes what is
// pending). A slot posted while the mails are composed waits for the next
// pass.
thread_local uint32_t t_mailSlots = 0;
thread_local bool t_slotsFixed = false;

// An event put back from before the start says when it happened: the
// mail's own time is the time it was sent.
void carriedTime(ioBuffer* b, int slot)
{
    struct tm t;
    if (!b || !NotiRing::carried(slot) || !wallLocal(NotiRing::postedAt(slot), &t))
        return;
    mailf(*b, " Event time   : %04d-%02d-%02d %02d:%02d:%02d %s (before the restart)\r\n", t.tm_year + 1900,
          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, zoneOffsetLabel().c_str());
}

// One pass over the ring for the slots of a section: fn writes a slot (and
// b gets the time of an event from before the start after it). A section
// called alone clears the pending bits of the slots it wrote; within
// sendEventMail they are cleared once every recipient's mail is composed.
// Nothing when the lock fails.
template <typename Fn>
void eachPending(ioBuffer* b, uint32_t sectionBits, Fn fn)
{
    if (!NotiRing::lock())
        return;
    const uint32_t pending = t_slotsFixed ? t_mailSlots : NotiRing::mailPending();
    // Oldest first: the mail lists the events in the order they happened.
    const int oldest = NotiRing::oldestSlot();
    for (int n = 0; n < NotiRing::kRingSlots; ++n) {
        const int i = (oldest + n) % NotiRing::kRingSlots;
        NotiEvent& e = NotiRing::slot(i);
        if (!(pending & (1u << i)) || !(e.event & sectionBits))
            continue;
        fn(e);
        carriedTime(b, i);
        if (!t_slotsFixed)
            NotiRing::takeMailPending(i);
    }
    NotiRing::unlock();
}

bool twoConnectors()
{
    return productHas(ModelFeature::TwoConnectors);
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

// Why the parameter file is not attached: an S/MIME mail carries no
// attachment, and the file never travels over a link without TLS.
const char* withheldText()
{
    return Mail::smimeMail() ? "\r\nThe parameter file is not attached: S/MIME mails carry no attachment.\r\n"
                             : "\r\nThe parameter file is not attached: the mail link is not encrypted.\r\n";
}

}  // namespace

void Notify::usbEventsBody(ioBuffer& b)
{
    mailf(b, "%s", kUsbHeading);
    eachPending(&b, evUsbDeviceEvents, [&](const NotiEvent& e) {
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
    eachPending(&b, evPowerSupply, [&](const NotiEvent& e) {
        mailf(b, "\r\n Power supply 1 is switched %s", (e.value & 2) ? "on" : "off");
        mailf(b, "\r\n Power supply 2 is switched %s\r\n ", (e.value & 1) ? "on" : "off");
    });
}

void Notify::networkLinkBody(ioBuffer& b)
{
    mailf(b, "\r\n=== Network links ===================================================\r\n");
    const bool two = twoConnectors();
    eachPending(&b, evNetLink, [&](const NotiEvent& e) {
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
    eachPending(&b, evSdCardEvents, [&](const NotiEvent& e) {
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
    eachPending(&b, evOverheat, [&](const NotiEvent& e) {
        mailf(b, "\r\n %s", e.text1);
        mailf(b, "\r\n Help cool down the device with appropriate measures.\r\n ");
    });
}

void Notify::usbPowerBody(ioBuffer& b)
{
    mailf(b, "\r\n ---------- \r\n");
    eachPending(&b, evUsbPowerLimit, [&](const NotiEvent& e) {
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
    bool withheld = false;
    // The slots come oldest first and each copy is the file as saved by its
    // commit: the last usable one is the file as it stands now.
    eachPending(nullptr, evParamBackup, [&](NotiEvent& e) {
        const int fd = e.value;
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= 1 && st.st_size <= kMaxBackup) {
            if (!linkSecure) {
                withheld = true;
            } else if (attach.reserve(int(st.st_size) + 1024)) {
                const ssize_t n = pread(fd, attach.data, size_t(st.st_size), 0);
                attach.length = n == ssize_t(st.st_size) ? int(n) : 0;
            }
        }
        if (fd >= 0)
            close(fd);
        e.value = -1;
    });
    if (withheld)
        mailf(body, "%s", withheldText());
}

Notify::EventMail::~EventMail()
{
    body.release();
    attach.release();
}

namespace {

// The event categories of a mail in the order of their subject texts: the
// bits, the recipients' switches and the subject text for the bits had.
struct MailCategory {
    uint32_t bits;
    const FamilyKey& key;
    const char* (*subject)(uint32_t e);
};

const char* systemSubject(uint32_t e)
{
    return (e & evRestart) ? "Restart"
           : (e & evPowerSupply) ? "Power supply"
           : (e & evNetLink) ? "Network link"
                               : "System warning";
}

const char* usbSubject(uint32_t e)
{
    return (e & (evDevAttached | evDevDetached)) ? "USB devices changed" : "USB devices status changed";
}

// An SD card plugged in sets no subject of its own.
const char* sdSubject(uint32_t e)
{
    if (e & evSdOut)
        return "SDCard is plugged out";
    if (e & evSdIn)
        return nullptr;
    return (e & evSdMissing) ? "SDCard is missing" : "SDCard is unusable";
}

const MailCategory kCategories[] = {
    {kSystemEvents, pk::notisys_, systemSubject},
    {evUsbDeviceEvents, pk::notiusb_, usbSubject},
    {evSdCardEvents, pk::notisdcard_, sdSubject},
    {evDailyStatus, pk::notistat_, [](uint32_t) { return "status information"; }},
    {evParamBackup, pk::notibup_, [](uint32_t) { return "Parameter backup"; }},
};

}  // namespace

uint32_t Notify::eventsFor(uint32_t e, int recipient)
{
    if (!sdFeature())
        e &= ~evSdCardEvents;
    uint32_t mine = 0;
    for (const MailCategory& c : kCategories)
        if ((e & c.bits) && paramOn(c.key, recipient + 1))
            mine |= e & c.bits;
    return mine;
}

bool Notify::composeEventMail(uint32_t all, int recipient, const ioBuffer& backup, bool backupWithheld,
                              EventMail& m)
{
    const uint32_t e = eventsFor(all, recipient);
    const std::string address = paramText(pk::mailto_, recipient + 1);
    if (address.empty())
        return false;
    // The subject names every category the mail carries, in the order above.
    std::string eventText;
    for (const MailCategory& c : kCategories) {
        const char* t = (e & c.bits) ? c.subject(e) : nullptr;
        if (t)
            eventText += (eventText.empty() ? "" : ", ") + std::string(t);
    }
    if (eventText.empty())
        return false;
    m.slot = recipient;
    m.to = address;
    std::snprintf(m.eventText, sizeof m.eventText, "%s", eventText.c_str());
    expandSubject(m.eventText, paramText(pk::mailsub).c_str(), m.subject, int(sizeof m.subject), true);

    statusHeader(m.body, m.eventText);
    if (e & evUsbDeviceEvents)
        usbEventsBody(m.body);
    if (e & evPowerSupply)
        powerSupplyBody(m.body);
    if (e & evNetLink)
        networkLinkBody(m.body);
    if (e & evSdCardEvents)
        sdCardBody(m.body);
    if (e & evOverheat)
        overheatBody(m.body);
    if (e & evUsbPowerLimit)
        usbPowerBody(m.body);
    if (e & (evDailyStatus | evRestart))
        usbDeviceList(m.body);
    if (e & evParamBackup) {
        if (backupWithheld)
            mailf(m.body, "%s", withheldText());
        if (backup.length > 0 && m.attach.reserve(backup.length + 1)) {
            std::memcpy(m.attach.data, backup.data, size_t(backup.length));
            m.attach.length = backup.length;
            // The name: at most 63 characters.
            char name[192];
            std::snprintf(name, sizeof name, "parameters_%s.txt", product_params.default_name);
            std::snprintf(m.attachName, sizeof m.attachName, "%.63s", name);
        }
    }
    return true;
}

bool Notify::composeEventMails(uint32_t e, EventMail (&m)[2])
{
    // The slots every recipient's mail reads: those pending now whose event
    // is one of e's (a restart or daily status mail reads none).
    uint32_t slots = 0;
    if (NotiRing::lock()) {
        const uint32_t pending = NotiRing::mailPending();
        for (int i = 0; i < NotiRing::kRingSlots; ++i)
            if ((pending & (1u << i)) && (NotiRing::slot(i).event & e))
                slots |= 1u << i;
        NotiRing::unlock();
    }
    t_mailSlots = slots;
    t_slotsFixed = true;
    // The backup file is read once; its descriptors are closed whoever
    // gets it.
    ioBuffer backup, withheldNote;
    if (e & evParamBackup)
        paramBackupAttachment(withheldNote, backup, linkEncrypted() && !smimeMail());
    const bool withheld = withheldNote.length > 0;
    bool any = false;
    for (int i = 0; i < 2; ++i)
        any = composeEventMail(e, i, backup, withheld, m[i]) || any;
    t_slotsFixed = false;
    backup.release();
    withheldNote.release();
    if (NotiRing::lock()) {
        NotiRing::clearMailPending(slots);
        NotiRing::unlock();
    }
    return any;
}

bool Notify::sendEventMail(uint32_t e)
{
    EventMail m[2];
    if (!composeEventMails(e, m))
        return true;
    bool all = true;
    for (EventMail& one : m) {
        if (one.to.empty())
            continue;
        const char* recipients[2] = {one.to.c_str(), nullptr};
        ioBuffer subj;
        subj.base = subj.data = one.subject;
        subj.capacity = int(sizeof one.subject);
        subj.length = int(std::strlen(one.subject));
        const bool withAttachment = one.attach.length > 0;
        const bool ok = send(recipients, subj, one.body, withAttachment ? one.attachName : nullptr,
                             withAttachment ? &one.attach : nullptr);
        ++(ok ? NotieSOk : NotieSKo)[one.slot];
        all = all && ok;
    }
    return all;
}
