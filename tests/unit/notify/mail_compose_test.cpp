// Subjects, the status texts and the event mail's composition, on golden
// texts with a fixed clock and the identities of the fixture models.
#include "mail_fixture.h"

#include "mail.h"
#include "mail_subject.h"
#include "notify_task.h"
#include "param_access.h"
#include "product.h"
#include "strutil.h"
#include "version.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

std::string subjectOf(const char* event, const char* tmpl, bool mailForm, int size = 256)
{
    std::string out(size_t(size), '\0');
    const int n = expandSubject(event, tmpl, &out[0], size, mailForm);
    EXPECT_EQ(size_t(n), std::strlen(out.c_str()));
    return out.c_str();
}

std::string text(const ioBuffer& b)
{
    return b.data ? std::string(b.data, size_t(b.length)) : std::string();
}

// An open descriptor of a fresh file with the given bytes.
int backupFile(const std::string& root, const std::string& name, const std::string& bytes)
{
    const std::string path = root + "/" + name;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    return fd;
}

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace

// ---- subjects ----

class MailSubject : public MailFixture {};

TEST_F(MailSubject, TemplatesExpand)
{
    paramSet(pk::sys_name, "lab-box");
    paramSet(pk::ip_addr, "198.18.0.2");
    struct Case {
        const char* event;
        const char* tmpl;
        bool mailForm;
        const char* want;
    };
    // Product "USB Device Server 4 relay", default name DS4R, MAC
    // 00:c0:eb:12:34:87; 2026-03-03 14:05:09 UTC.
    const Case cases[] = {
        {"Restart", "%p %N: %E", true, "USB DS4R: Restart"},
        {"Restart", "%1 %E", true, "=?utf-8?Q?=F0=9F=94=A7_Restart?="},
        {"USB devices changed", "%1 %E", true, "=?utf-8?Q?=F0=9F=94=A7_USB_devices_changed?="},
        {"Restart", "%1 %E", false, "&#x1F527; Restart"},
        {"x", "%2%3%4", true, "=?utf-8?Q?=E2=9D=97=F0=9F=9A=A8=F0=9F=8F=81?="},
        {"x", "%2%3%4", false, "&#x2757;&#x1F6A8;&#x1F3C1;"},
        {"x", "abc %", true, "abc "},
        {"x", "100%%", true, "100%"},
        {"x", "a%qb", true, "ab"},
        {"x", "%P|%H|%I", true, "USB Device Server 4 relay|lab-box|198.18.0.2"},
        {"x", "%M", true, "00:c0:eb:12:34:87"},
        {"x", "%D", true, "03.03.2026"},
        // In the encoded form the template's own "_", "=", "?" are encoded
        // like the placeholders' texts.
        {"a=b?", "%1 x_y %E", true, "=?utf-8?Q?=F0=9F=94=A7_x=5Fy_a=3Db=3F?="},
        {"x", "caf\xc3\xa9 %E", true, "=?utf-8?Q?caf=C3=A9_x?="},
        {"x", "caf\xc3\xa9", false, "caf\xc3\xa9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(subjectOf(c.event, c.tmpl, c.mailForm), c.want) << c.tmpl;
}

TEST_F(MailSubject, TimeCarriesTheZoneLabelPadded)
{
    paramSet(pk::ntp_tzone, "CET/CEST (EU)");
    const std::string s = subjectOf("x", "[%T]", false);
    // UTC in the tests; the label is the zone row's offset text.
    ASSERT_EQ(s.rfind("[14:05:09 UTC+1:00", 0), 0u) << s;
    EXPECT_EQ(s.size(), std::string("[14:05:09 ").size() + 24 + 1) << s;
}

TEST_F(MailSubject, EncodedSubjectsDecodeToTheirText)
{
    struct Case {
        const char* event;
        const char* tmpl;
        const char* decoded;
    };
    const Case cases[] = {
        {"USB devices changed", "%1 %E", "\xf0\x9f\x94\xa7 USB devices changed"},
        {"Restart", "%4 %p: %E_=?", "\xf0\x9f\x8f\x81 USB: Restart_=?"},
    };
    // One Python run decodes them all, one line each.
    std::string args, want;
    for (const Case& c : cases) {
        args += " '" + subjectOf(c.event, c.tmpl, true) + "'";
        want += std::string(c.decoded) + "\n";
    }
    const std::string out = commandOutput(
        "python3 -c 'import sys,email.header as h\n"
        "for a in sys.argv[1:]: print(str(h.make_header(h.decode_header(a))))'" + args);
    EXPECT_EQ(out, want);
}

TEST_F(MailSubject, SmallBuffersAreNeverOverrun)
{
    const char* const templates[] = {"%p %N: %E", "%1 %E %T %M", "%P %P %P", "caf\xc3\xa9 %E", "%1%1%1%1"};
    for (const char* t : templates) {
        for (int size : {1, 2, 12, 13, 16, 17}) {
            std::string buf(size_t(size) + 8, '#');
            const int n = expandSubject("USB devices changed", t, &buf[0], size, true);
            EXPECT_LT(n, size) << t << " " << size;
            EXPECT_EQ(buf[size_t(n)], '\0');
            EXPECT_EQ(buf.substr(size_t(size)), "########") << t << " " << size;
            const std::string s = buf.c_str();
            if (s.rfind("=?utf-8?Q?", 0) == 0) {
                EXPECT_EQ(s.substr(s.size() - 2), "?=") << s;
                // No escape is cut in half.
                const size_t eq = s.rfind('=', s.size() - 3);
                EXPECT_TRUE(eq == 1 || eq + 3 <= s.size() - 2) << s;
            }
        }
    }
}

TEST_F(MailSubject, ProductPrefix)
{
    EXPECT_EQ(productPrefixLen("X-200 Server"), 1);
    EXPECT_EQ(productPrefixLen("USB Device"), 3);
    EXPECT_EQ(productPrefixLen("Box"), 3);
    EXPECT_EQ(productPrefixLen(""), 0);
}

// ---- status texts ----

class MailBody : public MailFixture {};

TEST_F(MailBody, StatusHeader)
{
    paramSet(pk::ip_addr, "198.18.0.2");
    paramSet(pk::sys_name, "lab-box");
    paramSet(pk::sys_contact, "ops@example.test");
    paramSet(pk::ntp_tzone, "CET/CEST (EU)");
    ioBuffer b;
    Mail::statusHeader(b, "Restart");
    const std::string want = std::string("Device: USB Device Server 4 relay\r\n"
                                         "Name: DS4R\r\n"
                                         "Serial number:28720240312346\r\n"
                                         "MAC address: 00:C0:EB:12:34:87\r\n"
                                         "Time: 2026-03-03 14:05:09 UTC+1:00 EU\r\n"
                                         "================================\r\n"
                                         "IPv4 address: 198.18.0.2\r\n"
                                         "Host name: lab-box\r\n"
                                         "Contact person: ops@example.test\r\n"
                                         "Software: ") +
                             NqzpSystemParams::sys_version_str + "\r\nFirmware: 287." +
                             std::to_string(NqzpSystemParams::linux_version) +
                             "\r\nUptime: X\r\n"
                             "\r\nEvent: Restart\r\n\r\nTAN: NoTAN\r\n\r\n";
    EXPECT_EQ(maskUptime(text(b)), want);
    b.release();
}

TEST_F(MailBody, DeviceListShowsStateOwnerAndAccess)
{
    g_mailDevices = {{0, 1, 2}, {1, 2, 3}, {2, 3, 0}};
    paramSet(pk::usb_manu_, 1, "Acme");
    paramSet(pk::usb_prod_, 1, "Stick");
    paramSet(pk::usb_sern_, 1, "S1");
    paramSet(pk::usb_owner_, 1, "Available");
    paramSet(pk::usb_manu_, 2, "Brand");
    paramSet(pk::usb_prod_, 2, "Printer");
    paramSet(pk::usb_sern_, 2, "P2");
    paramSet(pk::usb_owner_, 2, "alice (198.18.0.1)");
    paramSet(pk::dsv_tag_, 2, "desk");
    paramSet(pk::dsv_accctrl_, 2, "keyids");
    paramSet(pk::dsv_sec, "on");
    ioBuffer b;
    Notify::usbDeviceList(b);
    EXPECT_EQ(text(b), "\r\n=== USB Devices ===================================================\r\n"
                       "\r\n Port  1:\r\n ---------\r\n"
                       " Manufacturer : Acme\r\n Product      : Stick\r\n Serial       : S1\r\n"
                       " Device status: Available\r\n"
                       " Port status  : data encryption set\r\n"
                       "\r\n Port  2 \"desk\":\r\n ---------\r\n"
                       " Manufacturer : Brand\r\n Product      : Printer\r\n Serial       : P2\r\n"
                       " Device status: Occupied by alice (198.18.0.1)\r\n"
                       " Port status  : port key control set\r\n"
                       "              : device allocation set\r\n"
                       "              : data encryption set\r\n");
    b.release();
    for (int i = 1; i <= 2; ++i)
        for (const char* k : {"usb_manu_", "usb_prod_", "usb_sern_", "usb_owner_"})
            paramSet(k, "-", i);
}

TEST_F(MailBody, ParameterListMasksSecrets)
{
    paramSet(pk::smtp_pwd, "hunter2-secret");
    paramSet(pk::smtp_srv, "mail.test");
    ioBuffer b;
    Notify::fullStatus(b, true);
    const std::string t = text(b);
    EXPECT_NE(t.find("Event: Parmeter list\r\n"), std::string::npos);
    EXPECT_EQ(t.find("Memory info"), std::string::npos);
    EXPECT_EQ(t.find("hunter2"), std::string::npos);
    EXPECT_NE(t.find("\tsmtp_pwd"), std::string::npos);
    const size_t at = t.find("\tsmtp_pwd");
    EXPECT_EQ(t.substr(at, t.find("\r\n", at) - at).substr(t.substr(at).find('=')), "= **** ");
    EXPECT_NE(t.find(" = mail.test \r\n"), std::string::npos);
    b.release();
}

TEST_F(MailBody, FullStatusHasMemoryAndThreads)
{
    ioBuffer b;
    Notify::fullStatus(b, false);
    const std::string t = text(b);
    EXPECT_NE(t.find("Event: FullStatus\r\n"), std::string::npos);
    EXPECT_NE(t.find("=== Memory info ===="), std::string::npos);
    EXPECT_NE(t.find("\tMemTotal:"), std::string::npos);
    EXPECT_NE(t.find(" No:   Id|Name                 |  used/free  | alive dd::hh:mm:ss\r\n"), std::string::npos);
    EXPECT_LT(t.find("Thread info"), t.find("Params info"));
    b.release();
}

// ---- the event mail ----

class MailEvent : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        paramSet(pk::mailto_, 1, "one@example.test");
        paramSet(pk::mailto_, 2, "two@example.test");
    }
};
using MailBodyEvent = MailEvent;

TEST_F(MailBodyEvent, UsbAttachAndOverheatInOneMail)
{
    ASSERT_TRUE(NotiRing::post(evDevAttached, 2, "Acme", "Stick", "S1", nullptr));
    ASSERT_TRUE(NotiRing::post(evOverheat, 0, "ALARM: fan is not working!"));
    Notify::EventMail mails[2];
    ASSERT_TRUE(Notify::composeEventMails(evDevAttached | evOverheat, mails));
    const Notify::EventMail& m = mails[0];
    EXPECT_STREQ(m.subject, "USB DS4R: System warning, USB devices changed");
    const std::string t = maskUptime(text(m.body));
    const std::string sections = "\r\n=== USB Devices ===================================================\r\n"
                                 "\r\n Port  2:\r\n ---------\r\n"
                                 " Manufacturer : Acme\r\n Product      : Stick\r\n Serial       : S1\r\n"
                                 " Device status: recently attached\r\n"
                                 "\r\n ---------- \r\n"
                                 "\r\n ALARM: fan is not working!"
                                 "\r\n Help cool down the device with appropriate measures.\r\n ";
    ASSERT_GE(t.size(), sections.size());
    EXPECT_EQ(t.substr(t.size() - sections.size()), sections);
    EXPECT_NE(t.find("Event: System warning, USB devices changed\r\n"), std::string::npos);
    EXPECT_EQ(text(mails[1].body), text(m.body));
    EXPECT_EQ(NotiRing::mailPending(), 0u);
}

// Each recipient gets a mail of its own with only the events its switches
// allow, and a subject that names each of them.
TEST_F(MailBodyEvent, SubjectsAndRecipientSwitches)
{
    paramSet(pk::notisys_, 2, "off");
    paramSet(pk::notiusb_, 1, "off");
    paramSet(pk::notibup_, 2, "on");
    struct Case {
        uint32_t events;
        const char* one;  // the event text of recipient 1's mail; null: none
        const char* two;
    };
    const Case cases[] = {
        {evRestart, "Restart", nullptr},
        {evPowerSupply | evUsbPowerLimit, "Power supply", nullptr},
        {evNetLink | evOverheat, "Network link", nullptr},
        {evOverheat, "System warning", nullptr},
        {evDevConnected, nullptr, "USB devices status changed"},
        {evDevDetached | evDevConnected, nullptr, "USB devices changed"},
        {evOverheat | evDevAttached, "System warning", "USB devices changed"},
        {evDailyStatus | evDevAttached, "status information", "USB devices changed, status information"},
        {evParamBackup, nullptr, "Parameter backup"},
        {evDevAttached | evParamBackup, nullptr, "USB devices changed, Parameter backup"},
        {evSdOut, nullptr, nullptr},  // no SD feature on this model
        {evPop3Now, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Notify::EventMail m[2];
        const bool made = Notify::composeEventMails(c.events, m);
        EXPECT_EQ(made, c.one || c.two) << std::hex << c.events;
        const char* want[2] = {c.one, c.two};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(m[i].to, want[i] ? (i ? "two@example.test" : "one@example.test") : "") << std::hex << c.events;
            EXPECT_STREQ(m[i].eventText, want[i] ? want[i] : "") << std::hex << c.events;
        }
    }
}

TEST_F(MailBodyEvent, NoRecipientNoMail)
{
    paramSet(pk::mailto_, 1, "");
    paramSet(pk::notiusb_, 2, "off");
    Notify::EventMail m[2];
    EXPECT_FALSE(Notify::composeEventMails(evDevAttached, m));
}

TEST_F(MailBodyEvent, SdCardEventsNeedTheFeature)
{
    struct Case {
        unsigned features;
        uint32_t events;
        const char* subject;
        const char* sentence;
    };
    const Case cases[] = {
        {0x201000, evSdIn, nullptr, nullptr},
        {0x201000, evSdIn | evSdOut, "SDCard is plugged out", "\r\n\tAn SD card has been removed."},
        {0x201000, evSdMissing, "SDCard is missing", nullptr},
        {0x201000, evSdWriteProtected, "SDCard is unusable", "because it is write protected."},
        {0x201000, evSdUnusable, "SDCard is unusable", "wrong file format"},
        {0x001000, evSdUnusable, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SetUp();
        useProduct("287", c.features);
        for (uint32_t bit = 1; bit; bit <<= 1)
            if (c.events & bit) {
                ASSERT_TRUE(NotiRing::post(bit, 0, "host", "card", "LABEL"));
            }
        Notify::EventMail mails[2];
        const bool made = Notify::composeEventMails(c.events, mails);
        const Notify::EventMail& m = mails[0];
        ASSERT_EQ(made, c.subject != nullptr) << std::hex << c.events;
        if (made) {
            EXPECT_STREQ(m.eventText, c.subject);
            const std::string t = text(m.body);
            EXPECT_NE(t.find(" Manufacturer : host\r\n Product      : card\r\n Device label : LABEL\r\n"),
                      std::string::npos);
            if (c.sentence) {
                EXPECT_NE(t.find(c.sentence), std::string::npos) << t;
            }
            if (c.events & evSdIn) {
                EXPECT_NE(t.find("connected to the USB server."), std::string::npos);
            }
        }
        TearDown();
    }
    SetUp();
}

TEST_F(MailBodyEvent, NetworkLinkTextByConnectorCount)
{
    struct Case {
        const char* model;
        int bits;
        const char* want;
    };
    const Case cases[] = {
        {"287", 0x10, "\r\n RJ-45 network connector: link established\r\n "},
        {"287", 0x01, "\r\n RJ-45 network connector: no link\r\n "},
        {"295", 0x01,
         "\r\n RJ-45 network connector 1: no link\r\n RJ-45 network connector 2: link established\r\n "},
    };
    for (const Case& c : cases) {
        useProduct(c.model);
        ASSERT_TRUE(NotiRing::post(evNetLink, c.bits));
        ioBuffer b;
        Notify::networkLinkBody(b);
        EXPECT_EQ(text(b), std::string("\r\n=== Network links ===================================================\r\n") +
                               c.want)
            << c.model;
        b.release();
    }
}

TEST_F(MailBodyEvent, PowerSectionsText)
{
    ASSERT_TRUE(NotiRing::post(evPowerSupply, 2));
    ASSERT_TRUE(NotiRing::post(evUsbPowerLimit, 3, "USB port:3 with Device Acme Disk is switched off"));
    ioBuffer b;
    Notify::powerSupplyBody(b);
    Notify::usbPowerBody(b);
    EXPECT_EQ(text(b), "\r\n=== Power supplies ===================================================\r\n"
                       "\r\n Power supply 1 is switched on\r\n Power supply 2 is switched off\r\n "
                       "\r\n ---------- \r\n"
                       "\r\n Power consumption too high!"
                       "\r\n The following USB port has been deactivated for protection: 3 USB port:3 with Device "
                       "Acme Disk is switched off \r\n "
                       "\r\n Decrease the load and re-activate the USB port in order to use it and the connected "
                       "device again.\r\n ");
    b.release();
}

TEST_F(MailBodyEvent, SectionsClearOnlyTheirOwnBits)
{
    ASSERT_TRUE(NotiRing::post(evDevAttached, 1, "a", "b", "c"));      // slot 0
    ASSERT_TRUE(NotiRing::post(evNetLink, 0x10));                     // slot 1
    ASSERT_TRUE(NotiRing::post(evOverheat, 0, "hot"));                // slot 2
    ioBuffer b;
    Notify::usbEventsBody(b);
    EXPECT_EQ(NotiRing::mailPending(), 0x6u);
    Notify::overheatBody(b);
    EXPECT_EQ(NotiRing::mailPending(), 0x2u);
    b.release();
}

TEST_F(MailBodyEvent, SectionsAddNothingWhileNotificationsAreOff)
{
    ASSERT_TRUE(NotiRing::post(evDevAttached, 1, "a", "b", "c"));
    noti = nullptr;
    ioBuffer b;
    Notify::usbEventsBody(b);
    EXPECT_EQ(text(b), "\r\n=== USB Devices ===================================================\r\n");
    b.release();
}

TEST_F(MailBodyEvent, StatusMailsListTheDevices)
{
    g_mailDevices = {{0, 4, 3}};
    paramSet(pk::usb_owner_, 1, "bob (198.18.0.1)");
    for (uint32_t e : {evRestart, evDailyStatus}) {
        Notify::EventMail mails[2];
        ASSERT_TRUE(Notify::composeEventMails(e, mails));
        const Notify::EventMail& m = mails[0];
        EXPECT_NE(text(m.body).find("\r\n Port  4:\r\n"), std::string::npos);
        EXPECT_NE(text(m.body).find(" Device status: Occupied by bob (198.18.0.1)\r\n"), std::string::npos);
    }
    paramSet(pk::usb_owner_, 1, "-");
}

// ---- the parameter-backup attachment ----

TEST_F(MailBodyEvent, BackupAttachment)
{
    const std::string file = "# params\nsmtp_pwd=\"secret\"\nip_addr=198.18.0.2\n";
    struct Case {
        const char* name;
        std::vector<std::string> files;  // one backup slot each; "-" for a closed descriptor
        bool secure;
        int attached;  // index of the attached file, -1 none
        bool withheldLine;
    };
    const Case cases[] = {
        {"one file", {file}, true, 0, false},
        {"too large", {std::string(70000, 'x')}, true, -1, false},
        {"empty", {""}, true, -1, false},
        // Each copy is the file as saved by its commit: the newest usable
        // one is the file as it stands.
        {"newest usable wins", {"-", "", file, "second"}, true, 3, false},
        {"newest usable before unusable ones", {"first", file, "", "-"}, true, 1, false},
        {"plain link", {file}, false, -1, true},
    };
    for (const Case& c : cases) {
        SetUp();
        std::vector<int> fds;
        for (size_t i = 0; i < c.files.size(); ++i) {
            // "-": a descriptor number nothing has open.
            const int fd = c.files[i] == "-" ? 99999 : backupFile(root, "b" + std::to_string(i), c.files[i]);
            fds.push_back(fd);
            ASSERT_TRUE(NotiRing::post(evParamBackup, fd));
        }
        ioBuffer body, attach;
        Notify::paramBackupAttachment(body, attach, c.secure);
        EXPECT_EQ(text(attach), c.attached < 0 ? "" : c.files[size_t(c.attached)]) << c.name;
        EXPECT_EQ(text(body).find("not encrypted") != std::string::npos, c.withheldLine) << c.name;
        for (size_t i = 0; i < fds.size(); ++i) {
            EXPECT_FALSE(isOpen(fds[i])) << c.name << " " << i;
            EXPECT_EQ(NotiRing::slot(int(i)).value, -1) << c.name;
        }
        EXPECT_EQ(NotiRing::mailPending(), 0u) << c.name;
        body.release();
        attach.release();
        TearDown();
    }
    SetUp();
}

TEST_F(MailBodyEvent, BackupMailNamesTheAttachment)
{
    paramSet(pk::notibup_, 1, "on");
    paramSet(pk::smtp_secure, "tls");
    ASSERT_TRUE(NotiRing::post(evParamBackup, backupFile(root, "p", "a=1\n")));
    Notify::EventMail mails[2];
    ASSERT_TRUE(Notify::composeEventMails(evParamBackup, mails));
    const Notify::EventMail& m = mails[0];
    EXPECT_STREQ(m.attachName, "parameters_DS4R.txt");
    EXPECT_EQ(text(m.attach), "a=1\n");
}

// A backup composed while other events wait goes only to the recipient
// whose backups are on; the other one gets its events without the file.
using BackupRecipient = MailEvent;

TEST_F(BackupRecipient, OnlyWhereBackupsAreOn)
{
    paramSet(pk::notibup_, 1, "on");
    paramSet(pk::notibup_, 2, "off");
    paramSet(pk::smtp_secure, "tls");
    const std::string file = "# params\nadmin_pwd=\"Secret12\"\n";
    const int fd = backupFile(root, "p", file);
    ASSERT_TRUE(NotiRing::post(evDevAttached, 2, "Acme", "Stick", "S1", nullptr));
    ASSERT_TRUE(NotiRing::post(evParamBackup, fd));
    Notify::EventMail m[2];
    ASSERT_TRUE(Notify::composeEventMails(evDevAttached | evParamBackup, m));
    EXPECT_EQ(m[0].to, "one@example.test");
    EXPECT_STREQ(m[0].eventText, "USB devices changed, Parameter backup");
    EXPECT_EQ(text(m[0].attach), file);
    EXPECT_EQ(m[1].to, "two@example.test");
    EXPECT_STREQ(m[1].eventText, "USB devices changed");
    EXPECT_EQ(text(m[1].attach), "");
    EXPECT_STREQ(m[1].attachName, "");
    for (const Notify::EventMail& one : m) {
        EXPECT_NE(text(one.body).find(" Device status: recently attached\r\n"), std::string::npos);
        EXPECT_EQ(text(one.body).find("Secret12"), std::string::npos);
    }
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(NotiRing::mailPending(), 0u);
}

TEST_F(BackupRecipient, NeitherTakesBackups)
{
    paramSet(pk::notibup_, 1, "off");
    paramSet(pk::notibup_, 2, "off");
    const int fd = backupFile(root, "p", "a=1\n");
    ASSERT_TRUE(NotiRing::post(evParamBackup, fd));
    Notify::EventMail m[2];
    EXPECT_FALSE(Notify::composeEventMails(evParamBackup, m));
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(NotiRing::mailPending(), 0u);
}

// A slot posted after the mails were composed waits for the next pass.
TEST_F(BackupRecipient, LaterPostStaysPending)
{
    ASSERT_TRUE(NotiRing::post(evDevAttached, 1, "a", "b", "c"));  // slot 0
    ASSERT_TRUE(NotiRing::post(evNetLink, 0x10));                 // slot 1, not in this mail
    Notify::EventMail m[2];
    ASSERT_TRUE(Notify::composeEventMails(evDevAttached, m));
    EXPECT_EQ(NotiRing::mailPending(), 0x2u);
    EXPECT_EQ(text(m[0].body).find("Network links"), std::string::npos);
}
