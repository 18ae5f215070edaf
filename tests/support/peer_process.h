// Peer processes of the namespace tests and the shared test certificates.
//
// A Peer is a child process (openssl, socat, rsyslogd, dovecot, ...) started
// by a test, inside a named network namespace or the caller's own, waited
// for by its port and stopped by its PID: SIGTERM, then SIGKILL once the
// stop bound has run out. Its standard output and error go to a log file
// that output() reads; the log is printed and kept when the start or the
// test failed, and removed otherwise. Not thread-safe: one owner.
#pragma once
#include <sys/types.h>
#include <string>
#include <vector>

namespace th {

class Peer {
public:
    Peer() = default;
    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Starts argv (inside the named namespace when ns is not empty). The
    // name labels the log when it is printed.
    bool start(const std::vector<std::string>& argv, const std::string& ns = "", const std::string& name = "");
    // Waits until the peer listens on the TCP (or UDP) port; on time-out,
    // or when the process ended, prints the log and returns false. An
    // address limits the wait to a listener on that IPv4 address.
    bool waitTcp(int port, int ms = 5000) const;
    bool waitUdp(int port, int ms = 5000, const std::string& ipv4 = "") const;
    // Whether this process itself holds a listening socket on the port (an
    // IPv4 address, when given, narrows it): a peer whose port another
    // process holds is told apart from one that came up.
    bool ownsListener(const char* proto, int port, const std::string& ipv4 = "") const;
    // Waits until output() contains text.
    bool waitOutput(const std::string& text, int ms = 5000) const;
    void send(const std::string& data);
    void closeInput();
    std::string output() const;
    // Prints the log to stderr, headed by the name and the log's path.
    void printLog() const;
    // Whether the process is still running.
    bool running();
    // Stops the process by its PID: SIGTERM, SIGKILL after boundMs. Its exit
    // status (or -signal).
    int stop(int boundMs = 3000);
    // Waits for the process to end by itself; its exit status, -100 on time-out.
    int wait(int ms);
    pid_t pid() const { return pid_; }
    const std::string& logPath() const { return log_; }

private:
    bool waitListen(const char* proto, const char* state, int port, int ms, const std::string& ipv4) const;
    void dropLog();

    pid_t pid_ = -1;
    int in_ = -1;
    std::string ns_;
    std::string name_;
    std::string log_;
    mutable bool failed_ = false;
};

// The test certificates, made once per build tree with the openssl CLI
// and copied into a test's own $APPLIANCE_ROOT/etc/certs.
class CertRoot {
public:
    // A fresh $APPLIANCE_ROOT with etc/certs holding the CA (by its
    // subject hash), the device pair and the imported pair.
    bool make(bool device = true, bool imported = true, bool ca = true);
    ~CertRoot();
    const std::string& root() const { return root_; }
    std::string certs() const { return root_ + "/etc/certs"; }
    // A file of the shared set: "ca.pem", "peer.pem", "peer.key",
    // "other.pem", "other.key", "rogue.pem", "rogue.key", "device.pem",
    // "services.pem", "services.key" (mail.test, log.test, dav.test and
    // 198.18.0.1), ..., and "ca.hash", the CA's subject hash.
    static std::string file(const std::string& name);
    // Copies the device pair of the shared set into `certs` (made if
    // missing) as the appliance's own pair: cert_srv.pem, cert_pkey.pem
    // (readable by its owner only, as the appliance keeps its key).
    static bool putDevicePair(const std::string& certs);
    // The CA's subject hash ("ca.hash" without its line end).
    static std::string caHash();

private:
    std::string root_;
};

}  // namespace th
