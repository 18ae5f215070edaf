// The POP3 poll against dovecot in the peer namespace (USER/PASS, APOP,
// POP3 over TLS, wrong passwords), the command mails answered through
// aiosmtpd, and a scripted POP3 server for the faults dovecot cannot
// produce.
#include "mail_fixture.h"
#include "scripted_pop3.h"
#include "sim_ticks_env.h"

#include "encode.h"
#include "etc_files.h"
#include "gpio.h"
#include "mail.h"
#include "notify_task.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "paths.h"
#include "peers/peers.h"
#include "shell.h"
#include "sim_gpio.h"
#include "simboard.h"
#include "sock_harness.h"
#include "strutil.h"
#include "ticks.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pop3test::Rule;
using pop3test::ScriptedPop3;

// The tick clock comes from the simulated board, opened before the first
// tick reading of the process.
const auto* const g_simTicks = ::testing::AddGlobalTestEnvironment(new SimTicksEnvironment("pop3sim"));

// Runs fn on a task started by th::startTask and waits up to ms for it to finish, two minutes by
// default. It returns false on a timeout. fn's own results reach the caller only through what it
// captures, as poll()'s ok does.
template <typename Fn>
bool inTask(Fn fn, int ms = 120000)
{
    auto probe = std::make_shared<th::Probe>();
    th::startTask(probe, [fn](th::FnTask*) {
        fn();
        return 0;
    });
    return probe->waitFor(&th::Probe::finished, ms);
}

// The notification object with the update hand-over recorded.
class PollingNotify : public Notify {
public:
    PollingNotify() : Notify(false) {}
    // Replaces the update hand-over. It reads the first four bytes of fd with pread at offset 0,
    // so the descriptor's position does not matter, and records whether they are "NQDF". It then
    // closes fd, counts the call and returns 0.
    int startUpdateTask(int fd) override
    {
        char head[4] = {};
        updateMagicSeen = pread(fd, head, 4, 0) == 4 && std::memcmp(head, "NQDF", 4) == 0;
        close(fd);
        ++updates;
        return 0;
    }
    // Exposes commitRequest. The tests expect it to be nonzero after an applied "set parameters"
    // and zero after a refused one.
    uint32_t commit() const { return commitRequest; }
    int updates = 0;
    bool updateMagicSeen = false;
};

// One mail as a Maildir file.
std::string mail(const std::string& from, const std::string& subject, const std::string& body,
                 const std::string& extraHeaders = "")
{
    // Builds a mail with LF line ends and puts extraHeaders before Message-ID. The Message-ID
    // comes from a hash of subject plus body, so mails in one box differ as long as their subject
    // or body differs.
    return "From: " + from + "\nTo: box@mail.test\nSubject: " + subject + "\n" + extraHeaders +
           "Message-ID: <" + std::to_string(std::hash<std::string>()(subject + body)) + "@test>\n\n" + body;
}

// Encodes 57 input bytes per line, which gives 76 base64 characters per line, and ends each line
// with LF. For example, 128 bytes become lines of 76, 76 and 20 characters, since the last 14
// bytes fill five groups of four.
std::string base64(const std::string& data)
{
    std::string out;
    char line[80];
    for (size_t i = 0; i < data.size(); i += 57) {
        const int n = int(std::min<size_t>(57, data.size() - i));
        out += std::string(line, size_t(base64Encode(reinterpret_cast<const unsigned char*>(data.data() + i), n,
                                                     line, int(sizeof line), 0)));
        out += "\n";
    }
    return out;
}


}  // namespace

class Pop3Peer : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        ASSERT_TRUE(net.up());
        ASSERT_TRUE(hosts.make());
        ASSERT_TRUE(hosts.bindHere());
        const std::string dir = root + "/etc/certs";
        // The CA is copied under its hash name plus ".0", the file name OpenSSL looks up in a
        // certificate directory. The device key and certificate become cert_pkey.pem and
        // cert_srv.pem.
        ASSERT_EQ(th::sh("mkdir -p " + dir + " " + root + "/tmp && cp " + th::CertRoot::file("ca.pem") + " " + dir +
                         "/" + th::CertRoot::caHash() + ".0 && cp " + th::CertRoot::file("device.key") + " " + dir +
                         "/cert_pkey.pem && cp " + th::CertRoot::file("device.pem") + " " + dir + "/cert_srv.pem"),
                  0);
        paramSet(pk::ip_addr, "198.18.0.2");
        paramSet(pk::smtp_srv, "mail.test");
        paramSet(pk::smtp_secure, "---");
        paramSet(pk::pop3, "on");
        paramSet(pk::pop3_srv, "mail.test");
        paramSet(pk::pop3_usr, "tester");
        paramSet(pk::pop3_pwd, "Secret-42");
        paramSet(pk::pop3_sec, "0");
        paramSet(pk::pop3_port, "110");
        paramSet(pk::pop3_limit, "8192");
        paramSet(pk::sessKeys, "off");
        paramSet(pk::mailto_, 1, "admin@example.test");
        // The reply, prefix, connect and line limits are cut to 500 ticks so that fault cases end
        // quickly. The slow POP3 test asserts 6000 for lineTicks and prefixTicks, so TearDown must
        // put the real values back.
        MailLink::replyTicks = 500;
        MailLink::prefixTicks = 500;
        MailLink::connectTicks = 500;
        Mail::lineTicks = 500;
        Mail::p3Err = 0;
        Mail::p3His = 1;
        Mail::p3Spam = 0;
        Mail::pop3SSLInfo[0] = 0;
        // Tan starts at a known value. Tests can then quote it in mail bodies and detect when a
        // used TAN has been replaced.
        std::snprintf(Tan, sizeof Tan, "%s", "Tan0Tan0Tan0Tan0");
    }
    void TearDown() override
    {
        MailLink::replyTicks = 3000;
        MailLink::prefixTicks = 6000;
        MailLink::connectTicks = 3000;
        Mail::lineTicks = 6000;
        paramSet(pk::pop3, "off");
        th::endTasks();
        hosts.restore();
        MailFixture::TearDown();
    }
    // One poll by n from a task; the session's result.
    bool poll(PollingNotify& n)
    {
        // ok stays false if the task times out, and the EXPECT on inTask reports the timeout.
        bool ok = false;
        EXPECT_TRUE(inTask([&] { ok = n.pop3Session(); }));
        return ok;
    }
    // Messages are taken in the order smtpMessages lists them. An index past the end gives "", so
    // a later find fails instead of reading out of range.
    std::string message(const peers::Server& s, size_t i)
    {
        std::vector<std::string> m = peers::smtpMessages(s);
        return i < m.size() ? readFile(m[i]) : "";
    }
    std::string envelope(const peers::Server& s, size_t i)
    {
        std::vector<std::string> m = peers::smtpMessages(s);
        if (i >= m.size())
            return "";
        // The envelope file sits next to the message: the message path's last four characters are
        // replaced by ".env".
        return readFile(m[i].substr(0, m[i].size() - 4) + ".env");
    }

    th::PeerNet net;
    th::HostsFixture hosts;
};

TEST_F(Pop3Peer, LoginsAgainstDovecot)
{
    struct Case {
        const char* name;
        int sec;
        int port;
        const char* password;
        bool ok;
        int err;
        bool tls;
    };
    // A wrong password gives a different p3Err for USER/PASS and for APOP. Only the case with sec
    // 2 on port 995 expects TLS details in pop3SSLInfo.
    const Case cases[] = {
        {"USER and PASS", 0, 110, "Secret-42", true, 0, false},
        {"APOP with the greeting's stamp", 1, 110, "Secret-42", true, 0, false},
        {"POP3 over TLS", 2, 995, "Secret-42", true, 0, true},
        {"wrong password", 0, 110, "wrong", false, 20, false},
        {"APOP, wrong password", 1, 110, "wrong", false, 8, false},
    };
    auto smtp = peers::startSmtp(net.name());
    ASSERT_NE(smtp, nullptr);
    size_t replies = 0;
    for (const Case& c : cases) {
        peers::Pop3Options o;
        // The sender is written in mixed case, yet the reply envelope must name the configured
        // lowercase recipient.
        o.mails = {mail("Admin@Example.TEST", "cmd: get status", "please\n")};
        auto pop = peers::startPop3(net.name(), o);
        ASSERT_NE(pop, nullptr) << c.name;
        paramSet(pk::pop3_sec, std::to_string(c.sec).c_str());
        paramSet(pk::pop3_port, std::to_string(c.port).c_str());
        paramSet(pk::pop3_pwd, c.password);
        Mail::p3Err = 0;
        Mail::pop3SSLInfo[0] = 0;
        PollingNotify n;
        EXPECT_EQ(poll(n), c.ok) << c.name;
        EXPECT_EQ(Mail::p3Err, c.err) << c.name;
        EXPECT_EQ(Mail::pop3SSLInfo[0] != 0, c.tls) << c.name;
        // pop3Count is 0 when the poll took the mail off the server and 1 when the login failed
        // and the mail stayed there.
        EXPECT_EQ(peers::pop3Count(*pop, o), c.ok ? 0 : 1) << c.name;
        if (c.ok) {
            ++replies;
            // Each good poll adds exactly one reply to the one shared SMTP server, so replies also
            // gives the index of the newest message.
            ASSERT_EQ(peers::smtpMessages(*smtp).size(), replies) << c.name;
            EXPECT_NE(envelope(*smtp, replies - 1).find("RCPT TO:<admin@example.test>"), std::string::npos)
                << c.name;
            const std::string m = message(*smtp, replies - 1);
            EXPECT_NE(m.find("Subject: Re: cmd: get status\r\n"), std::string::npos) << c.name;
            EXPECT_NE(m.find("Event: get status\r\n\r\nTAN: Tan0Tan0Tan0Tan0\r\n"), std::string::npos) << c.name;
        }
    }
    EXPECT_EQ(peers::smtpMessages(*smtp).size(), replies);
}

// A refused password shows until a later poll gets through: that poll
// clears it.
TEST_F(Pop3Peer, LaterGoodPollClearsTheFailure)
{
    auto pop = peers::startPop3(net.name());
    ASSERT_NE(pop, nullptr);
    PollingNotify n;
    paramSet(pk::pop3_pwd, "wrong");
    EXPECT_FALSE(poll(n));
    EXPECT_EQ(Mail::p3Err, 20);
    EXPECT_STREQ(Mail::stateText(Mail::p3Err), "Password failed");
    paramSet(pk::pop3_pwd, "Secret-42");
    // The same n is reused, so the cleared error comes from the new session and not from a fresh
    // object.
    EXPECT_TRUE(poll(n));
    EXPECT_EQ(Mail::p3Err, 0);
    EXPECT_STREQ(Mail::stateText(Mail::p3Err), "No error");
}
TEST_F(Pop3Peer, CommandMailsInOnePoll)
{
    const std::string tan = Tan;
    // 128 bytes that begin with "NQDF" and are zero after that, so any hand-over of this file
    // would see the magic.
    std::string update(128, '\0');
    update.replace(0, 4, "NQDF");
    const std::string multipart =
        "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"=-=B=-=\"\n";
    auto updateBody = [&](const std::string& text) {
        return "--=-=B=-=\nContent-Type: text/plain\n\n" + text +
               "\n--=-=B=-=\nContent-Type: application/octet-stream; name=dsv.bin\n"
               "Content-Transfer-Encoding: base64\n\n" + base64(update) + "--=-=B=-=--\n";
    };
    struct Expect {
        const char* subject;     // "" when no reply is expected
        const char* bodyText;
    };
    peers::Pop3Options o;
    // Eleven mails. Six of them get replies, listed in `expected`. The bulky one holds 9 << 20
    // bytes of body, far beyond the pop3_limit of 8192 set in SetUp.
    o.mails = {
        mail("admin@example.test", "cmd: help", "\n"),
        mail("stranger@example.test", "cmd: get status", "\n"),
        mail("admin@example.test", "cmd: get status", "\n", "Auto-Submitted: auto-replied\n"),
        mail("admin@example.test", "Re: cmd: get status", "\n"),
        mail("admin@example.test", "cmd: get status \rBcc: x@y", "\n"),
        mail("stranger@example.test", "cmd: set parameters", "sys_name = early\nTAN = " + tan +
                                                                 "\nsys_name = mailed-box\n"),
        mail("admin@example.test", "cmd: update dsv", base64(update)),
        mail("admin@example.test", "cmd: update dsv", "TAN = " + tan + "\n\n" + base64(update)),
        mail("admin@example.test", "cmd: whatever", "\n"),
        mail("admin@example.test", "cmd: update dsv", updateBody("TAN = " + tan), multipart),
        mail("admin@example.test", "cmd: bulky", std::string(9 << 20, 'x') + "\n"),
    };
    auto smtp = peers::startSmtp(net.name());
    ASSERT_NE(smtp, nullptr);
    auto pop = peers::startPop3(net.name(), o);
    ASSERT_NE(pop, nullptr);
    PollingNotify n;
    paramSet(pk::sys_name, "");
    EXPECT_FALSE(poll(n));  // refused mails make the poll's result false
    EXPECT_EQ(peers::pop3Count(*pop, o), 0);
    EXPECT_EQ(Mail::p3His, 6);

    // The parameter change waits for the task's commit.
    EXPECT_EQ(paramText(pk::sys_name), "mailed-box");
    EXPECT_NE(n.commit(), 0u);
    // The first TAN was used by "set parameters", the second by the
    // multipart update; the single-part update quoted the first one.
    EXPECT_NE(tan, Tan);
    EXPECT_EQ(n.updates, 0) << "the multipart update quoted a used TAN";

    const std::vector<Expect> expected = {
        {"Subject: Re: cmd: help\r\n", "Event: Help info\r\n"},
        {"Subject: Re: cmd: get status Bcc: x@y\r\n", "Event: get status\r\n"},  // the CR left the subject
        {"Subject: Re: cmd: update dsv\r\n", "Event: Error : Update failed on wrong TAN or restricted access!?\r\n"},
        {"Subject: Re: cmd: update dsv\r\n", "Event: Error : Update failed on wrong TAN or restricted access!?\r\n"},
        {"Subject: Re: cmd: whatever\r\n", "Event: Received unknown command\r\n"},
        {"Subject: Re: cmd: update dsv\r\n", "Event: Error : Update failed on wrong TAN or restricted access!?\r\n"},
    };
    ASSERT_EQ(peers::smtpMessages(*smtp).size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string m = message(*smtp, i);
        EXPECT_NE(m.find(expected[i].subject), std::string::npos) << i << m.substr(0, 400);
        EXPECT_NE(m.find(expected[i].bodyText), std::string::npos) << i;
        // No reply may go to a stranger's address.
        EXPECT_EQ(envelope(*smtp, i).find("stranger"), std::string::npos) << i;
        // No reply may carry a Bcc header line, so the CR in the fifth mail's subject did not
        // start a new header.
        EXPECT_EQ(m.find("\r\nBcc:"), std::string::npos) << i;
    }
    // The help reply lists the "update dsv" command with its description.
    EXPECT_NE(message(*smtp, 0).find("\"update dsv\"        updates attached software file"), std::string::npos);
    // stranger, auto reply, "re:", unknown command, the bulky one
    EXPECT_EQ(Mail::p3Spam, 5);
}

// "cmd: set parameters" from a configured recipient that cannot be
// applied: while web logins are on, and without the valid TAN. Nothing
// changes and the sender is told why (dovecot holds the mails, aiosmtpd
// takes the replies).
using MailSetParamsRefused = Pop3Peer;

TEST_F(MailSetParamsRefused, ReplySaysWhy)
{
    const std::string tan = Tan;
    struct Case {
        const char* name;
        const char* sessKeys;
        std::string body;
        const char* event;
    };
    const Case cases[] = {
        {"logins on", "on", "TAN = " + tan + "\nsys_name = mailed-box\n",
         "Event: Error : set parameters refused: 'Login required' is on\r\n"},
        {"wrong TAN", "off", "TAN = WRONGWRONGWRONG1\nsys_name = mailed-box\n",
         "Event: Error : set parameters refused: no valid TAN\r\n"},
    };
    // Logins can be on only once the administrator has a password.
    paramSet(pk::admin_pwd, "Admin-pass1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers::Pop3Options o;
        o.mails = {mail("admin@example.test", "cmd: set parameters", c.body)};
        auto smtp = peers::startSmtp(net.name());
        ASSERT_NE(smtp, nullptr);
        auto pop = peers::startPop3(net.name(), o);
        ASSERT_NE(pop, nullptr);
        paramSet(pk::sys_name, "");
        paramSet(pk::sessKeys, c.sessKeys);
        PollingNotify n;
        EXPECT_FALSE(poll(n));
        EXPECT_EQ(paramText(pk::sys_name), "");
        EXPECT_EQ(n.commit(), 0u);
        EXPECT_EQ(std::string(Tan), tan) << "the TAN stays valid";
        ASSERT_EQ(peers::smtpMessages(*smtp).size(), 1u);
        const std::string m = message(*smtp, 0);
        EXPECT_NE(m.find("Subject: Re: cmd: set parameters\r\n"), std::string::npos) << m.substr(0, 400);
        EXPECT_NE(m.find(c.event), std::string::npos) << m.substr(0, 800);
    }
    // Both parameters are put back, since logins stay possible only while admin_pwd is set and the
    // other tests run with sessKeys off.
    paramSet(pk::sessKeys, "off");
    paramSet(pk::admin_pwd, "");
}

TEST_F(Pop3Peer, UpdateWithTheTanIsHandedOver)
{
    const std::string tan = Tan;
    std::string update(128, '\0');
    update.replace(0, 4, "NQDF");
    peers::Pop3Options o;
    // In the first mail, quoted-printable "=3D" reads as "=", which gives a valid TAN line; that
    // is the one handed over. The second mail quotes the same TAN after it has changed, and the
    // third quotes the literal word NEXT. Both of these get the "wrong TAN" reply, and the
    // successful hand-over sends none.
    o.mails = {
        mail("admin@example.test", "cmd: update dsv",
             "--B1\nContent-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: quoted-printable\n\n"
             "Here it is.\nTAN =3D " + tan + "\n\n--B1\nContent-Type: application/octet-stream;\n name=dsv.bin\n"
             "Content-Transfer-Encoding: base64\n\n" + base64(update) + "--B1--\n",
             "Content-Type: multipart/mixed; boundary=B1\n"),
        mail("admin@example.test", "cmd: update dsv", "TAN = " + tan + "\n\n" + base64(update)),
        mail("admin@example.test", "cmd: update dsv", "TAN = NEXT\n\n" + base64("not an update file")),
    };
    auto smtp = peers::startSmtp(net.name());
    ASSERT_NE(smtp, nullptr);
    auto pop = peers::startPop3(net.name(), o);
    ASSERT_NE(pop, nullptr);
    PollingNotify n;
    poll(n);
    EXPECT_EQ(n.updates, 1);
    EXPECT_TRUE(n.updateMagicSeen);
    EXPECT_NE(tan, Tan);
    EXPECT_EQ(peers::pop3Count(*pop, o), 0);
    ASSERT_EQ(peers::smtpMessages(*smtp).size(), 2u);
    EXPECT_NE(message(*smtp, 0).find("wrong TAN or restricted access"), std::string::npos);
    EXPECT_NE(message(*smtp, 1).find("wrong TAN or restricted access"), std::string::npos);

    // With the TAN now current, a file that is no update fails the check.
    pop.reset();
    peers::Pop3Options next;
    next.mails = {mail("admin@example.test", "cmd: update dsv",
                       "TAN = " + std::string(Tan) + "\n\n" + base64(std::string(200, 'z')))};
    pop = peers::startPop3(net.name(), next);
    ASSERT_NE(pop, nullptr);
    poll(n);
    EXPECT_EQ(n.updates, 1);
    ASSERT_EQ(peers::smtpMessages(*smtp).size(), 3u);
    EXPECT_NE(message(*smtp, 2).find("Event: Error : Update file validation failed!?\r\n"), std::string::npos);
}

TEST_F(Pop3Peer, ServerFaults)
{
    struct Case {
        const char* name;
        int sec;
        std::string greeting;
        std::vector<Rule> rules;
        int err;
        const char* mustHear;     // a command the client sent
        const char* mustNotHear;  // a command it must not have sent
    };
    // Each rule gives the server's answer to a command. In the silence case the LIST answer has no
    // "." line and TOP is never heard, so the poll ends while waiting for the list, within
    // lineTicks of 500. The "nonsense" line ends the list, so message 2 is never asked for. A size
    // too large for 32 bits, or a refused TOP, still ends in DELE 1.
    const Case cases[] = {
        {"APOP greeting without stamp", 1, "+OK ready\r\n", {}, 9, "QUIT", "APOP"},
        {"APOP stamp too short", 1, "+OK ready <a@b>\r\n", {}, 9, "QUIT", "APOP"},
        {"greeting refused", 0, "-ERR go away\r\n", {}, 10, "QUIT", "USER"},
        {"-ERR on STAT", 0, "+OK\r\n", {{"STAT", "-ERR no\r\n"}}, 25, "QUIT", "LIST"},
        {"bad STAT text", 0, "+OK\r\n", {{"STAT", "+OK lots\r\n"}}, 26, "QUIT", "LIST"},
        {"USER refused", 0, "+OK\r\n", {{"USER", "-ERR\r\n"}}, 27, "QUIT", "PASS"},
        {"bad LIST line ends the list", 0, "+OK\r\n",
         {{"STAT", "+OK 2 20\r\n"}, {"LIST", "+OK\r\n1 10\r\nnonsense\r\n2 10\r\n.\r\n"},
          {"TOP 1", "+OK\r\nSubject: hi\r\n.\r\n"}},
         0, "DELE 1", "TOP 2"},
        {"TOP refused, message still deleted", 0, "+OK\r\n",
         {{"STAT", "+OK 1 10\r\n"}, {"LIST", "+OK\r\n1 10\r\n.\r\n"}, {"TOP 1", "-ERR gone\r\n"}}, 22, "DELE 1",
         ""},
        {"silence after LIST ends the poll", 0, "+OK\r\n",
         {{"STAT", "+OK 1 10\r\n"}, {"LIST", "+OK\r\n1 10\r\n"}, {"TOP", "silent"}}, 14, "QUIT", "TOP"},
        {"a huge announced size is refused unread", 0, "+OK\r\n",
         {{"STAT", "+OK 1 10\r\n"}, {"LIST", "+OK\r\n1 99999999999\r\n.\r\n"},
          {"TOP 1", "+OK\r\nSubject: cmd: set parameters\r\n.\r\n"}},
         0, "DELE 1", "RETR"},
    };
    for (const Case& c : cases) {
        ScriptedPop3 s;
        ASSERT_TRUE(s.start(net, c.greeting, c.rules)) << c.name;
        paramSet(pk::pop3_sec, std::to_string(c.sec).c_str());
        Mail::p3Err = 0;
        PollingNotify n;
        poll(n);
        s.stop();
        EXPECT_EQ(Mail::p3Err, c.err) << c.name;
        std::string all;
        for (const std::string& h : s.heard())
            all += h + "\n";
        EXPECT_NE(all.find(c.mustHear), std::string::npos) << c.name << "\n" << all;
        // An empty mustNotHear skips the second check; only the TOP-refused case uses this.
        if (c.mustNotHear[0]) {
            EXPECT_EQ(all.find(c.mustNotHear), std::string::npos) << c.name << "\n" << all;
        }
    }
}

// A POP3 server saved as another one is polled from the next poll on: the
// address resolved for the old one is forgotten at the commit. The new
// server (dovecot listens on IPv4 only) refuses, where the old address
// would still have answered.
using MailServerChangeUsed = Pop3Peer;

TEST_F(MailServerChangeUsed, NextPollGoesToTheNewServer)
{
    auto pop = peers::startPop3(net.name());
    ASSERT_NE(pop, nullptr);
    PollingNotify n;
    paramSet(pk::pop3_srv, "198.18.0.1");
    // The commit after each change is what the next poll depends on. The IPv6 server refuses, and
    // its p3Err of 10 is the same code as a refused greeting in ServerFaults.
    paramTable().commit();
    EXPECT_TRUE(poll(n));
    EXPECT_EQ(Mail::p3Err, 0);
    paramSet(pk::pop3_srv, "2001:db8::1");
    paramTable().commit();
    EXPECT_FALSE(poll(n));
    EXPECT_EQ(Mail::p3Err, 10);
    paramSet(pk::pop3_srv, "198.18.0.1");
    paramTable().commit();
    EXPECT_TRUE(poll(n));
    EXPECT_EQ(Mail::p3Err, 0);
}
