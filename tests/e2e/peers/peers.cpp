#include "peers.h"
#include "net_addr.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace peers {
namespace {

// Peers run as other users (www-data, dovenull, nobody) and read their
// configuration and certificates: their folders must be searchable.
constexpr unsigned kMailUid = 65534, kMailGid = 65534;
// Start-up bound of every peer: well above the slowest (Apache, dovecot).
constexpr int kStartMs = 10000;

std::string confDir()
{
    return std::string(APPLIANCE_SOURCE_DIR) + "/tests/e2e/peers/conf";
}

std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f)
            return false;
    }
    return chmod(path.c_str(), mode) == 0;
}

// The template with every @KEY@ replaced.
std::string fill(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values)
{
    std::string text = readFile(confDir() + "/" + name);
    for (const auto& kv : values) {
        const std::string key = "@" + kv.first + "@";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kv.second.size()))
            text.replace(at, key.size(), kv.second);
    }
    return text;
}

bool testFailed()
{
    return ::testing::UnitTest::GetInstance()->current_test_info() != nullptr && ::testing::Test::HasFailure();
}

std::string cert(const char* f)
{
    return th::CertRoot::file(f);
}

bool listens(th::Peer& p, const std::vector<int>& ports)
{
    for (int port : ports) {
        if (!p.waitTcp(port, kStartMs))
            return false;
        // Another server of the test may listen on the same port at another
        // address: this one's own listener may come a moment later.
        bool own = p.ownsListener("tcp", port);
        for (int waited = 0; !own && waited < kStartMs; waited += 50) {
            usleep(50000);
            own = p.ownsListener("tcp", port);
        }
        if (!own) {
            std::fprintf(stderr, "peer: port %d is held by another process\n", port);
            p.printLog();
            return false;
        }
    }
    return true;
}
}  // namespace

class Builder {
public:
    explicit Builder(const std::string& name) : s(new Server(name)) {}
    // Starts one process of the server; false (logs printed) on failure.
    th::Peer* run(const std::vector<std::string>& argv, const std::string& ns)
    {
        s->procs_.emplace_back(new th::Peer);
        th::Peer* p = s->procs_.back().get();
        if (s->dir_.empty() || !p->start(argv, ns, s->name_))
            return nullptr;
        return p;
    }
    ServerPtr done(bool ok)
    {
        if (!ok) {
            std::fprintf(stderr, "peer %s: did not start (directory %s)\n", s->name_.c_str(), s->dir_.c_str());
            s->stop(1000);
            return nullptr;
        }
        return std::move(s);
    }
    ServerPtr s;
};

Server::Server(std::string name) : name_(std::move(name))
{
    char tmpl[] = "/tmp/peer-XXXXXX";
    if (mkdtemp(tmpl)) {
        dir_ = tmpl;
        chmod(tmpl, 0755);
    }
}

Server::~Server()
{
    stop();
    if (dir_.empty())
        return;
    if (testFailed())
        std::fprintf(stderr, "peer %s: its files are kept in %s\n", name_.c_str(), dir_.c_str());
    else
        th::sh("rm -rf " + th::shQuote(dir_));
}

bool Server::stop(int boundMs)
{
    bool clean = true;
    // The main process last: helpers first, then the one owning the state.
    for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
        th::Peer& p = **it;
        if (p.pid() <= 0)
            continue;
        if (!p.running())
            continue;
        int rc = p.stop(boundMs);
        clean = clean && rc != -9;
    }
    return clean;
}

void Server::printLogs() const
{
    for (const auto& p : procs_)
        p->printLog();
}

ServerPtr startSmtp(const std::string& ns, const SmtpOptions& o)
{
    Builder b("smtp");
    std::vector<std::string> argv = {"/usr/bin/python3", confDir() + "/smtp.py", "--dir", b.s->dir(),
                                     "--cert", cert("services.pem"), "--key", cert("services.key"),
                                     "--user", o.account.user, "--password", o.account.password,
                                     "--address", o.address};
    if (o.requireTls)
        argv.push_back("--require-tls");
    if (o.defaultPrompts)
        argv.push_back("--default-prompts");
    if (o.requireAuth)
        argv.push_back("--require-auth");
    th::Peer* p = b.run(argv, ns);
    return b.done(p && listens(*p, {25, 465}) && p->waitOutput("smtp ready", kStartMs));
}

std::vector<std::string> smtpMessages(const Server& s)
{
    std::vector<std::pair<int, std::string>> found;
    const std::string dir = s.path("mail");
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0)
                found.emplace_back(std::atoi(n.c_str()), dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& f : found)
        paths.push_back(f.second);
    return paths;
}

std::string pop3Maildir(const Server& s, const Pop3Options& o)
{
    return s.path("home/" + o.account.user + "/Maildir");
}

int pop3Count(const Server& s, const Pop3Options& o)
{
    const std::string md = th::shQuote(pop3Maildir(s, o));
    return std::atoi(th::out("ls " + md + "/new " + md + "/cur 2>/dev/null | grep -c '^[0-9]'").c_str());
}

ServerPtr startPop3(const std::string& ns, const Pop3Options& o)
{
    Builder b("pop3");
    Server& s = *b.s;
    const std::string md = pop3Maildir(s, o);
    bool ok = th::sh("mkdir -p " + md + "/new " + md + "/cur " + md + "/tmp " + s.path("run") + " " +
                     s.path("state")) == 0;
    for (size_t i = 0; ok && i < o.mails.size(); ++i)
        ok = writeFile(md + "/new/" + std::to_string(1000000 + i) + ".M" + std::to_string(i) + ".fixture",
                       o.mails[i]);
    ok = ok && th::sh("chown -R " + std::to_string(kMailUid) + ":" + std::to_string(kMailGid) + " " +
                      s.path("home")) == 0;
    ok = ok && writeFile(s.path("passwd"), o.account.user + ":{PLAIN}" + o.account.password + "\n");
    ok = ok && writeFile(s.path("dovecot.conf"), fill("dovecot.conf", {{"DIR", s.dir()},
                                                                       {"ADDRESS", "*"},
                                                                       {"CERT", cert("services.pem")},
                                                                       {"KEY", cert("services.key")},
                                                                       {"UID", std::to_string(kMailUid)},
                                                                       {"GID", std::to_string(kMailGid)}}));
    th::Peer* p = ok ? b.run({"dovecot", "-F", "-c", s.path("dovecot.conf")}, ns) : nullptr;
    return b.done(p && listens(*p, {110, 995}));
}

ServerPtr startSyslog(const std::string& ns, bool tls, int port)
{
    Builder b(tls ? "syslog-tls" : "syslog");
    Server& s = *b.s;
    if (port == 0)
        port = tls ? 6514 : 514;
    const std::string input =
        tls ? "module(load=\"imtcp\" StreamDriver.Name=\"ossl\" StreamDriver.Mode=\"1\" StreamDriver.AuthMode=\"anon\")\n"
              "input(type=\"imtcp\" port=\"" + std::to_string(port) + "\")\n"
            : "module(load=\"imtcp\")\ninput(type=\"imtcp\" port=\"" + std::to_string(port) + "\")\n";
    bool ok = th::sh("mkdir -p " + s.path("work")) == 0 &&
              writeFile(s.path("rsyslog.conf"), fill("rsyslog.conf", {{"DIR", s.dir()},
                                                                      {"INPUT", input},
                                                                      {"CA", cert("ca.pem")},
                                                                      {"CERT", cert("services.pem")},
                                                                      {"KEY", cert("services.key")}}));
    th::Peer* p = ok ? b.run({"rsyslogd", "-n", "-f", s.path("rsyslog.conf"), "-i", s.path("rsyslogd.pid")}, ns)
                     : nullptr;
    return b.done(p && listens(*p, {port}));
}

std::vector<std::string> syslogRecords(const Server& s)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(s.path("messages")));
    std::string l;
    while (std::getline(in, l))
        lines.push_back(l);
    return lines;
}

ServerPtr startDav(const std::string& ns, Dav which, const DavOptions& o)
{
    const bool apache = which == Dav::apache;
    Builder b(apache ? "apache" : "lighttpd");
    Server& s = *b.s;
    bool ok = th::sh("mkdir -p " + s.path("www") + " " + s.path("upload") + " " + s.path("run") +
                     " && chown www-data:www-data " + s.path("www") + " " + s.path("upload") + " " +
                     s.path("run")) == 0;
    if (apache)
        ok = ok && th::sh("htpasswd -b -c " + s.path("users") + " " + th::shQuote(o.account.user) + " " +
                          th::shQuote(o.account.password) + " 2>/dev/null") == 0 &&
             chmod(s.path("users").c_str(), 0644) == 0;
    else
        ok = ok && writeFile(s.path("users"), o.account.user + ":" + o.account.password + "\n");
    const std::string deflate = o.deflate ? "LoadModule filter_module /usr/lib/apache2/modules/mod_filter.so\n"
                                            "LoadModule deflate_module /usr/lib/apache2/modules/mod_deflate.so\n"
                                            "AddOutputFilterByType DEFLATE text/plain\n"
                                          : "";
    const char* conf = apache ? "apache.conf" : "lighttpd.conf";
    // lighttpd writes an IPv6 address in brackets.
    const std::string davAddress = o.address.find(':') != std::string::npos ? "[" + o.address + "]" : o.address;
    ok = ok && writeFile(s.path(conf), fill(conf, {{"DIR", s.dir()},
                                                   {"ADDRESS", apache ? std::string(th::kPeer4) : davAddress},
                                                   {"DEFLATE", deflate},
                                                   {"CERT", cert("services.pem")},
                                                   {"KEY", cert("services.key")}}));
    th::Peer* p = nullptr;
    if (ok)
        p = apache ? b.run({"apache2", "-f", s.path(conf), "-DFOREGROUND"}, ns)
                   : b.run({"lighttpd", "-D", "-f", s.path(conf)}, ns);
    return b.done(p && listens(*p, {80, 443}));
}

ServerPtr startTrapReceiver(const std::string& ns, const TrapOptions& o)
{
    Builder b("traps@" + o.address);
    Server& s = *b.s;
    bool ok = th::sh("mkdir -p " + s.path("persist")) == 0 &&
              writeFile(s.path("snmptrapd.conf"), fill("snmptrapd.conf", {{"COMMUNITY", o.community},
                                                                          {"ENGINE", o.engineId},
                                                                          {"USER", o.user},
                                                                          {"AUTHPASS", o.authPass},
                                                                          {"PRIVPASS", o.privPass}}));
    th::Peer* p = ok ? b.run({"env", "SNMP_PERSISTENT_DIR=" + s.path("persist"), "MIBS=", "snmptrapd", "-f", "-C",
                              "-c", s.path("snmptrapd.conf"), "-Lf", s.path("traps.log"), "-On",
                              "udp:" + o.address + ":162"},
                             ns)
                     : nullptr;
    return b.done(p && p->waitUdp(162, kStartMs, o.address) && p->ownsListener("udp", 162, o.address));
}

std::string trapLog(const Server& s)
{
    return readFile(s.path("traps.log"));
}

long long sntpQuery(const std::string& ns, const std::string& address)
{
    const std::string out = th::out("ip netns exec " + ns + " /usr/bin/python3 " + confDir() + "/sntp_query.py " +
                                    address + " 1 2>&1; echo rc=$?");
    long long seconds = -1;
    const size_t at = out.find("seconds ");
    if (out.find("rc=0") != std::string::npos && at != std::string::npos)
        seconds = std::atoll(out.c_str() + at + 8);
    return seconds;
}

ServerPtr startChrony(const std::string& ns, const std::string& address)
{
    Builder b("chrony@" + address);
    Server& s = *b.s;
    bool ok = writeFile(s.path("chrony.conf"), fill("chrony.conf", {{"ADDRESS", address}, {"DIR", s.dir()}}));
    // -x: the machine's clock is never touched; -u root: the files stay
    // the test's; -d: foreground, log on standard error.
    th::Peer* p = ok ? b.run({"chronyd", "-x", "-d", "-u", "root", "-f", s.path("chrony.conf")}, ns) : nullptr;
    bool ready = p && p->waitUdp(123, kStartMs, address) && p->ownsListener("udp", 123, address);
    for (int i = 0; ready && i < 20; ++i) {
        if (sntpQuery(ns, address) > 0)
            return b.done(true);
        usleep(250000);
    }
    return b.done(false);
}

ServerPtr startTlsServer(const std::string& ns, const std::string& pair, int port)
{
    Builder b("tls-" + pair);
    th::Peer* p = b.run({"openssl", "s_server", "-quiet", "-accept", std::to_string(port), "-cert",
                         cert((pair + ".pem").c_str()), "-key", cert((pair + ".key").c_str())},
                        ns);
    return b.done(p && listens(*p, {port}));
}

ServerPtr startSilent(const std::string& ns, int port)
{
    Builder b("silent");
    th::Peer* p = b.run({"/usr/bin/python3", confDir() + "/silent.py", std::to_string(port)}, ns);
    return b.done(p && listens(*p, {port}));
}

bool addSecondPeerAddress(const std::string& ns)
{
    std::string dev = th::out("ip -n " + ns + " -o -4 addr show | awk '$4 ~ /^" + std::string(th::kPeer4) +
                              "\\// {print $2; exit}'");
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' '))
        dev.pop_back();
    if (dev.empty())
        return false;
    if (th::out("ip -n " + ns + " -o -4 addr show dev " + dev).find(std::string(th::kPeer4b) + "/") !=
        std::string::npos)
        return true;
    return th::sh("ip -n " + ns + " addr add " + th::kPeer4b + "/" + std::to_string(th::kPrefix4) + " dev " + dev) ==
           0;
}

ServerPtr startDhcp(const std::string& ns, const DhcpOptions& o)
{
    Builder b("dhcp");
    const std::string& d = b.s->dir();
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                     "-d",
                                     "-C",
                                     "/dev/null",
                                     "--port=0",
                                     "-i",
                                     o.dev,
                                     "--bind-interfaces",
                                     "--user=root",
                                     "--dhcp-range=198.18.0.100,198.18.0.150,255.255.255.0," +
                                         o.leaseTime,
                                     "--dhcp-option=3," + o.router,
                                     "--dhcp-option=6," + o.dns,
                                     "--dhcp-option=15,dnsmasq.test",
                                     "--dhcp-option=42,198.18.0.123",
                                     "--dhcp-option=69,198.18.0.25",
                                     "--dhcp-option=70,198.18.0.110",
                                     "--dhcp-leasefile=" + d + "/leases",
                                     "--pid-file=" + d + "/dnsmasq.pid",
                                     "--log-facility=" + d + "/dnsmasq.log",
                                     "--log-dhcp"};
    if (o.authoritative)
        argv.push_back("--dhcp-authoritative");
    if (!o.mask.empty())
        argv.push_back("--dhcp-option=1," + o.mask);
    if (o.noPing)
        argv.push_back("--no-ping");
    if (o.replyDelay > 0)
        argv.push_back("--dhcp-reply-delay=" + std::to_string(o.replyDelay));
    for (const std::string& h : o.hosts)
        argv.push_back("--dhcp-host=" + h);
    th::Peer* p = b.run(argv, ns);
    const bool ready = p && p->waitUdp(67, kStartMs) && p->ownsListener("udp", 67);
    if (p && !ready)
        p->printLog();
    return b.done(ready);
}

std::string dhcpLog(const Server& s)
{
    return readFile(s.path("dnsmasq.log"));
}

ServerPtr startDhcpScript(const std::string& ns, const std::string& dev, const std::vector<std::string>& args)
{
    Builder b("dhcp-script");
    std::vector<std::string> argv = {"/usr/bin/python3", confDir() + "/dhcp_script.py", "--dev", dev, "--log",
                                     b.s->path("requests.log")};
    argv.insert(argv.end(), args.begin(), args.end());
    th::Peer* p = b.run(argv, ns);
    return b.done(p && p->waitOutput("READY", kStartMs));
}

std::vector<std::string> dhcpScriptLog(const Server& s)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(s.path("requests.log")));
    std::string line;
    while (std::getline(in, line))
        if (line.find(" READY") == std::string::npos)
            lines.push_back(line);
    return lines;
}

ServerPtr startHostapd(const std::string& ns, const HostapdOptions& o)
{
    Builder b("hostapd@" + o.dev);
    Server& s = *b.s;
    bool ok = writeFile(s.path("hostapd.conf"), fill("hostapd.conf", {{"DEV", o.dev},
                                                                      {"DIR", s.dir()},
                                                                      {"CA", cert("ca.pem")},
                                                                      {"CERT", cert("services.pem")},
                                                                      {"KEY", cert("services.key")}})) &&
              writeFile(s.path("eap_users"), fill("hostapd.eap_users", {{"MD5USER", o.md5.user},
                                                                        {"MD5PASS", o.md5.password},
                                                                        {"PEAPUSER", o.peap.user},
                                                                        {"PEAPPASS", o.peap.password},
                                                                        {"PAPUSER", o.pap.user},
                                                                        {"PAPPASS", o.pap.password}}),
                        0600);
    // In the foreground (the test's child, stopped by its PID); the port is
    // served once the interface reports ENABLED.
    th::Peer* p = ok ? b.run({"/usr/sbin/hostapd", s.path("hostapd.conf")}, ns) : nullptr;
    const bool ready = p && p->waitOutput("ENABLED", kStartMs);
    if (p && !ready)
        p->printLog();
    return b.done(ready);
}

std::string hostapdStations(const Server& s, const HostapdOptions& o)
{
    return th::out("hostapd_cli -p " + th::shQuote(s.path("ctrl")) + " -i " + th::shQuote(o.dev) + " all_sta 2>&1");
}

std::string hostapdLog(Server& s)
{
    return s.procs().empty() ? std::string() : s.procs().front()->output();
}

ServerPtr startByName(const std::string& name, const std::string& ns)
{
    if (name == "smtp")
        return startSmtp(ns);
    if (name == "smtp-tls-required") {
        SmtpOptions o;
        o.requireTls = true;
        return startSmtp(ns, o);
    }
    if (name == "pop3")
        return startPop3(ns);
    if (name == "syslog" || name == "syslog-tls")
        return startSyslog(ns, name == "syslog-tls");
    if (name == "lighttpd")
        return startDav(ns, Dav::lighttpd);
    if (name == "apache")
        return startDav(ns, Dav::apache);
    if (name == "traps")
        return startTrapReceiver(ns);
    if (name == "traps-b") {
        TrapOptions o;
        o.address = th::kPeer4b;
        return addSecondPeerAddress(ns) ? startTrapReceiver(ns, o) : nullptr;
    }
    if (name == "chrony")
        return startChrony(ns);
    if (name == "tls-other")
        return startTlsServer(ns, "other", 443);
    if (name == "tls-rogue")
        return startTlsServer(ns, "rogue", 443);
    if (name == "silent")
        return startSilent(ns, 514);
    if (name == "dhcp")
        return startDhcp(ns);
    if (name == "hostapd")
        return startHostapd(ns);
    return nullptr;
}

}  // namespace peers
