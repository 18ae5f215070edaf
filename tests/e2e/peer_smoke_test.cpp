// The test peers, each proven with a standard client before any appliance
// code talks to it: the peers in the harness's peer namespace, the clients
// in its appliance namespace with the test host names bound over /etc.
#include "netns_harness.h"
#include "peers/peers.h"

#include "etc_files.h"
#include "net_addr.h"
#include "peer_process.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// CLOCK_REALTIME minus CLOCK_MONOTONIC: moves only when the machine's
// clock is stepped.
timespec realMinusMonotonic()
{
    timespec r, m;
    clock_gettime(CLOCK_REALTIME, &r);
    clock_gettime(CLOCK_MONOTONIC, &m);
    timespec d{r.tv_sec - m.tv_sec, r.tv_nsec - m.tv_nsec};
    return d;
}

std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool eventually(const std::function<bool()>& pred, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class PeerSmoke : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h_.up());
        ASSERT_TRUE(hosts_.make());
        char tmpl[] = "/tmp/peersmoke-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        chmod(tmpl, 0755);
    }
    void TearDown() override
    {
        // Every server of the test is gone by now: nothing may be left in
        // the peer namespace.
        EXPECT_TRUE(eventually([&] { return pids().empty(); })) << "left in the peer namespace: " << pids();
        th::sh("rm -rf " + tmp_);
    }
    std::string pids() const { return th::out("ip netns pids " + h_.peerNs()); }

    // Runs a shell command in the appliance namespace with the host names;
    // its exit status, its output (standard error included) in *output.
    int app(const std::string& cmd, std::string* output = nullptr)
    {
        const std::string file = tmp_ + "/out";
        int rc = th::sh("ip netns exec " + h_.applianceNs() + " sh -c " + th::shQuote(hosts_.wrap(cmd)) + " >" +
                        file + " 2>&1");
        if (output)
            *output = readFile(file);
        return rc;
    }
    // Runs a Python script in the appliance namespace, as app().
    int python(const std::string& script, std::string* output = nullptr)
    {
        const std::string file = tmp_ + "/client.py";
        std::ofstream(file) << "import base64, poplib, smtplib, socket, ssl, sys\n"
                            << "ctx = ssl.create_default_context(cafile='" << th::CertRoot::file("ca.pem") << "')\n"
                            << script;
        return app("/usr/bin/python3 " + file, output);
    }
    // openssl s_client against a TLS port expecting the name; true when the
    // handshake and the verification passed.
    bool verifies(const std::string& host, int port, const std::string& name, const std::string& extra = "")
    {
        std::string o;
        int rc = app("openssl s_client -connect " + host + ":" + std::to_string(port) + " -verify_hostname " + name +
                         " -CAfile " + th::CertRoot::file("ca.pem") + " -verify_return_error " + extra +
                         " </dev/null",
                     &o);
        return rc == 0 && o.find("Verify return code: 0 (ok)") != std::string::npos;
    }

    NetnsHarness h_;
    th::HostsFixture hosts_;
    std::string tmp_;
};

// ---- SMTP ----

struct SmtpCase {
    const char* name;
    bool defaultPrompts;
    const char* client;  // Python, sends one message from a@x.test
    const char* rcpts;   // the expected RCPT TO lines
};

const char* const kData = "Subject: smoke\\r\\n\\r\\nline one\\r\\n.dotted\\r\\n";

TEST_F(PeerSmoke, SmtpDeliversEnvelopeAndExactData)
{
    const SmtpCase cases[] = {
        {"plain", false,
         "s = smtplib.SMTP('mail.test', 25)\n"
         "s.sendmail('a@x.test', ['b@y.test', 'c@y.test'], DATA)\n",
         "RCPT TO:<b@y.test>\nRCPT TO:<c@y.test>\n"},
        {"starttls", false,
         "s = smtplib.SMTP('mail.test', 25)\n"
         "s.starttls(context=ctx)\n"
         "s.sendmail('a@x.test', ['b@y.test'], DATA)\n",
         "RCPT TO:<b@y.test>\n"},
        {"implicit TLS", false,
         "s = smtplib.SMTP_SSL('mail.test', 465, context=ctx)\n"
         "s.sendmail('a@x.test', ['b@y.test'], DATA)\n",
         "RCPT TO:<b@y.test>\n"},
        // AUTH LOGIN by hand: the prompts are what is checked.
        {"AUTH LOGIN", false,
         "s = smtplib.SMTP('mail.test', 25)\n"
         "s.ehlo()\n"
         "c, m = s.docmd('AUTH', 'LOGIN'); assert (c, base64.b64decode(m)) == (334, b'Username:'), (c, m)\n"
         "c, m = s.docmd(base64.b64encode(b'tester').decode()); assert (c, base64.b64decode(m)) == (334, "
         "b'Password:'), (c, m)\n"
         "c, m = s.docmd(base64.b64encode(b'Secret-42').decode()); assert c == 235, (c, m)\n"
         "s.sendmail('a@x.test', ['b@y.test'], DATA)\n",
         "RCPT TO:<b@y.test>\n"},
        {"AUTH LOGIN, the server's own prompts", true,
         "s = smtplib.SMTP('mail.test', 25)\n"
         "s.ehlo()\n"
         "c, m = s.docmd('AUTH', 'LOGIN'); assert (c, base64.b64decode(m)) == (334, b'User Name\\0'), (c, m)\n"
         "c, m = s.docmd(base64.b64encode(b'tester').decode()); assert base64.b64decode(m) == b'Password\\0'\n"
         "c, m = s.docmd(base64.b64encode(b'Secret-42').decode()); assert c == 235, (c, m)\n"
         "s.sendmail('a@x.test', ['b@y.test'], DATA)\n",
         "RCPT TO:<b@y.test>\n"},
    };
    // One server per prompt variant; each case adds one message to it.
    peers::ServerPtr s;
    bool prompts = false;
    size_t count = 0;
    for (const SmtpCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!s || prompts != c.defaultPrompts) {
            s.reset();
            peers::SmtpOptions o;
            o.defaultPrompts = prompts = c.defaultPrompts;
            s = peers::startSmtp(h_.peerNs(), o);
            ASSERT_TRUE(s);
            count = 0;
        }
        std::string o2;
        ASSERT_EQ(python(std::string("DATA = b'") + kData + "'\n" + c.client + "s.quit()\n", &o2), 0) << o2;
        ++count;
        ASSERT_TRUE(eventually([&] { return peers::smtpMessages(*s).size() == count; }));
        const std::string eml = peers::smtpMessages(*s)[count - 1];
        EXPECT_EQ(readFile(eml), "Subject: smoke\r\n\r\nline one\r\n.dotted\r\n");
        EXPECT_EQ(readFile(eml.substr(0, eml.size() - 4) + ".env"), std::string("MAIL FROM:<a@x.test>\n") + c.rcpts);
    }
}

TEST_F(PeerSmoke, SmtpTlsPortsVerifyAndRequiredStarttlsRefusesPlainMail)
{
    peers::SmtpOptions o;
    o.requireTls = true;
    peers::ServerPtr s = peers::startSmtp(h_.peerNs(), o);
    ASSERT_TRUE(s);
    EXPECT_TRUE(verifies("mail.test", 465, "mail.test"));
    EXPECT_TRUE(verifies("mail.test", 25, "mail.test", "-starttls smtp"));
    std::string out;
    EXPECT_EQ(python("s = smtplib.SMTP('mail.test', 25)\n"
                     "s.ehlo()\n"
                     "c, m = s.docmd('MAIL FROM:<a@x.test>'); assert c == 530, (c, m)\n",
                     &out),
              0)
        << out;
    EXPECT_TRUE(peers::smtpMessages(*s).empty());
}

// ---- POP3 ----

TEST_F(PeerSmoke, Pop3ListsRetrievesAndDeletes)
{
    peers::Pop3Options o;
    for (int i = 1; i <= 3; ++i)
        o.mails.push_back("From: a@x.test\r\nSubject: fixture " + std::to_string(i) + "\r\n\r\nbody\r\n");
    peers::ServerPtr s = peers::startPop3(h_.peerNs(), o);
    ASSERT_TRUE(s);
    ASSERT_EQ(peers::pop3Count(*s, o), 3);
    struct Case {
        const char* name;
        const char* open;
    } const cases[] = {
        {"USER/PASS", "p = poplib.POP3('mail.test', 110)\np.user('tester')\np.pass_('Secret-42')\n"},
        {"APOP", "p = poplib.POP3('mail.test', 110)\nassert b'<' in p.getwelcome()\np.apop('tester', 'Secret-42')\n"},
        {"POP3S", "p = poplib.POP3_SSL('mail.test', 995, context=ctx)\np.user('tester')\np.pass_('Secret-42')\n"},
    };
    int left = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_EQ(python(std::string(c.open) +
                             "n, size = p.stat(); assert n == " + std::to_string(left) + ", n\n"
                             "resp, lines, octets = p.retr(1)\n"
                             "assert b'Subject: fixture' in b'\\n'.join(lines), lines\n"
                             "p.dele(1)\n"
                             "p.quit()\n",
                         &out),
                  0)
            << out;
        --left;
        EXPECT_EQ(peers::pop3Count(*s, o), left);
    }
    std::string out;
    EXPECT_NE(python("p = poplib.POP3('mail.test', 110)\np.user('tester')\np.pass_('wrong')\n", &out), 0);
    EXPECT_TRUE(verifies("mail.test", 995, "mail.test"));
}

// ---- Syslog ----

TEST_F(PeerSmoke, SyslogRecordsFieldsAndRawBytes)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        peers::ServerPtr s = peers::startSyslog(h_.peerNs(), tls);
        ASSERT_TRUE(s);
        const std::string open =
            tls ? "c = ctx.wrap_socket(socket.create_connection(('log.test', 6514)), server_hostname='log.test')\n"
                : "c = socket.create_connection(('log.test', 514))\n";
        std::string out;
        ASSERT_EQ(python(open +
                             "c.sendall(b'<13>1 2026-12-14T10:00:00.000000+00:00 198.18.0.2 app 7 ID2 - 00 "
                             "1: hello\\r\\n')\n"
                             "c.close()\n",
                         &out),
                  0)
            << out;
        ASSERT_TRUE(eventually([&] { return peers::syslogRecords(*s).size() == 1; }));
        EXPECT_EQ(peers::syslogRecords(*s)[0],
                  "13\t1\t198.18.0.2\tapp\t7\tID2\t-\t00 1: hello\r\t"
                  "<13>1 2026-12-14T10:00:00.000000+00:00 198.18.0.2 app 7 ID2 - 00 1: hello\r");
        if (tls) {
            EXPECT_TRUE(verifies("log.test", 6514, "log.test"));
        }
    }
}

// ---- WebDAV ----

TEST_F(PeerSmoke, WebDavFoldersFilesAndRefusals)
{
    const std::string ca = th::CertRoot::file("ca.pem");
    std::ofstream(tmp_ + "/put.txt") << "uploaded text\n";
    for (peers::Dav which : {peers::Dav::lighttpd, peers::Dav::apache}) {
        SCOPED_TRACE(which == peers::Dav::apache ? "apache" : "lighttpd");
        peers::ServerPtr s = peers::startDav(h_.peerNs(), which);
        ASSERT_TRUE(s);
        for (const char* base : {"http://dav.test", "https://dav.test"}) {
            SCOPED_TRACE(base);
            const std::string b = base;
            const std::string dir = (b[4] == 's' ? "/s" : "/p");
            const std::string curl = "curl -sS -o /dev/null -w '%{http_code}' --cacert " + ca + " -u tester:Secret-42 ";
            struct Step {
                std::string args;
                const char* code;
            } const steps[] = {
                {"-X MKCOL " + b + dir + "/", "201"},
                {"-X MKCOL " + b + dir + "/a/", "201"},
                {"-T " + tmp_ + "/put.txt " + b + dir + "/a/f.txt", "201"},
                {"-X PROPFIND -H 'Depth: 0' " + b + dir + "/a/f.txt", "207"},
                {b + dir + "/a/f.txt", "200"},
            };
            for (const Step& st : steps) {
                std::string code;
                app(curl + st.args, &code);
                EXPECT_EQ(code, st.code) << st.args;
            }
            std::string code;
            app("curl -sS -o /dev/null -w '%{http_code}' --cacert " + ca + " -u tester:wrong " + b + dir +
                    "/a/f.txt",
                &code);
            EXPECT_EQ(code, "401");
            EXPECT_EQ(readFile(s->path("www" + dir + "/a/f.txt")), "uploaded text\n");
        }
        EXPECT_TRUE(verifies("dav.test", 443, "dav.test"));
    }
}

TEST_F(PeerSmoke, ApacheDeflatesTextOnRequest)
{
    peers::DavOptions o;
    o.deflate = true;
    peers::ServerPtr s = peers::startDav(h_.peerNs(), peers::Dav::apache, o);
    ASSERT_TRUE(s);
    std::ofstream(s->path("www/t.txt")) << std::string(2000, 'x');
    std::string headers;
    app("curl -sS -D - -o /dev/null -H 'Accept-Encoding: gzip' -u tester:Secret-42 http://dav.test/t.txt", &headers);
    EXPECT_NE(headers.find("Content-Encoding: gzip"), std::string::npos) << headers;
}

// ---- Traps ----

TEST_F(PeerSmoke, TrapReceiversLogV1AndV3PerAddress)
{
    ASSERT_TRUE(peers::addSecondPeerAddress(h_.peerNs()));
    for (const char* addr : {th::kPeer4, th::kPeer4b}) {
        SCOPED_TRACE(addr);
        peers::TrapOptions o;
        o.address = addr;
        peers::ServerPtr s = peers::startTrapReceiver(h_.peerNs(), o);
        ASSERT_TRUE(s);
        const std::string a = addr;
        std::string out;
        EXPECT_EQ(app("snmptrap -v1 -c public " + a + " 1.3.6.1.4.1.99999 " + th::kAppliance4 +
                          " 6 1 '' 1.3.6.1.4.1.99999.1 s v1text",
                      &out),
                  0)
            << out;
        EXPECT_EQ(app("snmptrap -v3 -e " + o.engineId + " -u trapuser -l authPriv -a SHA -A auth-pass-1 -x AES "
                          "-X priv-pass-1 " +
                          a + " '' 1.3.6.1.4.1.99999.0.2 1.3.6.1.4.1.99999.1 s v3text",
                      &out),
                  0)
            << out;
        EXPECT_TRUE(eventually([&] {
            std::string log = peers::trapLog(*s);
            return log.find("v1text") != std::string::npos && log.find("v3text") != std::string::npos;
        })) << peers::trapLog(*s);
        EXPECT_NE(peers::trapLog(*s).find(".1.3.6.1.4.1.99999.1"), std::string::npos);
    }
}

// ---- Time ----

TEST_F(PeerSmoke, ChronyAnswersVersionOneQuestionsWithTheMachinesTime)
{
    const timespec before = realMinusMonotonic();
    peers::ServerPtr s = peers::startChrony(h_.peerNs());
    ASSERT_TRUE(s);
    const long long seconds = peers::sntpQuery(h_.applianceNs());
    EXPECT_LE(std::llabs(seconds - (long long)time(nullptr)), 2);
    EXPECT_TRUE(s->stop());
    // chronyd -x left the machine's clock alone.
    const timespec after = realMinusMonotonic();
    EXPECT_LT(std::llabs((after.tv_sec - before.tv_sec) * 1000LL + (after.tv_nsec - before.tv_nsec) / 1000000), 50);
}

// ---- TLS refusal peers and names ----

TEST_F(PeerSmoke, TlsNegativesFailVerification)
{
    {
        peers::ServerPtr other = peers::startTlsServer(h_.peerNs(), "other", 443);
        ASSERT_TRUE(other);
        EXPECT_FALSE(verifies("mail.test", 443, "mail.test"));
        EXPECT_TRUE(verifies("mail.test", 443, "other.test"));
    }
    {
        peers::ServerPtr rogue = peers::startTlsServer(h_.peerNs(), "rogue", 443);
        ASSERT_TRUE(rogue);
        EXPECT_FALSE(verifies("peer.test", 443, "peer.test"));
    }
    peers::ServerPtr silent = peers::startSilent(h_.peerNs(), 514);
    ASSERT_TRUE(silent);
    std::string out;
    EXPECT_EQ(python("c = socket.create_connection(('log.test', 514), timeout=2)\n"
                     "c.settimeout(0.3)\n"
                     "try:\n    c.recv(1); sys.exit(1)\nexcept socket.timeout:\n    pass\n",
                     &out),
              0)
        << out;
}

TEST_F(PeerSmoke, HostapdAuthorisesAWiredSupplicant)
{
    peers::HostapdOptions o;
    o.dev = h_.peerIfName();
    peers::ServerPtr ap = peers::startHostapd(h_.peerNs(), o);
    ASSERT_NE(ap, nullptr);
    // The standard client: Debian's wpa_supplicant in wired mode on the
    // appliance end, one MD5 network from its own configuration file.
    const std::string conf = tmp_ + "/wpa.conf";
    std::ofstream(conf) << "ctrl_interface=" << tmp_ << "/wpa\nap_scan=0\n"
                        << "network={\n key_mgmt=IEEE8021X\n eap=MD5\n identity=\"md5user\"\n"
                        << " password=\"md5pass\"\n eapol_flags=0\n}\n";
    th::Peer client;
    ASSERT_TRUE(client.start({"/sbin/wpa_supplicant", "-D", "wired", "-i", "eth0", "-c", conf},
                             h_.applianceNs(), "wpa_supplicant"));
    EXPECT_TRUE(eventually([&] { return peers::hostapdStations(*ap, o).find("flags=[AUTHORIZED]") != std::string::npos; },
                           10000))
        << peers::hostapdLog(*ap) << client.output();
    const std::string sta = peers::hostapdStations(*ap, o);
    EXPECT_NE(sta.find("dot1xAuthSessionUserName=md5user"), std::string::npos) << sta;
    EXPECT_NE(sta.find("last_eap_type_sta=4 (MD5)"), std::string::npos) << sta;
    EXPECT_NE(peers::hostapdLog(*ap).find("CTRL-EVENT-EAP-SUCCESS"), std::string::npos);
    client.stop();
    EXPECT_TRUE(ap->stop());
}

TEST_F(PeerSmoke, HostNamesResolveOnlyInsideTheRun)
{
    const std::string before = readFile("/etc/hosts");
    std::string out;
    for (const char* name : {"mail.test", "log.test", "dav.test", "peer.test"}) {
        ASSERT_EQ(app(std::string("getent hosts ") + name, &out), 0) << name;
        EXPECT_EQ(out.substr(0, out.find(' ')), th::kPeer4) << name;
    }
    // A whole-process run gets the same names through the binds.
    const std::string outFile = tmp_ + "/getent.out";
    pid_t pid = h_.start({"getent", "hosts", "dav.test"}, {}, outFile, hosts_.binds());
    ASSERT_GT(pid, 0);
    int status = waitForExit(pid, 5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(outFile);
    EXPECT_EQ(readFile(outFile).substr(0, readFile(outFile).find(' ')), th::kPeer4);
    EXPECT_EQ(readFile("/etc/hosts"), before);
    EXPECT_NE(th::sh("getent hosts mail.test >/dev/null"), 0) << "the machine must not know the test names";
}

// ---- Clean-up ----

TEST_F(PeerSmoke, FailedStartsAndStubbornPeersLeaveNothing)
{
    // The port is taken: the second server does not come up.
    peers::ServerPtr first = peers::startSyslog(h_.peerNs(), false);
    ASSERT_TRUE(first);
    peers::ServerPtr second = peers::startSilent(h_.peerNs(), 514);
    EXPECT_FALSE(second);

    // A process that ignores SIGTERM is killed once the bound ran out.
    th::Peer stubborn;
    ASSERT_TRUE(stubborn.start({"/usr/bin/python3", "-c",
                                "import signal, time\n"
                                "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                "print('ignoring', flush=True)\n"
                                "time.sleep(60)\n"},
                               h_.peerNs(), "stubborn"));
    ASSERT_TRUE(stubborn.waitOutput("ignoring"));
    const pid_t pid = stubborn.pid();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stubborn.stop(300), -SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
