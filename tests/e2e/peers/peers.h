// The real servers the appliance talks to, started by a test inside a peer
// network namespace it made (NetnsHarness::peerNs() or th::PeerNet::name()).
//
// Each start function fills the peer's configuration template
// (tests/e2e/peers/conf) with a fresh directory of its own, the peer
// addresses, the account and the shared test certificates ("services":
// mail.test, log.test, dav.test, 198.18.0.1, from the test CA), starts the
// server in the foreground as a th::Peer and waits for its ports. A server
// that does not come up prints its log and yields nullptr (the test then
// fails with that log). Destroying a Server stops its processes by PID
// (SIGTERM, then SIGKILL after the bound) and removes its directory,
// unless the test failed (then its path is printed).
//
// Standard ports: 25/465 SMTP, 110/995 POP3, 514/6514 syslog, 80/443
// WebDAV, 162 traps, 123 NTP. Not thread-safe; one test thread owns the servers.
#pragma once
#include "peer_process.h"

#include <memory>
#include <string>
#include <vector>

namespace peers {

// The account of every peer that asks for one.
struct Account {
    std::string user = "tester";
    std::string password = "Secret-42";
};

class Server {
public:
    explicit Server(std::string name);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& name() const { return name_; }
    // The server's own directory (configuration, state, received data).
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    // The server's processes (the first is the main one).
    std::vector<std::unique_ptr<th::Peer>>& procs() { return procs_; }
    // Stops every process; true when each ended on SIGTERM within the bound.
    bool stop(int boundMs = 3000);
    // Prints every process's log.
    void printLogs() const;

private:
    friend class Builder;
    std::string name_, dir_;
    std::vector<std::unique_ptr<th::Peer>> procs_;
};
using ServerPtr = std::unique_ptr<Server>;

// SMTP (aiosmtpd): 25 with STARTTLS offered (required with requireTls),
// 465 implicit TLS, AUTH LOGIN for the account, plain links included. The
// LOGIN prompts are "Username:" and "Password:", or aiosmtpd's own
// ("User Name\0", "Password\0") with defaultPrompts. With requireAuth a
// mail is taken only after a successful AUTH (530 to MAIL FROM before).
// Each message arrives as mail/N.env (MAIL FROM and RCPT TO lines) and
// mail/N.eml (DATA bytes).
struct SmtpOptions {
    Account account;
    bool requireTls = false;
    bool defaultPrompts = false;
    bool requireAuth = false;
    // The address it listens on (all of the namespace's by default).
    std::string address = "0.0.0.0";
};
ServerPtr startSmtp(const std::string& ns, const SmtpOptions& o = {});
// Paths of the received messages' DATA files, in arrival order.
std::vector<std::string> smtpMessages(const Server& s);

// POP3 (dovecot): 110 and 995 (TLS); USER/PASS, APOP, PLAIN, LOGIN, all
// allowed without TLS. The fixture mails are dropped into the account's
// Maildir/new in the given order.
struct Pop3Options {
    Account account;
    std::vector<std::string> mails;
};
ServerPtr startPop3(const std::string& ns, const Pop3Options& o = {});
// The account's Maildir (new and cur hold the messages).
std::string pop3Maildir(const Server& s, const Pop3Options& o = {});
// Number of messages left in the Maildir.
int pop3Count(const Server& s, const Pop3Options& o = {});

// Syslog (rsyslog): TCP on 514, or TLS on 6514 (anonymous clients). Each
// record is one line of "messages": PRI, version, host, application,
// process id, message id, structured data, message and the raw record,
// separated by tabs. Control characters are kept as received.
ServerPtr startSyslog(const std::string& ns, bool tls, int port = 0);
// The records received so far, one per line.
std::vector<std::string> syslogRecords(const Server& s);

// WebDAV: read-write on 80 and 443 (TLS), Basic authentication for the
// account, files under www/. One WebDAV server at a time (same ports).
enum class Dav { lighttpd, apache };
struct DavOptions {
    Account account;
    bool deflate = false;  // Apache only: text/plain compressed on request
    // lighttpd only: the address it listens on (an IPv6 one works too).
    std::string address = "198.18.0.1";
};
ServerPtr startDav(const std::string& ns, Dav which, const DavOptions& o = {});

// SNMP trap receiver on address:162 (one per target address): SNMPv1/v2c
// with the community, SNMPv3 with the user (SHA/AES) under the engine id
// ("0x..."). Received traps go to "traps.log" with numeric OIDs.
struct TrapOptions {
    std::string address = "198.18.0.1";
    std::string community = "public";
    std::string engineId = "0x8000000001020304";
    std::string user = "trapuser";
    std::string authPass = "auth-pass-1";
    std::string privPass = "priv-pass-1";
};
ServerPtr startTrapReceiver(const std::string& ns, const TrapOptions& o = {});
std::string trapLog(const Server& s);

// Time server (chronyd -x: it never sets the machine's clock): NTP on
// address:123 at stratum 8, serving the machine's time. Ready once it
// answers a version-1 question as a synchronised server (conf/sntp_query.py).
ServerPtr startChrony(const std::string& ns, const std::string& address = "198.18.0.1");
// One version-1 SNTP question from the namespace to address: the answer's
// Unix seconds, or -1 when no synchronised answer came.
long long sntpQuery(const std::string& ns, const std::string& address = "198.18.0.1");

// TLS refusal peers: openssl s_server on the port with a pair of the
// shared set ("other", "rogue", "services", ...), answering each client
// with a line; and a listener that accepts and never reads nor writes.
ServerPtr startTlsServer(const std::string& ns, const std::string& pair, int port);
ServerPtr startSilent(const std::string& ns, int port);

// DHCP (dnsmasq, DHCP only: --port=0) on the peer end dev: addresses
// 198.18.0.100-150/24 for leaseTime, router 198.18.0.1, name servers
// 198.18.0.53 and .54, domain "dnsmasq.test", NTP .123, SMTP .25, POP3 .110;
// "dnsmasq.log" (--log-dhcp), "leases" and "dnsmasq.pid" in its directory.
// authoritative: NAK for addresses it does not know. router, dns and mask
// replace options 3, 6 and 1 as dnsmasq's --dhcp-option takes them (mask ""
// leaves option 1 to dnsmasq: the range's). hosts: --dhcp-host entries
// ("02:00:00:00:00:02,198.18.0.60": a fixed address for that MAC).
struct DhcpOptions {
    std::string dev = "peer0";
    std::string leaseTime = "2m";
    bool authoritative = false;
    std::string router = "198.18.0.1";
    std::string dns = "198.18.0.53,198.18.0.54";
    std::string mask;
    std::vector<std::string> hosts;
    // false: dnsmasq's default, an echo request to an address before it
    // is offered.
    bool noPing = true;
    // Seconds dnsmasq holds back each OFFER (--dhcp-reply-delay), 0 none.
    int replyDelay = 0;
};
ServerPtr startDhcp(const std::string& ns, const DhcpOptions& o = {});
// dnsmasq's log so far.
std::string dhcpLog(const Server& s);

// The scripted DHCP server (conf/dhcp_script.py) on dev with its options
// ("--lease", "4", "--ack-first", "2", ...): the replies dnsmasq does not give
// on demand. One line per request in "requests.log" (see the script).
ServerPtr startDhcpScript(const std::string& ns, const std::string& dev, const std::vector<std::string>& args);
std::vector<std::string> dhcpScriptLog(const Server& s);

// Wired 802.1X authenticator (hostapd, driver=wired, its own EAP server,
// no RADIUS) on the peer end dev, with the "services" pair as its server
// certificate and the test CA. Accounts: MD5, PEAP/MSCHAPv2 (inner) and
// TTLS/PAP (inner); any name may use EAP-TLS with a client pair of the
// test CA. Its control socket folder is "ctrl" in its directory. It
// ignores EAPOL-Start for 5 s after a failure: a test that needs a clean
// start after a refused login starts a fresh one.
struct HostapdOptions {
    std::string dev = "peer0";
    Account md5{"md5user", "md5pass"};
    Account peap{"peapuser", "peappass"};
    Account pap{"papuser", "pappass"};
};
ServerPtr startHostapd(const std::string& ns, const HostapdOptions& o = {});
// "hostapd_cli all_sta": the authorised ports with their flags, the
// session's user name and the last EAP type.
std::string hostapdStations(const Server& s, const HostapdOptions& o = {});
// hostapd's output so far (EAP successes and failures per MAC).
std::string hostapdLog(Server& s);

// Starts a peer by its name, with default options: "smtp", "smtp-tls-required",
// "pop3", "syslog", "syslog-tls", "lighttpd", "apache", "traps", "traps-b"
// (on 198.18.0.3), "chrony", "tls-other", "tls-rogue", "silent", "dhcp" (on
// "peer0"), "hostapd" (on "peer0"). nullptr when unknown.
ServerPtr startByName(const std::string& name, const std::string& ns);

// Adds the second peer address (198.18.0.3/24) to the peer end of the pair.
bool addSecondPeerAddress(const std::string& ns);

}  // namespace peers
