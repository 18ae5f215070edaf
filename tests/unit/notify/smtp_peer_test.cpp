// The mail client against real servers in the peer namespace: aiosmtpd
// (plain, STARTTLS, TLS from the start, AUTH LOGIN), a scripted server for
// the faults aiosmtpd cannot produce, and the TLS refusal peers. The
// received messages are parsed with Python's email package and checked
// with the openssl command.
#include "mail_fixture.h"
#include "sim_ticks_env.h"

#include "applog.h"
#include "etc_files.h"
#include "gpio.h"
#include "mail.h"
#include "moni.h"
#include "notify_task.h"
#include "param_access.h"
#include "paths.h"
#include "peers/peers.h"
#include "product.h"
#include "paramdefs.h"
#include "ptable.h"
#include "scripted_server.h"
#include "shell.h"
#include "sim_gpio.h"
#include "simboard.h"
#include "sock_harness.h"
#include "ticks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

// The tick clock comes from the simulated board, so the "after start"
// rules are tested by moving it on. The board must be open before the
// first tick reading of the process.
const auto* const g_simTicks = ::testing::AddGlobalTestEnvironment(new SimTicksEnvironment("mailsim"));

// Moves the tick clock to about t ticks since the first reading.
void ticksAt(int64_t t)
{
    SimGpioBoard::get().advanceTicks(t - getTicks());
}

// Runs fn in a small task (the notification task's place) and waits for it.
template <typename Fn>
bool inTask(Fn fn, int ms = 60000)
{
    auto probe = std::make_shared<th::Probe>();
    th::startTask(probe, [fn](th::FnTask*) {
        fn();
        return 0;
    });
    return probe->waitFor(&th::Probe::finished, ms);
}

ioBuffer* textBuffer(const std::string& s)
{
    ioBuffer* b = new ioBuffer;
    b->reserve(int(s.size()) + 1);
    std::memcpy(b->data, s.data(), s.size());
    b->length = int(s.size());
    b->data[s.size()] = 0;
    return b;
}

struct Buffers {
    ~Buffers()
    {
        for (ioBuffer* b : list) {
            b->release();
            delete b;
        }
    }
    const ioBuffer& operator()(const std::string& s)
    {
        list.push_back(textBuffer(s));
        return *list.back();
    }
    std::vector<ioBuffer*> list;
};

// One rule of the scripted server: a command (its beginning, upper case),
// and the reply; "close" ends the connection, "silent" says nothing more.
using Rule = th::ScriptRule;

// A small SMTP server with replies the test chooses; every command it
// heard is kept. The data after "354" is read up to its end line, then the
// rule for "." answers.
class ScriptedSmtp : public th::ScriptedLineServer {
public:
    bool start(const th::PeerNet& net, int port, const std::string& greeting, std::vector<Rule> rules)
    {
        bool inData = false;
        return ScriptedLineServer::start(net, port, greeting, [rules, inData](const std::string& piece) mutable {
            const std::string key = inData ? "." : piece;
            inData = false;
            const Rule* r = th::findRule(rules, key, true);
            Answer a{key, r ? r->reply : "250 ok\r\n"};
            if (!r && key.rfind("DATA", 0) == 0)
                a.reply = "354 go ahead\r\n";
            if (!r && key.rfind("QUIT", 0) == 0)
                a.reply = "221 bye\r\n";
            if (!r && key.rfind("EHLO", 0) == 0)
                a.reply = "250-fault.test\r\n250 AUTH LOGIN\r\n";
            if (a.reply.rfind("354", 0) == 0) {
                inData = true;
                a.nextEnd = "\r\n.\r\n";
            }
            return a;
        });
    }
};

// A Python snippet run on one received message (path in sys.argv[1]).
std::string python(const std::string& code, const std::string& path)
{
    return commandOutput("python3 -c " + th::shQuote(code) + " " + th::shQuote(path) + " 2>&1");
}

}  // namespace

class SmtpPeer : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        ASSERT_TRUE(net.up());
        ASSERT_TRUE(hosts.make());
        ASSERT_TRUE(hosts.bindHere());
        const std::string dir = root + "/etc/certs";
        ASSERT_EQ(th::sh("mkdir -p " + dir + " && cp " + th::CertRoot::file("ca.pem") + " " + dir + "/" +
                         th::CertRoot::caHash() + ".0 && cp " + th::CertRoot::file("device.key") + " " + dir +
                         "/cert_pkey.pem && cp " + th::CertRoot::file("device.pem") + " " + dir + "/cert_srv.pem"),
                  0);
        paramSet(pk::ip_addr, "198.18.0.2");
        paramSet(pk::smtp_srv, "mail.test");
        paramSet(pk::smtp_secure, "---");
        paramSet(pk::mailto_, 1, "admin@example.test");
        MailLink::replyTicks = 300;
        MailLink::prefixTicks = 300;
        MailLink::connectTicks = 300;
        Mail::smtpErr = 0;
        Mail::smtpHis = 1;
        ticksAt(10000);
    }
    void TearDown() override
    {
        MailLink::replyTicks = 3000;
        MailLink::prefixTicks = 6000;
        MailLink::connectTicks = 3000;
        th::endTasks();
        hosts.restore();
        MailFixture::TearDown();
    }
    peers::ServerPtr smtp(const peers::SmtpOptions& o = {})
    {
        peers::ServerPtr s = peers::startSmtp(net.name(), o);
        EXPECT_NE(s, nullptr);
        return s;
    }
    // aiosmtpd as a mail provider runs it: STARTTLS required and AUTH LOGIN
    // for the account, the box set up for both.
    peers::ServerPtr providerSmtp()
    {
        peers::SmtpOptions o;
        o.requireTls = true;
        o.requireAuth = true;
        paramSet(pk::smtp_secure, "tls");
        paramSet(pk::smtp_auth, "on");
        paramSet(pk::smtp_usr, "tester");
        paramSet(pk::smtp_pwd, "Secret-42");
        return smtp(o);
    }
    // Sends one mail through a fresh Notify from a task; the result.
    bool sendMail(const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                  const char* attachName = nullptr, const std::string* attach = nullptr)
    {
        bool ok = false;
        Notify n(false);
        Buffers buf;
        std::vector<const char*> list;
        for (const std::string& t : to)
            list.push_back(t.c_str());
        list.push_back(nullptr);
        const ioBuffer& s = buf(subject);
        const ioBuffer& b = buf(body);
        const ioBuffer* a = attach ? &buf(*attach) : nullptr;
        EXPECT_TRUE(inTask([&] { ok = n.send(list.data(), s, b, attachName, a); }));
        return ok;
    }
    std::string message(const peers::Server& s, size_t i = 0)
    {
        std::vector<std::string> m = peers::smtpMessages(s);
        return i < m.size() ? readFile(m[i]) : "";
    }
    std::string envelope(const peers::Server& s, size_t i = 0)
    {
        std::vector<std::string> m = peers::smtpMessages(s);
        if (i >= m.size())
            return "";
        std::string p = m[i];
        return readFile(p.substr(0, p.size() - 4) + ".env");
    }

    th::PeerNet net;
    th::HostsFixture hosts;
};

TEST_F(SmtpPeer, EventMailArrivesAndParses)
{
    auto s = smtp();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(NotiRing::post(evDevAttached, 2, "Acme", "Stick", "S1", nullptr));
    NotieSOk[0] = NotieSKo[0] = 0;
    bool sent = false;
    Notify n(false);
    ASSERT_TRUE(inTask([&] { sent = n.sendEventMail(evDevAttached); }));
    EXPECT_TRUE(sent);
    EXPECT_EQ(NotieSOk[0], 1);
    EXPECT_EQ(NotieSKo[0], 0);
    ASSERT_EQ(peers::smtpMessages(*s).size(), 1u);
    EXPECT_EQ(envelope(*s), "MAIL FROM:<anonymous@mail.test>\nRCPT TO:<admin@example.test>\n");
    const std::string out = python(
        "import sys,email,email.policy as p\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=p.default)\n"
        "print(m['To']); print(m['From']); print(m['Subject']); print(m.get_content_type())\n"
        "print(m['Date'] is not None and m['Date'].datetime.year)\n"
        "b=m.get_content(); print('recently attached' in b, 'Manufacturer : Acme' in b, b.startswith('Device: '))\n",
        peers::smtpMessages(*s)[0]);
    EXPECT_EQ(out, "admin@example.test\nanonymous <anonymous@mail.test>\nUSB DS4R: USB devices changed\ntext/plain\n2026\n"
                   "True True True\n");
    EXPECT_EQ(Mail::smtpHis, 6);
}

TEST_F(SmtpPeer, DeliveryModes)
{
    struct Case {
        const char* name;
        const char* secure;
        int port;
        bool auth;
        bool defaultPrompts;
        bool tlsInfo;
        int err;
    };
    const Case cases[] = {
        {"plain", "---", 25, false, false, false, 0},
        {"STARTTLS", "tls", 25, false, false, true, 0},
        {"TLS from the start", "ssl", 465, false, false, true, 0},
        {"AUTH LOGIN over STARTTLS", "tls", 25, true, false, true, 0},
        // aiosmtpd's own prompts ("User Name\0", "Password\0").
        {"AUTH prompts in another form", "---", 25, true, true, false, 0},
    };
    for (const Case& c : cases) {
        peers::SmtpOptions o;
        o.defaultPrompts = c.defaultPrompts;
        auto s = smtp(o);
        ASSERT_NE(s, nullptr);
        paramSet(pk::smtp_secure, c.secure);
        paramSet(pk::smtp_port, std::to_string(c.port).c_str());
        paramSet(pk::smtp_auth, c.auth ? "on" : "off");
        paramSet(pk::smtp_usr, "tester");
        paramSet(pk::smtp_pwd, "Secret-42");
        Mail::smtpErr = 0;
        Mail::smtpSSLInfo[0] = 0;
        const int before = Mail::smtpCtr;
        const bool delivered = c.err == 0;
        EXPECT_EQ(sendMail({"a@example.test"}, "mode", "body\r\n"), delivered) << c.name;
        EXPECT_EQ(Mail::smtpErr, c.err) << c.name;
        EXPECT_EQ(Mail::smtpCtr, before + (delivered ? 1 : 0)) << c.name;
        EXPECT_EQ(Mail::smtpSSLInfo[0] != 0, c.tlsInfo) << c.name << " " << Mail::smtpSSLInfo;
        EXPECT_EQ(peers::smtpMessages(*s).size(), delivered ? 1u : 0u) << c.name;
        if (delivered) {
            EXPECT_NE(message(*s).find("\r\nbody\r\n"), std::string::npos) << c.name;
        }
    }
}

// aiosmtpd that takes mail only after AUTH LOGIN, with its own prompts
// and with the common ones: the first prompt gets the user, the second the
// password, whatever their text. A refused password is what the page shows
// (not the refused sender that follows it), and a mail that goes through
// clears an older failure.
TEST_F(SmtpPeer, AuthLoginRequiredByTheServer)
{
    struct Case {
        const char* name;
        bool defaultPrompts;
        const char* password;
        int err;
    };
    const Case cases[] = {
        {"aiosmtpd's own prompts", true, "Secret-42", 0},
        {"Username: and Password:", false, "Secret-42", 0},
        {"wrong password, aiosmtpd's own prompts", true, "Secret-43", kMailErrAuth},
        {"wrong password", false, "Secret-43", kMailErrAuth},
    };
    for (const Case& c : cases) {
        peers::SmtpOptions o;
        o.requireAuth = true;
        o.defaultPrompts = c.defaultPrompts;
        auto s = smtp(o);
        ASSERT_NE(s, nullptr);
        paramSet(pk::smtp_auth, "on");
        paramSet(pk::smtp_usr, "tester");
        paramSet(pk::smtp_pwd, c.password);
        Mail::smtpErr = kMailErrFrom;  // left by an earlier mail
        const int before = Mail::smtpCtr;
        const bool delivered = c.err == 0;
        EXPECT_EQ(sendMail({"a@example.test"}, "auth", "body\r\n"), delivered) << c.name;
        EXPECT_EQ(Mail::smtpErr, c.err) << c.name;
        EXPECT_STREQ(Mail::stateText(Mail::smtpErr),
                     delivered ? "No error" : "SMTP Authentication failed")
            << c.name;
        EXPECT_EQ(Mail::smtpCtr, before + (delivered ? 1 : 0)) << c.name;
        EXPECT_EQ(peers::smtpMessages(*s).size(), delivered ? 1u : 0u) << c.name;
    }
}

TEST_F(SmtpPeer, SenderAndDomain)
{
    struct Case {
        const char* smtpSrv;
        const char* pop3Srv;
        const char* sender;
        const char* sysName;
        const char* from;  // MAIL FROM
        const char* header;
    };
    const Case cases[] = {
        {"mail.test", "", "alerts@example.test", "", "alerts@example.test", "From: alerts <alerts@example.test>"},
        {"mail.test", "", "alerts", "", "alerts@mail.test", "From: alerts <alerts@mail.test>"},
        {"mail.test", "", "", "lab-box", "lab-box@mail.test", "From: lab-box <lab-box@mail.test>"},
        {"mail.test", "", "", "", "anonymous@mail.test", "From: anonymous <anonymous@mail.test>"},
        {"", "mail.test", "alerts", "", "alerts@mail.test", "From: alerts <alerts@mail.test>"},
    };
    auto s = smtp();
    ASSERT_NE(s, nullptr);
    size_t n = 0;
    for (const Case& c : cases) {
        paramSet(pk::smtp_srv, c.smtpSrv);
        paramSet(pk::pop3_srv, c.pop3Srv);
        paramSet(pk::smtp_sender, c.sender);
        paramSet(pk::sys_name, c.sysName);
        EXPECT_TRUE(sendMail({"a@example.test"}, "s", "b\r\n")) << c.from;
        EXPECT_EQ(envelope(*s, n), std::string("MAIL FROM:<") + c.from + ">\nRCPT TO:<a@example.test>\n");
        EXPECT_NE(message(*s, n).find(std::string(c.header) + "\r\n"), std::string::npos) << message(*s, n);
        ++n;
    }
}

TEST_F(SmtpPeer, ThreeRecipientsAndTheDateLine)
{
    auto s = smtp();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(sendMail({"a@example.test", "b@example.test", "c@example.test"}, "three", "b\r\n"));
    EXPECT_EQ(envelope(*s),
              "MAIL FROM:<anonymous@mail.test>\nRCPT TO:<a@example.test>\nRCPT TO:<b@example.test>\n"
              "RCPT TO:<c@example.test>\n");
    const std::string m = message(*s);
    EXPECT_EQ(m.rfind("To:a@example.test,\r\n b@example.test,\r\n c@example.test\r\nFrom: ", 0), 0u) << m;
    // The fixed clock in UTC.
    EXPECT_NE(m.find("\r\nDate: Tue, 03 Mar 2026 14:05:09 +0000 (UTC)\r\n"), std::string::npos) << m;
}

TEST_F(SmtpPeer, NoTextCanEndTheDataOrAddAHeader)
{
    auto s = smtp();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(NotiRing::post(evDevAttached, 1, "Acme", "x\r\n.\r\nMAIL FROM:<a@b.test>\r\n", "S1", nullptr));
    Notify n(false);
    ASSERT_TRUE(inTask([&] { n.sendEventMail(evDevAttached); }));
    EXPECT_TRUE(sendMail({"a@example.test"}, "s\r\nBcc: evil@b.test", ".\r\n.hidden\n.\rend\r\n"));
    // A recipient with a line break stays one (refused) address.
    EXPECT_FALSE(sendMail({"a@example.test\r\nRCPT TO:<evil@b.test>"}, "s", "b\r\n"));
    EXPECT_EQ(Mail::smtpErr, kMailErrRcpt);
    ASSERT_EQ(peers::smtpMessages(*s).size(), 2u);
    // The server stores the text as composed (its lines unstuffed again).
    EXPECT_NE(message(*s, 0).find(" Product      : x\r\n.\r\nMAIL FROM:<a@b.test>\r\n"), std::string::npos);
    EXPECT_EQ(envelope(*s, 0), "MAIL FROM:<anonymous@mail.test>\nRCPT TO:<admin@example.test>\n");
    EXPECT_EQ(envelope(*s, 1), "MAIL FROM:<anonymous@mail.test>\nRCPT TO:<a@example.test>\n");
    const std::string m = message(*s, 1);
    EXPECT_NE(m.find("\r\nSubject: s  Bcc: evil@b.test\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\r\n\r\n.\r\n.hidden\r\n.\r\nend\r\n"), std::string::npos) << m;
}

TEST_F(SmtpPeer, ParameterBackupAttachment)
{
    auto s = smtp();
    ASSERT_NE(s, nullptr);
    paramSet(pk::notibup_, 1, "on");
    paramSet(pk::smtp_secure, "tls");
    std::string file = "# parameters\r\nsmtp_pwd = \"x\"\nbinary \x01\x02\xff end\n";
    for (int i = 0; i < 200; ++i)
        file += "line " + std::to_string(i) + " .\n";
    rootFile("/backup", file);
    const int fd = open((root + "/backup").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(NotiRing::post(evParamBackup, fd));
    Notify n(false);
    ASSERT_TRUE(inTask([&] { n.sendEventMail(evParamBackup); }));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    ASSERT_EQ(peers::smtpMessages(*s).size(), 1u);
    rootFile("/expected", file);
    // Python reads the expected bytes beside the message.
    ASSERT_EQ(th::sh("cp " + root + "/expected " + s->dir() + "/expected"), 0);
    const std::string out = python(
        "import sys,email,email.policy as p\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=p.default)\n"
        "parts=list(m.iter_attachments())\n"
        "print(m.get_content_type(), len(parts), parts[0].get_filename())\n"
        "print(parts[0].get_payload(decode=True)==open(sys.argv[1].rsplit('/mail/',1)[0]+'/expected','rb').read())\n"
        "print(max(len(l) for l in parts[0].get_payload().splitlines()))\n",
        peers::smtpMessages(*s)[0]);
    EXPECT_EQ(out, "multipart/mixed 1 parameters_DS4R.txt\nTrue\n76\n");
}

// aiosmtpd with STARTTLS required and AUTH LOGIN, as a mail provider runs
// it: a backup composed while a USB event waits for both recipients
// reaches only the one whose backups are on; the other gets its USB mail
// without the parameter file.
using BackupRecipientPeer = SmtpPeer;

TEST_F(BackupRecipientPeer, BackupOnlyToItsRecipient)
{
    auto s = providerSmtp();
    ASSERT_NE(s, nullptr);
    paramSet(pk::mailto_, 2, "second@example.test");
    paramSet(pk::notibup_, 1, "on");
    paramSet(pk::notibup_, 2, "off");
    rootFile("/backup", "# parameters\nadmin_pwd = \"Owner-pass1\"\n");
    const int fd = open((root + "/backup").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(NotiRing::post(evDevAttached, 2, "Acme", "Stick", "S1", nullptr));
    ASSERT_TRUE(NotiRing::post(evParamBackup, fd));
    Notify n(false);
    ASSERT_TRUE(inTask([&] { n.sendEventMail(evDevAttached | evParamBackup); }));
    ASSERT_EQ(peers::smtpMessages(*s).size(), 2u);
    const std::string code = "import sys,email,email.policy as p\n"
                             "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=p.default)\n"
                             "print(m['To'],'|',m['Subject'],'|',[a.get_filename() for a in m.iter_attachments()])\n";
    std::vector<std::string> got;
    for (size_t i = 0; i < 2; ++i) {
        got.push_back(python(code, peers::smtpMessages(*s)[i]));
        EXPECT_EQ(envelope(*s, i).find(i == 0 ? "second@" : "admin@"), std::string::npos);
    }
    EXPECT_EQ(got[0], "admin@example.test | USB DS4R: USB devices changed, Parameter backup | "
                      "['parameters_DS4R.txt']\n");
    EXPECT_EQ(got[1], "second@example.test | USB DS4R: USB devices changed | []\n");
    EXPECT_EQ(message(*s, 1).find("Owner-pass1"), std::string::npos);
}

TEST_F(SmtpPeer, MonitoringLogMail)
{
    auto s = smtp();
    ASSERT_NE(s, nullptr);
    // Log file names are "<default name>_NN.log": 15 characters with an
    // 8-character default name.
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "%s", "BOX12345");
    paramSet(pk::monimailto, "log@example.test");
    rootFile("/var/moni/monitor/BOX12345_03.log", "line three\r\n.\r\nafter dot\r\n");
    MoniLog::mailOk = 0;
    MoniLog::mailKo = 0;
    Notify n(false);
    bool ok = false;
    ASSERT_TRUE(inTask([&] { ok = n.sendMoniLog(3); }));
    EXPECT_TRUE(ok);
    std::string m = message(*s, 0);
    EXPECT_NE(m.find("Subject: USB: BOX12345 Monitor\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("Monitor"), std::string::npos);
    EXPECT_NE(m.find("line three\r\n.\r\nafter dot\r\n"), std::string::npos) << m;

    // All files: oldest first, other names left out.
    rootFile("/var/moni/monitor/BOX12345_01.log", "first file\r\n");
    usleep(20000);
    rootFile("/var/moni/monitor/BOX12345_00.log", "second file\r\n");
    rootFile("/var/moni/monitor/other.txt", "not a log\r\n");
    rootFile("/var/moni/monitor/.hidden_00.log", "hidden\r\n");
    // _03 is oldest: it was written before the others.
    ASSERT_TRUE(inTask([&] { ok = n.sendMoniLog(-1); }));
    EXPECT_TRUE(ok);
    m = message(*s, 1);
    const size_t a = m.find("line three"), b = m.find("first file"), c = m.find("second file");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos) << m;
    EXPECT_TRUE(a < b && b < c) << m;
    EXPECT_EQ(m.find("not a log"), std::string::npos);
    EXPECT_EQ(m.find("hidden"), std::string::npos);

    EXPECT_EQ(MoniLog::mailOk.load(), 2);

    // Undeliverable: counted as failed.
    s.reset();
    ASSERT_TRUE(inTask([&] { ok = n.sendMoniLog(3); }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(MoniLog::mailKo.load(), 1);
}

TEST_F(SmtpPeer, AllLogsMailKeepsTheNewestFilesWithinTheLimit)
{
    auto s = smtp();
    ASSERT_NE(s, nullptr);
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "%s", "BOX12345");
    paramSet(pk::monimailto, "log@example.test");
    const int saved = Notify::moniAllLimit;
    Notify::moniAllLimit = 3000;
    std::string lines;
    for (int k = 0; k < 12; ++k)
        lines += std::string(98, 'y') + "\r\n";
    for (int i = 0; i < 3; ++i) {
        rootFile("/var/moni/monitor/BOX12345_0" + std::to_string(i) + ".log",
                 "file" + std::to_string(i) + "x\r\n" + lines);
        usleep(20000);
    }
    Notify n(false);
    bool ok = false;
    ASSERT_TRUE(inTask([&] { ok = n.sendMoniLog(-1); }));
    Notify::moniAllLimit = saved;
    EXPECT_TRUE(ok) << Mail::smtpErr;
    const std::string m = message(*s);
    EXPECT_NE(m.find("Left out (mail size limit): BOX12345_00.log\r\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("file0x"), std::string::npos);
    EXPECT_LT(m.find("file1x"), m.find("file2x"));
}

// The monitoring-log mails against aiosmtpd.
class MoniMailPeer : public SmtpPeer {
protected:
    void SetUp() override
    {
        SmtpPeer::SetUp();
        std::snprintf(savedName, sizeof savedName, "%s", product_params.default_name);
        paramSet(pk::monimailto, "log@example.test");
        MoniLog::mailOk = 0;
        MoniLog::mailKo = 0;
    }
    void TearDown() override
    {
        std::snprintf(product_params.default_name, sizeof product_params.default_name, "%s",
                      savedName);
        SmtpPeer::TearDown();
    }
    char savedName[sizeof product_params.default_name] = "";
};

// "Mail all monitoring logs" takes the files by their naming pattern,
// "<default name>_NN.log", whatever the length of the default name.
TEST_F(MoniMailPeer, AllLogsForAnyDeviceNameLength)
{
    auto s = smtp();
    ASSERT_NE(s, nullptr);
    const std::string longest(sizeof product_params.default_name - 1, 'L');
    const std::string names[] = {"D", "DS4R", "BOX12345", longest};
    size_t n = 0;
    for (const std::string& name : names) {
        std::snprintf(product_params.default_name, sizeof product_params.default_name, "%s",
                      name.c_str());
        ASSERT_EQ(th::sh("rm -rf " + root + "/var/moni/monitor"), 0);
        rootFile("/var/moni/monitor/" + name + "_00.log", "file zero of " + name + "\r\n");
        usleep(20000);
        rootFile("/var/moni/monitor/" + name + "_10.log", "file ten of " + name + "\r\n");
        // Not log files of the ring.
        rootFile("/var/moni/monitor/" + name + "_11.log", "eleven\r\n");
        rootFile("/var/moni/monitor/" + name + "_0x.log", "no number\r\n");
        rootFile("/var/moni/monitor/" + name + ".log", "no index\r\n");
        Notify notify(false);
        bool ok = false;
        ASSERT_TRUE(inTask([&] { ok = notify.sendMoniLog(-1); }));
        EXPECT_TRUE(ok) << name.size();
        const std::string m = message(*s, n++);
        const size_t zero = m.find("file zero of " + name + "\r\n");
        const size_t ten = m.find("file ten of " + name + "\r\n");
        EXPECT_NE(zero, std::string::npos) << name.size() << "\n" << m;
        EXPECT_NE(ten, std::string::npos) << name.size() << "\n" << m;
        EXPECT_LT(zero, ten) << name.size();
        for (const char* other : {"eleven", "no number", "no index"})
            EXPECT_EQ(m.find(other), std::string::npos) << name.size() << " " << other;
    }
    EXPECT_EQ(MoniLog::mailOk.load(), 4);
}

// A log file that was never written (the first start hands over the file
// before the first one) gives no mail; an empty one still does.
TEST_F(MoniMailPeer, NoMailForALogFileThatDoesNotExist)
{
    auto s = smtp();
    ASSERT_NE(s, nullptr);
    std::snprintf(product_params.default_name, sizeof product_params.default_name, "%s", "DS4R");
    rootFile("/var/moni/monitor/DS4R_00.log", "");
    Notify n(false);
    bool ok = true;
    ASSERT_TRUE(inTask([&] { ok = n.sendMoniLog(10); }));
    EXPECT_FALSE(ok);
    ASSERT_TRUE(inTask([&] { ok = n.sendMoniLog(0); }));
    EXPECT_TRUE(ok);
    ASSERT_EQ(peers::smtpMessages(*s).size(), 1u);
    const std::string m = message(*s);
    EXPECT_NE(m.find("Subject: USB: DS4R Monitor\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("+-+ Monitor DS4R "), std::string::npos) << m;
    EXPECT_EQ(MoniLog::mailOk.load(), 1);
    EXPECT_EQ(MoniLog::mailKo.load(), 0);
}

TEST_F(SmtpPeer, FaultsGiveTheirErrorAndQuit)
{
    struct Case {
        const char* name;
        std::string greeting;
        std::vector<Rule> rules;
        bool auth;
        bool delivered;
        int err;
        const char* lastHeard;  // "" when the client closed without QUIT
    };
    const Case cases[] = {
        // The rules compare the commands in upper case: "DGVZDGVY" is the
        // user line "dGVzdGVy", "U2VJCMV0LTQY" the password line.
        {"AUTH prompts in another case", "220 fault.test\r\n",
         {{"AUTH", "334 dXNlcm5hbWU6\r\n"}, {"DGVZDGVY", "334 cGFzc3dvcmQ6\r\n"},
          {"U2VJCMV0LTQY", "235 ok\r\n"}},
         true, true, 0, "QUIT"},
        {"AUTH refused, the mail still goes", "220 fault.test\r\n",
         {{"AUTH", "334 VXNlcm5hbWU6\r\n"}, {"DGVZDGVY", "334 UGFzc3dvcmQ6\r\n"},
          {"U2VJCMV0LTQY", "535 no\r\n"}},
         true, true, kMailErrAuth, "QUIT"},
        // A third prompt is cancelled with "*"; the refused sender that
        // follows does not hide the reason.
        {"AUTH with a third prompt", "220 fault.test\r\n",
         {{"AUTH", "334 VXNlcm5hbWU6\r\n"}, {"DGVZDGVY", "334 UGFzc3dvcmQ6\r\n"},
          {"U2VJCMV0LTQY", "334 T1RQOg==\r\n"}, {"*", "501 cancelled\r\n"},
          {"MAIL", "530 authentication required\r\n"}},
         true, false, kMailErrAuth, "QUIT"},
        // No answer to the password: the link is out of step, no MAIL FROM.
        {"AUTH silent after the password", "220 fault.test\r\n",
         {{"AUTH", "334 VXNlcm5hbWU6\r\n"}, {"DGVZDGVY", "334 UGFzc3dvcmQ6\r\n"},
          {"U2VJCMV0LTQY", "silent"}},
         true, false, kMailErrAuth, "QUIT"},
        // A link that did not open is closed without QUIT.
        {"greeting refused", "554 go away\r\n", {}, false, false, kMailErrConnect, ""},
        {"EHLO refused", "220 fault.test\r\n", {{"EHLO", "502 what\r\n"}}, false, false, kMailErrConnect, "EHLO"},
        {"4xx on RCPT", "220 fault.test\r\n", {{"RCPT", "451 try later\r\n"}}, false, false, kMailErrRcpt, "QUIT"},
        {"DATA refused", "220 fault.test\r\n", {{"DATA", "554 no data\r\n"}}, false, false, kMailErrData, "QUIT"},
        {"message refused", "220 fault.test\r\n", {{".", "554 spam\r\n"}}, false, false, kMailErrSend, "QUIT"},
        {"close after the data", "220 fault.test\r\n", {{".", "close"}}, false, false, kMailErrSend, "."},
        {"silent after the data", "220 fault.test\r\n", {{".", "silent"}}, false, false, kMailErrSend, "QUIT"},
        {"garbage for a greeting", "hello there\r\n", {}, false, false, kMailErrConnect, ""},
        {"no greeting at all", "", {}, false, false, kMailErrConnect, ""},
    };
    paramSet(pk::smtp_port, "2525");
    for (const Case& c : cases) {
        ScriptedSmtp server;
        ASSERT_TRUE(server.start(net, 2525, c.greeting, c.rules)) << c.name;
        paramSet(pk::smtp_auth, c.auth ? "on" : "off");
        paramSet(pk::smtp_usr, "tester");
        paramSet(pk::smtp_pwd, "Secret-42");
        Mail::smtpErr = 0;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(sendMail({"a@example.test"}, "s", "b\r\n"), c.delivered) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.name;
        EXPECT_EQ(Mail::smtpErr, c.err) << c.name;
        server.stop();
        const std::vector<std::string> heard = server.heard();
        const std::string last = heard.empty() ? "" : heard.back();
        EXPECT_EQ(last.substr(0, std::strlen(c.lastHeard)), c.lastHeard) << c.name;
        if (c.auth) {
            // The user after the first prompt, the password after the
            // second, "*" only after a third; MAIL FROM only with the link
            // in step.
            ASSERT_GE(heard.size(), 5u) << c.name;
            EXPECT_EQ(heard[1], "AUTH LOGIN") << c.name;
            EXPECT_EQ(heard[2], "dGVzdGVy") << c.name;
            EXPECT_EQ(heard[3], "U2VjcmV0LTQy") << c.name;
            const bool third = std::string(c.name).find("third") != std::string::npos;
            const bool silent = std::string(c.name).find("silent") != std::string::npos;
            EXPECT_EQ(heard[4].substr(0, 10), third ? "*" : silent ? "QUIT" : "MAIL FROM:") << c.name;
        }
    }
}

// The notification task is ended by a message while its link waits for a
// reply (a stop or a network restart in the middle of a mail): the link's
// connection goes with the mail object, its socket closed (the connection
// and its descriptor were lost before).
TEST_F(SmtpPeer, TaskEndedInAnExchangeClosesTheLink)
{
    MailLink::replyTicks = 3000;
    paramSet(pk::smtp_port, "2525");
    ScriptedSmtp server;
    ASSERT_TRUE(server.start(net, 2525, "220 fault.test\r\n", {{"EHLO", "silent"}}));
    Buffers buf;
    const ioBuffer& subject = buf("s");
    const ioBuffer& body = buf("b\r\n");
    const char* to[] = {"a@example.test", nullptr};
    auto probe = std::make_shared<th::Probe>();
    th::FnTask* t = th::startTask(probe, [&](th::FnTask*) {
        Notify n(false);
        return n.send(to, subject, body, nullptr, nullptr) ? 1 : 0;
    });
    const auto heardEhlo = [&] {
        const std::vector<std::string> h = server.heard();
        return !h.empty() && h.back().rfind("EHLO", 0) == 0;
    };
    for (int i = 0; i < 1500 && !heardEhlo(); ++i)
        usleep(10000);
    ASSERT_TRUE(heardEhlo());
    PipeMsg fin = pmFIN;
    ASSERT_EQ(t->post(&fin), 0);
    ASSERT_TRUE(probe->waitFor(&th::Probe::cleaned, 30000));
    EXPECT_FALSE(probe->finished);
    for (int i = 0; i < 1000 && !server.clientClosed(); ++i)
        usleep(10000);
    EXPECT_TRUE(server.clientClosed());
    server.stop();
}

TEST_F(SmtpPeer, ConnectionAndNameFailuresAfterTheQuietStart)
{
    struct Case {
        const char* name;
        const char* server;
        int64_t ticks;
        int err;
    };
    // Nothing listens on 2526.
    const Case cases[] = {
        {"refused within 4 s", "198.18.0.1", 100, 0},
        {"refused after 4 s", "198.18.0.1", 450, kMailErrConnect},
        {"unknown name within 30 s", "nowhere.test", 2900, 0},
        {"unknown name after 30 s", "nowhere.test", 3100, kMailErrDns},
    };
    paramSet(pk::smtp_port, "2526");
    for (const Case& c : cases) {
        paramSet(pk::smtp_srv, c.server);
        Mail::smtpErr = 0;
        ticksAt(c.ticks);
        EXPECT_FALSE(sendMail({"a@example.test"}, "s", "b\r\n")) << c.name;
        EXPECT_EQ(Mail::smtpErr, c.err) << c.name;
    }
}

// A server whose certificate the box cannot verify: the page's error names
// the cause (not "TCP connect failed"), the monitoring log says it once
// however many mails fail, and a mail that goes through clears it.
using MailCertUntrustedShown = SmtpPeer;

namespace {
std::vector<std::string> g_moniLines;
void recordMoni(unsigned, const char*, int, const char* format, va_list ap)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    g_moniLines.push_back(text);
}
int moniLinesWith(const std::string& what)
{
    int n = 0;
    for (const std::string& l : g_moniLines)
        n += l.find(what) != std::string::npos ? 1 : 0;
    return n;
}
}  // namespace

TEST_F(MailCertUntrustedShown, RefusedCertificatesNamedOnThePageAndLoggedOnce)
{
    struct Case {
        const char* name;
        const char* pair;  // openssl s_server with that pair; null: aiosmtpd
        const char* secure;
        int port;
        bool dropCa;  // the store lost the CA (a factory reset and restore)
        int err;
        const char* pageText;
    };
    // rogue: a CA the store does not hold; other: a name that is not mail.test.
    const Case cases[] = {
        {"TLS, unknown CA", "rogue", "ssl", 4465, false, kMailErrCertUntrusted,
         "Server certificate not trusted: import the CA certificate that issued it"},
        {"TLS, other name", "other", "ssl", 4465, false, kMailErrCertName,
         "Server certificate issued for another name than the configured server"},
        {"aiosmtpd STARTTLS, CA not imported", nullptr, "tls", 25, true, kMailErrCertUntrusted,
         "Server certificate not trusted: import the CA certificate that issued it"},
        {"aiosmtpd TLS, CA not imported", nullptr, "ssl", 465, true, kMailErrCertUntrusted,
         "Server certificate not trusted: import the CA certificate that issued it"},
    };
    const std::string caFile = root + "/etc/certs/" + th::CertRoot::caHash() + ".0";
    const std::string ca = readFile(caFile);
    setLogSinks(nullptr, recordMoni);
    for (const Case& c : cases) {
        peers::ServerPtr srv;
        if (c.pair) {
            srv = peers::startTlsServer(net.name(), c.pair, c.port);
        } else {
            peers::SmtpOptions o;
            o.requireAuth = true;
            srv = smtp(o);
            paramSet(pk::smtp_auth, "on");
            paramSet(pk::smtp_usr, "tester");
            paramSet(pk::smtp_pwd, "Secret-42");
        }
        ASSERT_NE(srv, nullptr) << c.name;
        if (c.dropCa) {
            ASSERT_EQ(unlink(caFile.c_str()), 0);
        }
        paramSet(pk::smtp_port, std::to_string(c.port).c_str());
        paramSet(pk::smtp_secure, c.secure);
        Mail::smtpErr = 0;
        g_moniLines.clear();
        resetLogCounts();
        EXPECT_FALSE(sendMail({"a@example.test"}, "s", "b\r\n")) << c.name;
        EXPECT_FALSE(sendMail({"a@example.test"}, "s", "b\r\n")) << c.name;
        EXPECT_EQ(Mail::smtpErr, c.err) << c.name;
        EXPECT_STREQ(Mail::stateText(Mail::smtpErr), c.pageText) << c.name;
        EXPECT_EQ(moniLinesWith(c.pageText), 1) << c.name;
        if (c.dropCa) {
            // The CA imported again: the mail goes, the page clears.
            rootFile("/etc/certs/" + th::CertRoot::caHash() + ".0", ca);
            EXPECT_TRUE(sendMail({"a@example.test"}, "s", "b\r\n")) << c.name;
            EXPECT_EQ(Mail::smtpErr, 0) << c.name;
            EXPECT_EQ(peers::smtpMessages(*srv).size(), 1u) << c.name;
        }
    }
    setLogSinks(nullptr, nullptr);
}

TEST_F(SmtpPeer, SmimeSignedAndEncrypted)
{
    auto s = smtp();
    ASSERT_NE(s, nullptr);
    paramSet(pk::smtp_sign, "on");
    const std::string dir = s->dir();
    ASSERT_EQ(th::sh("cp " + th::CertRoot::file("ca.pem") + " " + dir + "/ca.pem && cp " +
                     th::CertRoot::file("services.key") + " " + dir + "/services.key && cp " +
                     th::CertRoot::file("services.pem") + " " + dir + "/services.pem"),
              0);
    std::string body;
    for (int i = 0; body.size() < 200000; ++i)
        body += "line " + std::to_string(i) + " of a long status body\r\n";
    body += ".\r\nlast line\r\n";

    struct Case {
        const char* name;
        bool encrypt;
        bool attachCert;
        std::string body;
    };
    const Case cases[] = {
        {"signed", false, true, "signed body\r\n"},
        {"signed without certificate", false, false, "bare body\r\n"},
        {"encrypted", true, true, "secret body\r\n"},
        {"large signed", false, true, body},
        {"large encrypted", true, true, body},
    };
    rootFile("/etc/certs/cert_mime.pem", readFile(th::CertRoot::file("services.pem")));
    size_t n = 0;
    for (const Case& c : cases) {
        paramSet(pk::smtp_encrypt, c.encrypt ? "on" : "off");
        paramSet(pk::smtp_attpkey, c.attachCert ? "on" : "off");
        EXPECT_TRUE(sendMail({"a@example.test"}, "smime", c.body)) << c.name;
        const std::string path = peers::smtpMessages(*s).at(n++);
        if (c.encrypt) {
            const std::string out = commandOutput("openssl smime -decrypt -in " + path + " -recip " + dir +
                                                  "/services.pem -inkey " + dir + "/services.key 2>/dev/null");
            // The whole body, as the text entity the encoder wrapped it in.
            EXPECT_TRUE(out == "Content-Type: text/plain\r\n\r\n" + c.body) << c.name << " " << out.size();
            const std::string cms = commandOutput("openssl cms -cmsout -print -in " + path + " 2>&1");
            EXPECT_NE(cms.find("des-ede3-cbc"), std::string::npos) << c.name;
        } else {
            const std::string verify = "openssl smime -verify -CAfile " + dir + "/ca.pem -in " + path +
                                       (c.attachCert ? "" : " -certfile " + th::CertRoot::file("device.pem")) +
                                       " -out " + dir + "/verified 2>&1";
            EXPECT_NE(commandOutput(verify).find("Verification successful"), std::string::npos) << c.name;
            const std::string verified = readFile(dir + "/verified");
            EXPECT_NE(verified.find(c.body.substr(0, 20)), std::string::npos) << c.name;
            const std::string pk7 = commandOutput("openssl smime -pk7out -in " + path +
                                                  " | openssl pkcs7 -print_certs 2>&1");
            EXPECT_EQ(pk7.find("BEGIN CERTIFICATE") != std::string::npos, c.attachCert) << c.name;
        }
        EXPECT_EQ(message(*s, n - 1).find("MIME-Version: 1.0\r\nContent-Type: text/plain"), std::string::npos);
    }
}

// "Encrypt mail" works whether "Sign" is on or not; without a usable
// recipient certificate nothing is sent, in clear or otherwise, and the page
// says why. A parameter backup never travels in clear beside it.
using EncryptWithoutSign = SmtpPeer;

TEST_F(EncryptWithoutSign, EncryptedOrNotSent)
{
    auto s = providerSmtp();
    ASSERT_NE(s, nullptr);
    const std::string dir = s->dir();
    ASSERT_EQ(th::sh("cp " + th::CertRoot::file("services.key") + " " + dir + "/services.key && cp " +
                     th::CertRoot::file("services.pem") + " " + dir + "/services.pem"),
              0);
    enum Recipient { kGood, kMissing, kGarbage };
    struct Case {
        const char* name;
        bool sign;
        bool encrypt;
        Recipient recipient;
        bool devicePair;
        int err;  // 0: sent
    };
    const Case cases[] = {
        {"encrypt only", false, true, kGood, true, 0},
        {"sign and encrypt", true, true, kGood, true, 0},
        {"encrypt, no recipient certificate", false, true, kMissing, true, kMailErrSmimeRecipient},
        {"encrypt, recipient certificate unusable", false, true, kGarbage, true, kMailErrSmimeRecipient},
        {"sign, no device certificate", true, false, kGood, false, kMailErrSmimeSigner},
    };
    const std::string body = "Secret status body\r\n";
    const std::string mime = root + "/etc/certs/cert_mime.pem";
    const std::string devicePem = readFile(root + "/etc/certs/cert_srv.pem");
    size_t n = 0;
    for (const Case& c : cases) {
        unlink(mime.c_str());
        if (c.recipient == kGood)
            rootFile("/etc/certs/cert_mime.pem", readFile(th::CertRoot::file("services.pem")));
        if (c.recipient == kGarbage)
            rootFile("/etc/certs/cert_mime.pem", "-----BEGIN CERTIFICATE-----\nnot one\n");
        unlink((root + "/etc/certs/cert_srv.pem").c_str());
        if (c.devicePair)
            rootFile("/etc/certs/cert_srv.pem", devicePem);
        paramSet(pk::smtp_sign, c.sign ? "on" : "off");
        paramSet(pk::smtp_encrypt, c.encrypt ? "on" : "off");
        Mail::smtpErr = 0;
        EXPECT_EQ(sendMail({"a@example.test"}, "smime", body), c.err == 0) << c.name;
        EXPECT_EQ(Mail::smtpErr, c.err) << c.name;
        if (c.err) {
            EXPECT_EQ(peers::smtpMessages(*s).size(), n) << c.name << ": nothing may arrive";
            EXPECT_STRNE(Mail::stateText(c.err), "unknown") << c.name;
            continue;
        }
        const std::string path = peers::smtpMessages(*s).at(n++);
        EXPECT_EQ(readFile(path).find("Secret status"), std::string::npos) << c.name << ": sent in clear";
        const std::string out = commandOutput("openssl smime -decrypt -in " + path + " -recip " + dir +
                                              "/services.pem -inkey " + dir + "/services.key 2>/dev/null");
        EXPECT_EQ(out, "Content-Type: text/plain\r\n\r\n" + body) << c.name;
    }

    rootFile("/etc/certs/cert_srv.pem", devicePem);
    // A parameter backup with encryption on: the body is encrypted and says
    // the file is not attached; the file's secret is nowhere in the mail.
    rootFile("/etc/certs/cert_mime.pem", readFile(th::CertRoot::file("services.pem")));
    paramSet(pk::smtp_sign, "off");
    paramSet(pk::smtp_encrypt, "on");
    paramSet(pk::notibup_, 1, "on");
    rootFile("/backup", "# parameters\nadmin_pwd = \"Owner-pass1\"\n");
    const int fd = open((root + "/backup").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(NotiRing::post(evParamBackup, fd));
    Notify notify(false);
    ASSERT_TRUE(inTask([&] { notify.sendEventMail(evParamBackup); }));
    const std::string path = peers::smtpMessages(*s).at(n);
    EXPECT_EQ(readFile(path).find("Owner-pass1"), std::string::npos);
    const std::string out = commandOutput("openssl smime -decrypt -in " + path + " -recip " + dir +
                                          "/services.pem -inkey " + dir + "/services.key 2>/dev/null");
    EXPECT_NE(out.find("The parameter file is not attached: S/MIME mails carry no attachment."), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Owner-pass1"), std::string::npos);
}

// A mail server saved as another one is used from the next mail on: the
// address resolved for the old one is forgotten at the commit.
using MailServerChangeUsed = SmtpPeer;

TEST_F(MailServerChangeUsed, NextMailGoesToTheNewServer)
{
    ASSERT_TRUE(peers::addSecondPeerAddress(net.name()));
    peers::SmtpOptions first, second;
    first.address = "198.18.0.1";
    second.address = "198.18.0.3";
    auto a = smtp(first);
    auto b = smtp(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    paramSet(pk::smtp_srv, "198.18.0.1");
    paramTable().commit();
    Notify n(false);
    Buffers buf;
    const char* to[] = {"a@example.test", nullptr};
    const ioBuffer& subject = buf("s");
    const ioBuffer& body = buf("b\r\n");
    bool ok = false;
    ASSERT_TRUE(inTask([&] { ok = n.send(to, subject, body); }));
    EXPECT_TRUE(ok);
    paramSet(pk::smtp_srv, "198.18.0.3");
    paramTable().commit();
    ASSERT_TRUE(inTask([&] { ok = n.send(to, subject, body); }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(peers::smtpMessages(*a).size(), 1u);
    EXPECT_EQ(peers::smtpMessages(*b).size(), 1u) << "the second mail went to the old server";
}

// Events of one mail are listed in the order they happened, also when the
// ring's slots wrapped around between them.
using EventMailTimeOrder = SmtpPeer;

TEST_F(EventMailTimeOrder, ConnectedBeforeDisconnected)
{
    auto s = smtp();
    ASSERT_NE(s, nullptr);
    Notify n(false);
    // Earlier events, mailed, up to the ring's last slot: the next posts
    // take that slot and then the first one.
    ASSERT_TRUE(NotiRing::lock());
    const int next = NotiRing::oldestSlot();
    NotiRing::unlock();
    const int earlier = (NotiRing::kRingSlots - 1 - next + NotiRing::kRingSlots) % NotiRing::kRingSlots;
    for (int i = 0; i < earlier; ++i)
        ASSERT_TRUE(NotiRing::post(evDevAttached, 1, "Acme", "Stick", "S1", nullptr));
    if (earlier > 0) {
        ASSERT_TRUE(inTask([&] { n.sendEventMail(evDevAttached); }));
    }
    const size_t before = peers::smtpMessages(*s).size();
    ASSERT_TRUE(NotiRing::post(evDevConnected, 1, "Acme", "Stick", "S1", "frank"));
    ASSERT_TRUE(NotiRing::post(evDevDisconnected, 1, "Acme", "Stick", "S1", "frank"));
    ASSERT_TRUE(NotiRing::post(evDevAttached, 2, "Acme", "Disk", "S2", nullptr));
    ASSERT_TRUE(inTask([&] { n.sendEventMail(evDevConnected | evDevDisconnected | evDevAttached); }));
    ASSERT_EQ(peers::smtpMessages(*s).size(), before + 1);
    const std::string m = message(*s, before);
    const size_t connected = m.find("recently connected by frank");
    const size_t disconnected = m.find("recently disconnected from frank");
    const size_t attached = m.find("Product      : Disk");
    ASSERT_NE(connected, std::string::npos) << m;
    ASSERT_NE(disconnected, std::string::npos) << m;
    ASSERT_NE(attached, std::string::npos) << m;
    EXPECT_LT(connected, disconnected) << m;
    EXPECT_LT(disconnected, attached) << m;
}
