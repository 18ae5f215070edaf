/*
 * Starts test peer processes with their output captured in a temporary log and a pipe on their
 * standard input. It waits for them by reading the kernel's socket tables and stops them with
 * SIGTERM, then SIGKILL. Each method that sees the process end reaps it and sets pid_ to -1, so no
 * later call signals or waits on a PID the kernel may have reused. Whether the log is printed,
 * kept or removed depends on failed_ (a failed start or wait) and on the running gtest test.
 * CertRoot makes the shared certificate set once per build tree, under a file lock, with a shell
 * script of openssl commands. It copies pieces of that set into a fresh temporary appliance root,
 * which its destructor removes.
 */
#include "peer_process.h"
#include "paths.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace th {
namespace {
using Clock = std::chrono::steady_clock;

// Polls pred every 10 ms; pred always runs at least once, even with ms 0, and the loop gives up
// only when a check made after the deadline fails.
template <class P> bool until(P pred, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (pred())
            return true;
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// An unreadable or missing file gives an empty string, since nothing is copied into the stream.
std::string readAll(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// True when a /proc/net table lists the port in the given state (and, when
// given, on that local address: the table's hex form of it).
bool tableHas(const std::string& table, int port, const char* state, const std::string& addrHex)
{
    std::istringstream in(table);
    std::string line;
    char want[8];
    // Ports appear as four upper-case hex digits after a colon: port 25 gives ":0019", matched
    // against the last five characters of a local field such as "0100007F:0019".
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string sl, local, remote, st;
        // Takes the first four fields (slot, local, remote, state); the heading line parses too,
        // but its state field never equals a hex state.
        if (!(l >> sl >> local >> remote >> st))
            continue;
        // With an address, the local field must also begin with its hex form and a colon; IPv6
        // lines carry 32 hex digits there, so they never match an IPv4 address.
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && st == state &&
            (addrHex.empty() || local.compare(0, addrHex.size() + 1, addrHex + ":") == 0))
            return true;
    }
    return false;
}

std::string netTables(const std::string& ns, const char* proto)
{
    // Both the IPv4 and the IPv6 table, so a listener of either family counts.
    const std::string files = std::string("/proc/net/") + proto + " /proc/net/" + proto + "6";
    // The caller's namespace is read directly from procfs, without starting a process.
    if (ns.empty())
        return readAll(std::string("/proc/self/net/") + proto) + readAll(std::string("/proc/self/net/") + proto + "6");
    // In a named namespace the tables are read by cat run through ip netns exec; errors are
    // dropped, so a missing table still leaves the other one's text.
    return out("ip netns exec " + ns + " cat " + files + " 2>/dev/null");
}

bool testFailed()
{
    // Outside a running test there is no current test info, so nothing counts as failed and a Peer
    // destroyed then removes its log.
    return ::testing::UnitTest::GetInstance()->current_test_info() != nullptr && ::testing::Test::HasFailure();
}
}  // namespace

bool Peer::start(const std::vector<std::string>& argv, const std::string& ns, const std::string& name)
{
    // Ends any earlier process and drops its log first, so the same Peer can be started again.
    stop();
    ns_ = ns;
    // An unnamed peer is labelled by its program, e.g. "socat".
    name_ = name.empty() && !argv.empty() ? argv[0] : name;
    failed_ = false;
    // mkstemp replaces the X's with a unique suffix and creates the file; the child writes both
    // output streams to it.
    char tmpl[] = "/tmp/peerlog-XXXXXX";
    int logFd = mkstemp(tmpl);
    if (logFd < 0)
        return false;
    log_ = tmpl;
    int p[2];
    // The pipe is close-on-exec; the dup2 onto fd 0 in the child makes a copy without that flag,
    // so only the child's standard input survives exec and the write end stays with the parent.
    if (pipe2(p, O_CLOEXEC) != 0) {
        close(logFd);
        return false;
    }
    std::vector<std::string> full;
    // A named namespace is entered by running the program under ip netns exec.
    if (!ns.empty())
        full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : full)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(p[0], 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        // A peer must see SIGTERM whatever its starter blocks or ignores.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(args[0], args.data());
        // 127 when exec fails, the status a shell gives for a command it cannot run; _exit skips
        // the copied process's atexit handlers and stdio flushing.
        _exit(127);
    }
    close(p[0]);
    close(logFd);
    // The parent keeps only the pipe's write end, for send() and closeInput().
    in_ = p[1];
    // A failed fork is handled after the descriptors are settled, so the kept write end is still
    // closed later by closeInput().
    if (pid_ < 0) {
        failed_ = true;
        printLog();
        return false;
    }
    return true;
}

bool Peer::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // WNOHANG reaps an ended child without blocking; once it is reaped, pid_ becomes -1 so that
    // PID is never signalled or waited on again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool Peer::waitListen(const char* proto, const char* state, int port, int ms, const std::string& ipv4) const
{
    std::string hex;
    if (!ipv4.empty()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(inet_addr(ipv4.c_str())));
        hex = buf;
    }
    // running() reaps the child and updates pid_, so it needs a non-const object.
    Peer* self = const_cast<Peer*>(this);
    // The wait also ends early when the process has ended, instead of running out the whole time.
    bool ok = until(
        [&] { return tableHas(netTables(ns_, proto), port, state, hex) || !self->running(); }, ms);
    // Checked again because until may have ended on the process ending; pid_ is then -1, since
    // running() reaped it.
    ok = ok && pid_ > 0 && tableHas(netTables(ns_, proto), port, state, hex);
    if (!ok) {
        std::fprintf(stderr, "peer %s: not listening on %s port %d after %d ms%s\n", name_.c_str(), proto, port, ms,
                     pid_ > 0 ? "" : " (the process ended)");
        // Marks the log as already printed, so dropLog neither prints it twice nor removes it.
        failed_ = true;
        printLog();
    }
    return ok;
}

bool Peer::ownsListener(const char* proto, int port, const std::string& ipv4) const
{
    if (pid_ <= 0)
        return false;
    // For ss, -H omits the heading, -l lists listeners, -u or -t picks the protocol, -n keeps
    // numbers and -p adds the owning processes as "pid=N,".
    const std::string flags = std::string(proto) == "udp" ? "-Hlunp" : "-Hltnp";
    const std::string filter = ipv4.empty() ? "sport = :" + std::to_string(port)
                                            : "src " + ipv4 + ":" + std::to_string(port);
    const std::string cmd = (ns_.empty() ? "" : "ip netns exec " + ns_ + " ") + "ss " + flags + " '" + filter + "'";
    // The trailing comma keeps pid 12 from matching pid=123.
    return out(cmd).find("pid=" + std::to_string(pid_) + ",") != std::string::npos;
}

bool Peer::waitTcp(int port, int ms) const
{
    // 0A is the kernel's TCP listening state in /proc/net/tcp.
    return waitListen("tcp", "0A", port, ms, "");
}

bool Peer::waitUdp(int port, int ms, const std::string& ipv4) const
{
    // A bound, unconnected UDP socket shows state 07 (close).
    return waitListen("udp", "07", port, ms, ipv4);
}

bool Peer::waitOutput(const std::string& text, int ms) const
{
    // Rereads the whole log file on every 10 ms poll.
    return until([&] { return output().find(text) != std::string::npos; }, ms);
}

void Peer::send(const std::string& data)
{
    // An error is printed to stderr, not returned to the caller.
    if (in_ >= 0 && ::write(in_, data.data(), data.size()) < 0)
        std::perror("peer input");
}

void Peer::closeInput()
{
    if (in_ >= 0)
        close(in_);
    // Set to -1 so that later calls never close a descriptor number reused elsewhere.
    in_ = -1;
}

std::string Peer::output() const
{
    // Empty before a start and after the log was dropped.
    return log_.empty() ? std::string() : readAll(log_);
}

void Peer::printLog() const
{
    if (log_.empty())
        return;
    std::fprintf(stderr, "----- log of peer %s (%s) -----\n%s----- end of log of peer %s -----\n", name_.c_str(),
                 log_.c_str(), output().c_str(), name_.c_str());
}

int Peer::stop(int boundMs)
{
    int status = 0;
    int result = 0;
    if (pid_ > 0) {
        // SIGTERM first, then up to boundMs of polling for the child to end.
        kill(pid_, SIGTERM);
        bool ended = until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, boundMs);
        if (!ended) {
            std::fprintf(stderr, "peer %s: still running %d ms after SIGTERM, killed\n", name_.c_str(), boundMs);
            // SIGKILL cannot be caught, so the blocking waitpid that follows returns.
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // The exit status, or the negated signal: a peer ended by SIGTERM gives -15, one killed
        // after the bound gives -9.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        pid_ = -1;
    }
    // Input and log are cleaned up even when no process ran, so a failed start is cleaned too.
    closeInput();
    dropLog();
    return result;
}

void Peer::dropLog()
{
    if (log_.empty())
        return;
    // A failed test prints a log not yet printed; a failed test or a failed start keeps the file;
    // only when both passed is it removed. log_ is cleared in every case.
    if (testFailed() && !failed_)
        printLog();
    if (!testFailed() && !failed_)
        unlink(log_.c_str());
    log_.clear();
}

int Peer::wait(int ms)
{
    int status = 0;
    // Without a running process the wait can only end by time-out.
    bool done = until([&] { return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
    if (!done)
        return -100;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

namespace {
std::string certSetDir()
{
    // The set lives under APPLIANCE_BINARY_DIR, so every test of that tree shares it.
    return std::string(APPLIANCE_BINARY_DIR) + "/test-certs";
}

// The files every set must hold; a set missing one is made again.
const char* const kCertFiles[] = {"ca.pem",       "ca.key",       "rogueca.pem",  "device.pem",   "device.key",
                                  "imported.pem", "imported.key", "peer.pem",     "peer.key",     "other.pem",
                                  "other.key",    "rogue.pem",    "rogue.key",    "services.pem", "services.key",
                                  "ca.hash"};

// set -e stops the script at the first failing command. Each key or certificate is made only when
// missing; the rogue leaf carries the peer's names but is signed by the rogue CA. ca.hash is
// rewritten on every run, and every file is made mode 0644 for peers running as other users.
const char* const kMakeCerts = R"(set -e
key() { openssl genrsa -out "$1.key" 2048 2>/dev/null; }
ca() { key "$1"; openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" 2>/dev/null; }
leaf() { # name cn issuer san
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days 3650 -extfile "$1.ext" 2>/dev/null
}
[ -f ca.pem ] && [ -f ca.key ] || ca ca "Test CA"
[ -f rogueca.pem ] && [ -f rogueca.key ] || ca rogueca "Rogue CA"
have() { [ -f "$1.pem" ] && [ -f "$1.key" ]; }
have device || leaf device device.test ca "DNS:device.test"
have imported || leaf imported imported.test ca "DNS:imported.test"
have peer || leaf peer peer.test ca "DNS:peer.test,IP:198.18.0.1"
have other || leaf other other.test ca "DNS:other.test"
have rogue || leaf rogue peer.test rogueca "DNS:peer.test,IP:198.18.0.1"
have services || leaf services mail.test ca "DNS:mail.test,DNS:log.test,DNS:dav.test,IP:198.18.0.1"
openssl x509 -hash -noout -in ca.pem > ca.hash
chmod 0644 *.pem *.key ca.hash
)";

bool setComplete(const std::string& dir)
{
    // The done marker is written only after the script succeeded, so a set left half-made by a
    // killed run counts as incomplete.
    if (access((dir + "/done").c_str(), F_OK) != 0)
        return false;
    for (const char* f : kCertFiles)
        if (access((dir + "/" + f).c_str(), F_OK) != 0)
            return false;
    return true;
}
}  // namespace

std::string CertRoot::file(const std::string& name)
{
    const std::string dir = certSetDir();
    mkdir(dir.c_str(), 0755);
    chmod(dir.c_str(), 0755);  // peers running as other users read it
    // An exclusive flock on .lock serialises tests of the tree running in parallel: one of them
    // runs the script, the others wait and then find the set complete.
    int lock = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    flock(lock, LOCK_EX);
    if (!setComplete(dir)) {
        // The marker is removed before the script runs, so a failed run leaves no marker and the
        // next call tries again.
        unlink((dir + "/done").c_str());
        std::ofstream(dir + "/make.sh") << kMakeCerts;
        if (sh("cd " + dir + " && bash make.sh") == 0)
            std::ofstream(dir + "/done") << "1\n";
    }
    flock(lock, LOCK_UN);
    close(lock);
    // The path is returned whether or not the file was made.
    return dir + "/" + name;
}

std::string CertRoot::caHash()
{
    std::string hash = readAll(file("ca.hash"));
    // openssl prints the hash followed by a line end, which is stripped here.
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == ' '))
        hash.pop_back();
    return hash;
}

bool CertRoot::putDevicePair(const std::string& certs)
{
    namespace fs = std::filesystem;
    // The error_code overloads report failures through ec instead of throwing.
    std::error_code ec;
    fs::create_directories(certs, ec);
    if (ec)
        return false;
    const auto over = fs::copy_options::overwrite_existing;
    // overwrite_existing replaces a pair copied by an earlier call.
    fs::copy_file(file("device.pem"), certs + "/cert_srv.pem", over, ec);
    if (ec)
        return false;
    fs::copy_file(file("device.key"), certs + "/cert_pkey.pem", over, ec);
    if (!ec)
        fs::permissions(certs + "/cert_pkey.pem", fs::perms::owner_read | fs::perms::owner_write, ec);
    return !ec;
}

bool CertRoot::make(bool device, bool imported, bool ca)
{
    char tmpl[] = "/tmp/sockroot-XXXXXX";
    // mkdtemp fills in the X's and creates the directory, with mode 0700.
    if (!mkdtemp(tmpl))
        return false;
    root_ = tmpl;
    // Overwrites the variable for the whole process, before reloadApplianceRoot is called.
    setenv("APPLIANCE_ROOT", root_.c_str(), 1);
    reloadApplianceRoot();
    const std::string d = certs();
    if (sh("mkdir -p " + d) != 0)
        return false;
    auto cp = [&](const std::string& from, const std::string& to) {
        return sh("cp " + file(from) + " " + d + "/" + to) == 0;
    };
    // Each copy runs only while every earlier one succeeded.
    bool ok = true;
    if (ca)
        ok = ok && cp("ca.pem", caHash() + ".0");
    if (device)
        ok = ok && putDevicePair(d);
    if (imported)
        ok = ok && cp("imported.key", "cert_fpkey.pem") && cp("imported.pem", "cert_fsrv.pem");
    return ok;
}

CertRoot::~CertRoot()
{
    // Nothing to remove when make() failed before mkdtemp.
    if (!root_.empty())
        sh("rm -rf " + root_);
}

}  // namespace th
