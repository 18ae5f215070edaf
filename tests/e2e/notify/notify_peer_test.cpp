// The notification task end to end: the harness with the SNMP agent in the
// appliance namespace, aiosmtpd and two snmptrapd instances (198.18.0.1
// SNMPv1, 198.18.0.3 SNMPv3) in the peer namespace.
#include "../netns_harness.h"
#include "line_client.h"
#include "build_settings.h"
#include "net_addr.h"
#include "peers/peers.h"
#include "shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool waitFor(const std::function<bool()>& pred, int ms)
{
    for (int i = 0; i < ms / 20; ++i) {
        if (pred())
            return true;
        usleep(20000);
    }
    return pred();
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string hexOf(const std::string& s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// "1.3.6.1.4.1.<enterprise>.2.51": the traps' subtree.
std::string trapRoot()
{
    return ".1.3.6.1.4.1." + std::to_string(APPLIANCE_SNMP_ENTERPRISE) + ".2.51";
}

// The harness in its namespace with its root.
class NotifyRun {
public:
    ~NotifyRun()
    {
        if (pid_ > 0)
            stopProcess(pid_, SIGTERM, 5000);
        ns_.down();
        if (!root_.empty() && !::testing::Test::HasFailure())
            std::system(("rm -rf '" + root_ + "'").c_str());
    }
    bool up() { return ns_.up(); }
    bool start(const std::map<std::string, std::string>& params, const std::vector<std::string>& extraEnv = {})
    {
        char tmpl[] = "/tmp/notifye2eXXXXXX";
        root_ = mkdtemp(tmpl);
        for (const char* d : {"/proc", "/etc", "/var", "/var/slot1", "/tmp"})
            mkdir((root_ + d).c_str(), 0755);
        std::ofstream(root_ + "/proc/product_params")
            << readText(std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/product/287");
        {
            std::ofstream f(root_ + "/etc/params.dat");
            for (const auto& kv : params)
                f << kv.first << " = " << kv.second << "\n";
        }
        // The test CA, so that the mail server's certificate is trusted.
        mkdir((root_ + "/etc/certs").c_str(), 0755);
        std::ofstream(root_ + "/etc/certs/" + th::CertRoot::caHash() + ".0")
            << readText(th::CertRoot::file("ca.pem"));
        std::ofstream(root_ + "/etc/certs/cert_pkey.pem") << readText(th::CertRoot::file("device.key"));
        std::ofstream(root_ + "/etc/certs/cert_srv.pem") << readText(th::CertRoot::file("device.pem"));
        return launch(extraEnv);
    }
    // Starts the harness again on the root of the run before (its files
    // kept, as a restart finds them), after stop().
    bool launch(const std::vector<std::string>& extraEnv = {})
    {
        const char* lsan = std::getenv("LSAN_OPTIONS");
        std::vector<std::string> env = {
            "APPLIANCE_ROOT=" + root_, "APPLIANCE_SIM=1", "TZ=UTC", "NOTIFY_HARNESS_FAST=1",
            std::string("LSAN_OPTIONS=") + (lsan && *lsan ? std::string(lsan) + ":" : "") +
                "suppressions=" + APPLIANCE_SOURCE_DIR + "/tests/e2e/snmp/lsan.supp"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        rename((root_ + "/harness.out").c_str(), (root_ + "/harness.out.before").c_str());
        pid_ = ns_.start({NOTIFY_HARNESS}, env, root_ + "/harness.out");
        return pid_ > 0 && waitFor([this] { return output().find("ready") != std::string::npos; }, 15000);
    }
    std::string ctl(const std::string& line)
    {
        LineClient c(root_ + "/sim/harness.ctl");
        if (!c.ok())
            return "err connect";
        return c.command(line, 10000);
    }
    // Ends the harness: its exit code.
    int stop()
    {
        const int rc = stopProcess(pid_, SIGTERM, 8000);
        pid_ = -1;
        return rc;
    }
    std::string output() const { return readText(root_ + "/harness.out"); }
    const std::string& root() const { return root_; }
    NetnsHarness& ns() { return ns_; }

private:
    NetnsHarness ns_;
    std::string root_;
    pid_t pid_ = -1;
};

// The settings of a mail model with both trap targets.
std::map<std::string, std::string> mailAndTraps(const std::string& v1, const std::string& v2)
{
    return {
        {"ip_addr", th::kAppliance4},     {"smtp_srv", th::kPeer4},       {"smtp_secure", "---"},
        {"mailto_1", "admin@example.test"}, {"notiusb_1", "on"},          {"notisys_1", "on"},
        {"snmpv1", "on"},                 {"snmpv3", "on"},               {"admin_pwd", "adminpass1"},
        {"admin_hash", "sha"},            {"admin_cipher", "aes"},        {"admin_passphrase", "privpass12"},
        {"trapto_1", th::kPeer4},         {"trapcommu_1", "public"},      {"trapversion_1", v1},
        {"trapto_2", th::kPeer4b},        {"trapcommu_2", "public"},      {"trapversion_2", v2},
        {"trapsys", "on"},                {"trapusb", "on"},
    };
}

// The SNMPv1 receiver on the first peer address.
peers::TrapOptions v1Receiver()
{
    peers::TrapOptions o;
    o.address = th::kPeer4;
    return o;
}

// The SNMPv3 receiver knows the agent's user under the agent's engine id
// (net-snmp's text form of "VYR" and the last three MAC bytes).
peers::TrapOptions v3Receiver(const std::string& address)
{
    peers::TrapOptions o;
    o.address = address;
    o.engineId = "0x80001F8804" + hexOf("VYR123487");
    o.user = "Admin";
    o.authPass = "adminpass1";
    o.privPass = "privpass12";
    return o;
}

#define START_OR_SKIP(run)                                              \
    do {                                                                \
        if (getuid() != 0)                                              \
            GTEST_SKIP() << "needs root for network namespaces";        \
        ASSERT_TRUE((run).up());                                        \
    } while (0)

TEST(NotifyPeer, RestartMailAndOneMailPerAttach)
{
    NotifyRun r;
    START_OR_SKIP(r);
    peers::ServerPtr smtp = peers::startSmtp(r.ns().peerNs());
    ASSERT_NE(smtp, nullptr);
    std::map<std::string, std::string> p = mailAndTraps("---", "---");
    ASSERT_TRUE(r.start(p)) << r.output();
    ASSERT_TRUE(waitFor([&] { return peers::smtpMessages(*smtp).size() == 1; }, 15000)) << r.output();
    EXPECT_EQ("ok", r.ctl("post 0x400 3 maker thing serial -"));
    ASSERT_TRUE(waitFor([&] { return peers::smtpMessages(*smtp).size() == 2; }, 10000)) << r.output();
    const std::string mail = readText(peers::smtpMessages(*smtp)[1]);
    EXPECT_NE(std::string::npos, mail.find("Port  3")) << mail;
    // The TAN the mails carry is the task's.
    const std::string tan = r.ctl("tan");
    ASSERT_EQ(0u, tan.find("ok ")) << tan;
    EXPECT_EQ(19u, tan.size());
    // One pass later still one mail for the attach.
    usleep(1500000);
    EXPECT_EQ(2u, peers::smtpMessages(*smtp).size());
    EXPECT_EQ(0, r.stop()) << r.output();
}

// The settings of a mail model whose mail server is aiosmtpd as a provider
// runs it: STARTTLS and AUTH LOGIN.
std::map<std::string, std::string> providerMail()
{
    return {
        {"ip_addr", th::kAppliance4}, {"smtp_srv", th::kPeer4},  {"smtp_secure", "tls"},
        {"smtp_auth", "on"},          {"smtp_usr", "tester"},    {"smtp_pwd", "Secret-42"},
        {"mailto_1", "admin@example.test"}, {"notiusb_1", "on"}, {"notisys_1", "on"},
    };
}

peers::SmtpOptions providerSmtp()
{
    peers::SmtpOptions o;
    o.requireTls = true;
    o.requireAuth = true;
    return o;
}

// aiosmtpd as a provider runs it and the harness mailing to it with the
// next regular pass 30 s away, its restart mail received; null (the test
// failed) when either did not come up.
peers::ServerPtr startWithProvider(NotifyRun& r)
{
    peers::ServerPtr smtp = peers::startSmtp(r.ns().peerNs(), providerSmtp());
    if (!smtp)
        return nullptr;
    if (!r.start(providerMail(), {"NOTIFY_HARNESS_LOOP=3000"}) ||
        !waitFor([&] { return peers::smtpMessages(*smtp).size() == 1; }, 15000)) {
        ADD_FAILURE() << r.output();
        return nullptr;
    }
    return smtp;
}

// A USB release posted just before the orderly end, with the next regular
// pass 30 s away: the end's last mail pass mails it before the tasks end.
TEST(PendingEventsMailedAtEnd, ReleaseMailedBeforeTheTasksEnd)
{
    NotifyRun r;
    START_OR_SKIP(r);
    peers::ServerPtr smtp = startWithProvider(r);
    ASSERT_NE(smtp, nullptr);
    EXPECT_EQ("ok", r.ctl("post 0x200 2 Acme Stick S1 frank"));
    EXPECT_EQ("ok", r.ctl("beforestop"));
    // The pass is over when the step returns: the mail is there.
    ASSERT_EQ(peers::smtpMessages(*smtp).size(), 2u) << r.output();
    const std::string mail = readText(peers::smtpMessages(*smtp)[1]);
    EXPECT_NE(std::string::npos, mail.find("recently disconnected from frank")) << mail;
    EXPECT_EQ(0, r.stop()) << r.output();
}

// A release posted just before the orderly end while the mail server does
// not answer (aiosmtpd stopped: the connection is taken, no greeting
// comes): the last pass runs out of time and the event is kept. After the
// next start on the same root, with the server answering again, its mail
// arrives with the event's text and its own time.
TEST(PendingEventsMailedAfterStart, ReleaseKeptOverTheRestart)
{
    NotifyRun r;
    START_OR_SKIP(r);
    peers::ServerPtr smtp = startWithProvider(r);
    ASSERT_NE(smtp, nullptr);
    EXPECT_EQ("ok", r.ctl("clock at=2026-03-01T10:20:30"));
    EXPECT_EQ("ok", r.ctl("post 0x200 2 Acme Stick S1 frank"));
    const pid_t server = smtp->procs()[0]->pid();
    ASSERT_EQ(0, kill(server, SIGSTOP));
    EXPECT_EQ("ok", r.ctl("beforestop"));
    const std::string kept = r.root() + "/var/pending_mails.raw";
    struct stat st;
    EXPECT_EQ(0, stat(kept.c_str(), &st)) << r.output();
    EXPECT_EQ(0, r.stop()) << r.output();
    ASSERT_EQ(0, kill(server, SIGCONT));
    EXPECT_EQ(1u, peers::smtpMessages(*smtp).size());

    ASSERT_TRUE(r.launch()) << r.output();
    ASSERT_TRUE(waitFor([&] { return peers::smtpMessages(*smtp).size() == 3; }, 15000)) << r.output();
    const std::string mail = readText(peers::smtpMessages(*smtp)[2]);
    EXPECT_NE(std::string::npos, mail.find("recently disconnected from frank")) << mail;
    EXPECT_NE(std::string::npos, mail.find("Event time   : 2026-03-01 10:20:30")) << mail;
    EXPECT_NE(0, stat(kept.c_str(), &st));
    // Mailed once.
    usleep(1500000);
    EXPECT_EQ(3u, peers::smtpMessages(*smtp).size());
    EXPECT_EQ(0, r.stop()) << r.output();
}

// A save through the harness as the pages save (commit and save of the
// parameter file): the backup mail that follows carries the file with the
// change, over STARTTLS with AUTH LOGIN.
TEST(BackupMailAfterSave, AttachmentHoldsTheChange)
{
    NotifyRun r;
    START_OR_SKIP(r);
    peers::ServerPtr smtp = peers::startSmtp(r.ns().peerNs(), providerSmtp());
    ASSERT_NE(smtp, nullptr);
    std::map<std::string, std::string> p = providerMail();
    p["notibup_1"] = "on";
    p["sys_descr"] = "rack 1";
    ASSERT_TRUE(r.start(p)) << r.output();
    ASSERT_TRUE(waitFor([&] { return peers::smtpMessages(*smtp).size() == 1; }, 15000)) << r.output();
    for (const char* descr : {"rack 2", "rack 3"}) {
        EXPECT_EQ("ok", r.ctl(std::string("set sys_descr ") + descr));
        EXPECT_EQ(0u, r.ctl("commit").find("ok"));
        const size_t n = descr[5] == '2' ? 2 : 3;
        ASSERT_TRUE(waitFor([&] { return peers::smtpMessages(*smtp).size() == n; }, 10000)) << r.output();
        const std::string path = peers::smtpMessages(*smtp)[n - 1];
        const std::string out = th::out(
            "python3 -c 'import sys,email,email.policy as p\n"
            "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"),policy=p.default)\n"
            "print(m[\"Subject\"])\n"
            "for a in m.iter_attachments(): print(a.get_filename()); print(a.get_payload(decode=True).decode())' " +
            path);
        EXPECT_NE(std::string::npos, out.find("Parameter backup")) << out;
        EXPECT_NE(std::string::npos, out.find(descr)) << out;
        EXPECT_EQ(readText(r.root() + "/etc/params.dat").find(descr) != std::string::npos, true);
    }
    EXPECT_EQ(0, r.stop()) << r.output();
}

// Mixed target versions: each target gets the start and each event once,
// in its own version. The SNMPv1 target's start carries the restart count
// and its event trap the event number (specific 51, .2.51.1); the SNMPv3
// target gets no SNMPv1 trap and the SNMPv1 target no notification.
TEST(TrapPeer, MixedVersionsEachTargetItsOwnVersion)
{
    NotifyRun r;
    START_OR_SKIP(r);
    peers::ServerPtr a = peers::startTrapReceiver(r.ns().peerNs(), v1Receiver());
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(peers::addSecondPeerAddress(r.ns().peerNs()));
    peers::ServerPtr b = peers::startTrapReceiver(r.ns().peerNs(), v3Receiver(th::kPeer4b));
    ASSERT_NE(b, nullptr);
    peers::ServerPtr smtp = peers::startSmtp(r.ns().peerNs());
    ASSERT_NE(smtp, nullptr);
    std::map<std::string, std::string> p = mailAndTraps("v1", "v3");
    p["life"] = "7";
    ASSERT_TRUE(r.start(p)) << r.output();
    EXPECT_NE(std::string::npos, r.output().find("ready traps=1")) << r.output();
    // The start: coldStart at both.
    ASSERT_TRUE(waitFor([&] { return count(peers::trapLog(*a), "Cold Start") == 1; }, 15000))
        << peers::trapLog(*a) << r.output();
    ASSERT_TRUE(waitFor([&] { return count(peers::trapLog(*b), ".1.3.6.1.6.3.1.1.5.1") == 1; }, 5000))
        << peers::trapLog(*b);
    EXPECT_EQ("ok", r.ctl("post 0x400 3 maker thing serial -"));
    const std::string event = trapRoot() + ".1";
    ASSERT_TRUE(waitFor([&] { return count(peers::trapLog(*b), event) >= 1; }, 5000)) << peers::trapLog(*b);
    ASSERT_TRUE(waitFor([&] { return count(peers::trapLog(*a), trapRoot()) >= 1; }, 5000)) << peers::trapLog(*a);
    usleep(1500000);
    const std::string logA = peers::trapLog(*a), logB = peers::trapLog(*b);
    std::printf("SNMPv1 target:\n%s\nSNMPv3 target:\n%s\n", logA.c_str(), logB.c_str());
    // The SNMPv1 target: the easy start trap with the restart count, the
    // event as specific 51 with its number.
    EXPECT_EQ(2, count(logA, "TRAP, SNMP v1")) << logA;
    EXPECT_EQ(1, count(logA, "Cold Start Trap (7)")) << logA;
    EXPECT_EQ(1, count(logA, "Enterprise Specific Trap (51)")) << logA;
    EXPECT_EQ(1, count(logA, trapRoot() + ".1 = INTEGER: 3\t")) << logA;
    EXPECT_EQ(1, count(logA, trapRoot() + ".2 = INTEGER: 3\t")) << logA;
    EXPECT_EQ(0, count(logA, ".1.3.6.1.6.3.1.1.4.1.0")) << logA;
    EXPECT_NE(std::string::npos, logA.find("device attached")) << logA;
    // The SNMPv3 target: two notifications, no SNMPv1 trap.
    EXPECT_EQ(0, count(logB, "SNMP v1")) << logB;
    EXPECT_EQ(1, count(logB, ".1.3.6.1.6.3.1.1.5.1")) << logB;
    EXPECT_EQ(1, count(logB, "OID: " + event)) << logB;
    EXPECT_EQ(1, count(logB, trapRoot() + ".2 = INTEGER: 3\t")) << logB;
    EXPECT_NE(std::string::npos, logB.find("device attached")) << logB;
    EXPECT_EQ(0, r.stop()) << r.output();
}

// Both targets SNMPv1: the easy start trap with the restart count and one
// SNMPv1 trap per event; a detach with trapusb off waits for the switch.
TEST(TrapPeer, SnmpV1TargetsAndTheUsbSwitch)
{
    NotifyRun r;
    START_OR_SKIP(r);
    peers::ServerPtr a = peers::startTrapReceiver(r.ns().peerNs(), v1Receiver());
    ASSERT_NE(a, nullptr);
    std::map<std::string, std::string> p = mailAndTraps("v1", "---");
    p["trapusb"] = "off";
    p["life"] = "5";
    ASSERT_TRUE(r.start(p)) << r.output();
    ASSERT_TRUE(waitFor([&] { return count(peers::trapLog(*a), "Cold Start") == 1; }, 15000))
        << peers::trapLog(*a) << r.output();
    EXPECT_EQ("ok", r.ctl("post 0x800 2 maker thing serial -"));
    usleep(1500000);
    EXPECT_EQ(0, count(peers::trapLog(*a), trapRoot())) << peers::trapLog(*a);
    EXPECT_EQ("ok", r.ctl("set trapusb on"));
    EXPECT_EQ("ok", r.ctl("post 0x20000000 1 cpu 80 - -"));
    ASSERT_TRUE(waitFor([&] { return count(peers::trapLog(*a), "Enterprise Specific Trap (51)") == 2; }, 5000))
        << peers::trapLog(*a);
    const std::string log = peers::trapLog(*a);
    std::printf("SNMPv1 targets:\n%s\n", log.c_str());
    EXPECT_NE(std::string::npos, log.find("device detached")) << log;
    EXPECT_NE(std::string::npos, log.find("Device warning overheating")) << log;
    EXPECT_EQ(0, r.stop()) << r.output();
}

// The agent reloads every 100 ms (its library frees and rebuilds the trap
// targets) while USB events are posted: every event reaches each target
// once, and nothing crashes.
TEST(TrapPeer, AgentReloadsWhileEventsArePosted)
{
    NotifyRun r;
    START_OR_SKIP(r);
    peers::ServerPtr a = peers::startTrapReceiver(r.ns().peerNs(), v1Receiver());
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(peers::addSecondPeerAddress(r.ns().peerNs()));
    peers::ServerPtr b = peers::startTrapReceiver(r.ns().peerNs(), v3Receiver(th::kPeer4b));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(r.start(mailAndTraps("v1", "v3"))) << r.output();
    ASSERT_TRUE(waitFor([&] { return count(peers::trapLog(*a), "Cold Start") == 1; }, 15000))
        << peers::trapLog(*a) << r.output();
    constexpr int kEvents = 12;
    for (int i = 1; i <= kEvents; ++i) {
        EXPECT_EQ("ok", r.ctl("agenthup"));
        EXPECT_EQ("ok", r.ctl("post 0x400 " + std::to_string(i) + " maker thing serial -"));
        usleep(100000);
    }
    const std::string event = "OID: " + trapRoot() + ".1";
    EXPECT_TRUE(waitFor([&] { return count(peers::trapLog(*b), event) == kEvents; }, 10000)) << peers::trapLog(*b);
    EXPECT_TRUE(waitFor(
        [&] { return count(peers::trapLog(*a), "Enterprise Specific Trap (51)") == kEvents; },
        5000))
        << peers::trapLog(*a);
    usleep(1500000);
    EXPECT_EQ(kEvents, count(peers::trapLog(*b), event));
    EXPECT_EQ(kEvents, count(peers::trapLog(*a), "Enterprise Specific Trap (51)"));
    for (int i = 1; i <= kEvents; ++i)
        EXPECT_EQ(1, count(peers::trapLog(*b), "2.51.2 = INTEGER: " + std::to_string(i) + "\t")) << i;
    EXPECT_EQ(0, r.stop()) << r.output();
}

}  // namespace

// With the agent ended, a trap-worthy event sends nothing (its bits stay
// pending); the task and the harness carry on.
TEST(TrapPeer, NoTrapWhileTheAgentIsStopped)
{
    NotifyRun r;
    START_OR_SKIP(r);
    peers::ServerPtr a = peers::startTrapReceiver(r.ns().peerNs(), v1Receiver());
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(r.start(mailAndTraps("v1", "---"))) << r.output();
    ASSERT_TRUE(waitFor([&] { return count(peers::trapLog(*a), "Cold Start") == 1; }, 15000))
        << peers::trapLog(*a) << r.output();
    ASSERT_EQ("ok", r.ctl("agentfin")) << r.output();
    EXPECT_EQ("ok", r.ctl("post 0x400 3 maker thing serial -"));
    EXPECT_EQ("ok", r.ctl("post 0x20000000 1 cpu 80 - -"));
    // Two passes of the loop (1 s each) go by without a trap.
    usleep(2500000);
    EXPECT_EQ(0, count(peers::trapLog(*a), trapRoot())) << peers::trapLog(*a);
    EXPECT_EQ(1, count(peers::trapLog(*a), "Cold Start")) << peers::trapLog(*a);
    EXPECT_EQ(0u, r.ctl("tan").find("ok ")) << r.output();
    EXPECT_EQ(0, r.stop()) << r.output();
}

// Command mails through the task: the restart mail shows the TAN; after
// "pollnow" a "set parameters" mail with it changes the parameter file, the
// status reply shows the new TAN, an update mail without the TAN is refused
// by reply, and the mailbox is empty.
TEST(Pop3PeerTask, CommandMailsThroughTheTask)
{
    NotifyRun r;
    START_OR_SKIP(r);
    peers::ServerPtr smtp = peers::startSmtp(r.ns().peerNs());
    ASSERT_NE(smtp, nullptr);
    const std::map<std::string, std::string> p = {
        {"ip_addr", th::kAppliance4},       {"smtp_srv", th::kPeer4},   {"smtp_secure", "---"},
        {"mailto_1", "admin@example.test"}, {"notisys_1", "on"},        {"pop3", "on"},
        {"pop3_srv", th::kPeer4},           {"pop3_usr", "tester"},     {"pop3_pwd", "Secret-42"},
        {"pop3_poll", "10080"},
    };
    ASSERT_TRUE(r.start(p)) << r.output();
    ASSERT_TRUE(waitFor([&] { return peers::smtpMessages(*smtp).size() == 1; }, 15000)) << r.output();
    const std::string tanAnswer = r.ctl("tan");
    ASSERT_EQ(0u, tanAnswer.find("ok ")) << tanAnswer;
    const std::string tan = tanAnswer.substr(3);
    EXPECT_NE(std::string::npos, readText(peers::smtpMessages(*smtp)[0]).find("TAN: " + tan + "\r\n"));

    // The mailbox comes up after the task's first poll, which found none.
    peers::Pop3Options o;
    auto mail = [](const std::string& subject, const std::string& body) {
        return "From: Admin <admin@example.test>\nTo: box@example.test\nSubject: " + subject + "\n\n" + body;
    };
    o.mails = {mail("cmd: set parameters", "TAN = " + tan + "\nsys_name = mailed-box\n"),
               mail("cmd: get status", "\n"), mail("cmd: update dsv", "AAAA\n")};
    peers::ServerPtr pop = peers::startPop3(r.ns().peerNs(), o);
    ASSERT_NE(pop, nullptr);
    EXPECT_EQ("ok", r.ctl("pollnow"));
    ASSERT_TRUE(waitFor([&] { return peers::smtpMessages(*smtp).size() == 3; }, 20000)) << r.output();
    EXPECT_TRUE(waitFor([&] { return peers::pop3Count(*pop, o) == 0; }, 5000));
    EXPECT_TRUE(waitFor([&] { return readText(r.root() + "/etc/params.dat").find("mailed-box") != std::string::npos; },
                        5000))
        << readText(r.root() + "/etc/params.dat");
    const std::string newTan = r.ctl("tan").substr(3);
    EXPECT_NE(tan, newTan);
    const std::string status = readText(peers::smtpMessages(*smtp)[1]);
    EXPECT_NE(std::string::npos, status.find("Subject: Re: cmd: get status\r\n")) << status;
    EXPECT_NE(std::string::npos, status.find("TAN: " + newTan + "\r\n")) << status;
    const std::string refused = readText(peers::smtpMessages(*smtp)[2]);
    EXPECT_NE(std::string::npos, refused.find("Event: Error : Update failed on wrong TAN or restricted access!?"))
        << refused;
    EXPECT_EQ(0, r.stop()) << r.output();
}
