/*
 * Simulates a supplicant's control interface for tests. start binds two Unix datagram sockets, one
 * for the interface and one global, and opens a line server at the sim's wifi/ctl path; a thread
 * then polls both sockets and a stop eventfd. serveOne handles one datagram per call: it records
 * the command, picks a reply from the test's answers, its fail prefixes or the built-in behaviour,
 * sends the reply back, and pushes events to clients that sent ATTACH. All shared lists live in
 * State under its mutex m. TERMINATE sets done and signals doneFd, which runSimSupplicant waits
 * on.
 */
#include "sim_supplicant.h"

#include "line_server.h"
#include "paths.h"
#include "simboard.h"
#include "strutil.h"
#include "task.h"

#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

// Held through s_. The lists and done are guarded by m; the fds and paths are set only by start
// and stop.
struct SimSupplicant::State {
    std::string ifname;
    std::string ifPath;
    std::string globalPath;
    int ifFd = -1;
    int globalFd = -1;
    int stopFd = -1;  // eventfd: stop the thread
    int doneFd = -1;  // eventfd: TERMINATE came
    bool done = false;
    std::thread thread;
    // Test control server, started by start at the sim's wifi/ctl.
    LineServer ctl{4096};
    mutable std::mutex m;
    // Every command received, after any IFNAME= prefix is stripped, in arrival order.
    std::vector<std::string> commands;
    // Prefixes from failOn. A command starting with one gets FAIL unless an answer matched first.
    std::vector<std::string> fails;
    // Prefix, then reply text and silent flag. The first matching entry in insertion order wins;
    // silent suppresses both the reply and the site-file text.
    std::vector<std::pair<std::string, std::pair<std::string, bool>>> answers;
    // Senders of ATTACH on the interface socket; pushEvent sends to each.
    std::vector<sockaddr_un> monitors;
    // ADD_NETWORK returns this value and then increments it: 0, 1, 2… unless setNextNetworkId
    // changed it.
    int nextId = 0;
    // The BSSes announced so far with their ids: as the real program, a
    // scan announces only the new ones and removes those gone.
    std::vector<std::pair<std::string, int>> announced;
    // Ids for BSS-ADDED events. They are never reused after a removal.
    int nextBssId = 0;
    int driverFailures = 0;  // private driver commands failed in a row
};

namespace {

// Removes a leftover socket file at path before bind, so a restart can bind again. Returns -1 if
// the path plus its terminating NUL does not fit sun_path.
int bindDgram(const std::string& path)
{
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof sun.sun_path)
        return -1;
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The site file's texts for a key ("STATUS", "STATUS-VERBOSE", "BSS <bssid>").
std::string siteText(const std::string& key)
{
    std::ifstream in(simPath("wifi/site"));
    std::string line, out;
    while (std::getline(in, line)) {
        // Joins every line that starts with the key and a space, each line ending in a newline.
        // Example: "STATUS wpa_state=X" with key "STATUS" gives "wpa_state=X\n". A missing file
        // gives "".
        if (startsWith(line, key + " ")) {
            out += line.substr(key.size() + 1);
            out += "\n";
        }
    }
    return out;
}

std::vector<std::string> siteBssids()
{
    std::ifstream in(simPath("wifi/site"));
    std::string line;
    std::vector<std::string> out;
    while (std::getline(in, line)) {
        if (startsWith(line, "BSS ")) {
            // The word after "BSS ", without duplicates, in file order. If there is no later
            // space, find returns npos and substr takes the rest of the line.
            const std::string b = line.substr(4, line.find(' ', 4) - 4);
            bool seen = false;
            for (const std::string& x : out)
                seen = seen || x == b;
            if (!seen)
                out.push_back(b);
        }
    }
    return out;
}

// The first word of a private driver command, lower case.
std::string driverVerb(const std::string& cmd)
{
    std::string v;
    // Stops at a space or NUL: "MACADDR 1" gives "macaddr".
    for (size_t i = 0; i < cmd.size() && cmd[i] != ' ' && cmd[i] != '\0'; ++i)
        v.push_back(char(std::tolower(static_cast<unsigned char>(cmd[i]))));
    return v;
}

// "Macaddr = xx:xx:xx:xx:xx:xx\n" of the interface in this namespace; ""
// when it has none.
std::string macText(const std::string& ifname)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    ifreq r{};
    // A name longer than the ifreq field is truncated.
    std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname.c_str());
    const bool ok = ::ioctl(fd, SIOCGIFHWADDR, &r) == 0;
    ::close(fd);
    if (!ok)
        return "";
    const unsigned char* m = reinterpret_cast<const unsigned char*>(r.ifr_hwaddr.sa_data);
    char text[40];
    std::snprintf(text, sizeof text, "Macaddr = %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2],
                  m[3], m[4], m[5]);
    return text;
}

// Adds 1 to the eventfd counter, which stays readable until read. The write result is ignored.
void signal(int fd)
{
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

}  // namespace

// The eventfds are made here, not in start, so doneFd is valid before start and across restarts.
// Only the destructor closes them.
SimSupplicant::SimSupplicant(const std::string& ifname) : s_(new State)
{
    s_->ifname = ifname;
    s_->stopFd = ::eventfd(0, EFD_CLOEXEC);
    s_->doneFd = ::eventfd(0, EFD_CLOEXEC);
}

SimSupplicant::~SimSupplicant()
{
    // stop joins the thread before the eventfds it polls are closed.
    stop();
    ::close(s_->stopFd);
    ::close(s_->doneFd);
}

int SimSupplicant::doneFd() const { return s_->doneFd; }

bool SimSupplicant::terminated() const
{
    std::lock_guard<std::mutex> l(s_->m);
    return s_->done;
}

// Declared ahead because the thread started in start calls it.
static void serveOne(SimSupplicant::State& s, int fd, SimSupplicant* self, bool global);

bool SimSupplicant::start()
{
    // A second start while the thread runs succeeds without doing anything.
    if (s_->thread.joinable())
        return true;
    // mkdir errors are ignored, so directories that already exist are fine.
    const std::string dir = sysPath("/var/wifi");
    ::mkdir(sysPath("/var").c_str(), 0755);
    ::mkdir(dir.c_str(), 0770);
    s_->ifPath = dir + "/" + s_->ifname;
    s_->globalPath = sysPath("/var/wpactrl");
    s_->ifFd = bindDgram(s_->ifPath);
    s_->globalFd = bindDgram(s_->globalPath);
    // stop closes whichever socket did bind and unlinks both paths.
    if (s_->ifFd < 0 || s_->globalFd < 0) {
        stop();
        return false;
    }
    ::mkdir(simPath("wifi").c_str(), 0755);
    // Runs on the line server's thread. Any non-empty line other than "commands" is pushed as an
    // event, and "ok" is returned even with no monitors.
    s_->ctl.start(simPath("wifi/ctl"), [this](const std::string& line) {
        if (line.empty())
            return std::string("err empty");
        // A test asks what the appliance sent: the commands so far, each
        // followed by a tab.
        if (line == "commands") {
            std::string all;
            for (const std::string& c : commands())
                all += c + "\t";
            return all;
        }
        pushEvent(line);
        return std::string("ok");
    });
    s_->done = false;
    s_->thread = std::thread([this] {
        for (;;) {
            // The thread blocks with no timeout. The stop fd is checked first, so a pending stop
            // wins over queued datagrams.
            pollfd p[3] = {{s_->ifFd, POLLIN, 0}, {s_->globalFd, POLLIN, 0}, {s_->stopFd, POLLIN, 0}};
            if (::poll(p, 3, -1) < 0)
                continue;
            if (p[2].revents)
                return;
            if (p[0].revents)
                serveOne(*s_, s_->ifFd, this, false);
            if (p[1].revents)
                serveOne(*s_, s_->globalFd, this, true);
            // After TERMINATE the thread ends by itself; a later stop still joins it.
            if (terminated())
                return;
        }
    });
    return true;
}

void SimSupplicant::stop()
{
    // The control server stops first, so no event is injected during teardown.
    s_->ctl.stop();
    if (s_->thread.joinable()) {
        // The thread is signalled and joined, then the counter is drained so the next start's
        // thread does not see a stale stop.
        signal(s_->stopFd);
        s_->thread.join();
        uint64_t v;
        (void)!::read(s_->stopFd, &v, sizeof v);
    }
    // The fds close only after the join, so the thread never polls a closed fd.
    for (int* fd : {&s_->ifFd, &s_->globalFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    if (!s_->ifPath.empty())
        ::unlink(s_->ifPath.c_str());
    if (!s_->globalPath.empty())
        ::unlink(s_->globalPath.c_str());
    std::lock_guard<std::mutex> l(s_->m);
    // A restarted instance needs a fresh ATTACH, since the old sockets are gone.
    s_->monitors.clear();
}

static void serveOne(SimSupplicant::State& s, int fd, SimSupplicant* self, bool global)
{
    char buf[4096];
    sockaddr_un from{};
    socklen_t fromLen = sizeof from;
    // One datagram per call; anything beyond 4096 bytes is cut off.
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0)
        return;
    std::string cmd(buf, size_t(n));
    // On the global socket, "IFNAME=wlan0 PING" becomes "PING"; with no space the command becomes
    // empty.
    if (global && startsWith(cmd, "IFNAME=")) {
        const size_t sp = cmd.find(' ');
        cmd = sp == std::string::npos ? std::string() : cmd.substr(sp + 1);
    }
    // Commands the code does not know get OK.
    std::string reply = "OK\n";
    bool silent = false;
    bool scan = false;
    {
        std::lock_guard<std::mutex> l(s.m);
        s.commands.push_back(cmd);
        bool special = false;
        for (const auto& a : s.answers) {
            if (startsWith(cmd, a.first)) {
                reply = a.second.first;
                silent = a.second.second;
                special = true;
                break;
            }
        }
        for (const std::string& f : s.fails) {
            if (!special && startsWith(cmd, f)) {
                reply = "FAIL\n";
                special = true;
            }
        }
        if (!special) {
            if (cmd == "PING") {
                reply = "PONG\n";
            } else if (cmd == "ADD_NETWORK") {
                reply = std::to_string(s.nextId++) + "\n";
            } else if (cmd == "ATTACH" && !global) {
                s.monitors.push_back(from);
            } else if (cmd == "DETACH") {
                // Removes the first entry with the sender's path. An unknown sender still gets OK.
                for (size_t i = 0; i < s.monitors.size(); ++i) {
                    if (std::strcmp(s.monitors[i].sun_path, from.sun_path) == 0) {
                        s.monitors.erase(s.monitors.begin() + long(i));
                        break;
                    }
                }
            } else if (cmd == "TERMINATE") {
                s.done = true;
            } else if (cmd == "SCAN") {
                scan = true;
            }
        }
    }
    // A private driver command ("DRIVER <command>"): the commands the
    // driver glue answers itself, every other one taken as the driver
    // would (a test makes one fail with failOn). The interface is left as
    // it is: there is no radio behind it.
    std::vector<std::string> driverEvents;
    // Runs after answers and fails are applied, so failOn("DRIVER MACADDR") yields FAIL and counts
    // toward a hang. A custom answered reply is not "OK\n" and skips the verb branches.
    if (startsWith(cmd, "DRIVER ")) {
        const std::string verb = driverVerb(cmd.substr(7));
        std::lock_guard<std::mutex> l(s.m);
        if (reply == "OK\n") {
            if (verb == "stop") {
                driverEvents.push_back("<3>CTRL-EVENT-DRIVER-STATE STOPPED");
            } else if (verb == "start") {
                driverEvents.push_back("<3>CTRL-EVENT-DRIVER-STATE STARTED");
            } else if (verb == "lib_version") {
                driverEvents.push_back("<3>VYR.1");
            } else if (verb == "p2p_disable") {
                reply = "P2P_DISABLE";
            } else if (verb == "macaddr") {
                reply = macText(s.ifname);
                if (reply.empty())
                    reply = "FAIL\n";
            }
        }
        // Failures 1 to 4 emit nothing, the fifth emits HANGED and resets the count, and the tenth
        // emits again. Any non-FAIL driver reply resets the count.
        if (reply == "FAIL\n") {
            // The fifth failure in a row: the driver is taken as hanging.
            if (++s.driverFailures >= 5) {
                s.driverFailures = 0;
                driverEvents.push_back("<3>CTRL-EVENT-DRIVER-STATE HANGED");
            }
        } else {
            s.driverFailures = 0;
        }
    }
    // The site text replaces only a plain OK, never an answered or failed reply. A key missing
    // from the file gives an empty reply.
    if (!silent && cmd == "STATUS" && reply == "OK\n")
        reply = siteText("STATUS");
    else if (!silent && cmd == "STATUS-VERBOSE" && reply == "OK\n")
        reply = siteText("STATUS-VERBOSE");
    else if (!silent && startsWith(cmd, "BSS ") && reply == "OK\n")
        reply = siteText(cmd);
    // Replies go only to senders with a bound address; an unbound client's address holds just the
    // family field.
    if (!silent && fromLen > sizeof(sa_family_t))
        (void)::sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), fromLen);
    // Events follow the reply and run outside the lock, because pushEvent locks m.
    for (const std::string& e : driverEvents)
        self->pushEvent(e);
    // Removals come first, then additions, then SCAN-RESULTS. Example: announced {a:0, b:1} and
    // site {b, c} give "REMOVED 0 a", then "ADDED 2 c".
    if (scan) {
        const std::vector<std::string> site = siteBssids();
        std::vector<std::string> events;
        {
            std::lock_guard<std::mutex> l(s.m);
            // i advances only when the entry is kept, because erase shifts the rest.
            for (size_t i = 0; i < s.announced.size();) {
                bool present = false;
                for (const std::string& b : site)
                    present = present || b == s.announced[i].first;
                if (present) {
                    ++i;
                    continue;
                }
                events.push_back("<3>CTRL-EVENT-BSS-REMOVED " + std::to_string(s.announced[i].second) + " " +
                                 s.announced[i].first);
                s.announced.erase(s.announced.begin() + long(i));
            }
            for (const std::string& b : site) {
                bool known = false;
                for (const auto& a : s.announced)
                    known = known || a.first == b;
                if (known)
                    continue;
                s.announced.push_back({b, s.nextBssId});
                events.push_back("<3>CTRL-EVENT-BSS-ADDED " + std::to_string(s.nextBssId++) + " " + b);
            }
        }
        for (const std::string& e : events)
            self->pushEvent(e);
        self->pushEvent("<3>CTRL-EVENT-SCAN-RESULTS ");
    }
    std::lock_guard<std::mutex> l(s.m);
    if (s.done)
        signal(s.doneFd);
}

std::vector<std::string> SimSupplicant::commands() const
{
    std::lock_guard<std::mutex> l(s_->m);
    return s_->commands;
}

void SimSupplicant::clearCommands()
{
    std::lock_guard<std::mutex> l(s_->m);
    s_->commands.clear();
}

void SimSupplicant::failOn(const std::string& prefix)
{
    std::lock_guard<std::mutex> l(s_->m);
    s_->fails.push_back(prefix);
}

void SimSupplicant::answer(const std::string& prefix, const std::string& reply, bool silent)
{
    std::lock_guard<std::mutex> l(s_->m);
    s_->answers.push_back({prefix, {reply, silent}});
}

// Drops both answers and fail prefixes; the recorded commands stay.
void SimSupplicant::clearAnswers()
{
    std::lock_guard<std::mutex> l(s_->m);
    s_->answers.clear();
    s_->fails.clear();
}

void SimSupplicant::setNextNetworkId(int id)
{
    std::lock_guard<std::mutex> l(s_->m);
    s_->nextId = id;
}

// Returns how many monitors the send reached. A failed non-blocking send is not counted, and that
// monitor stays in the list.
int SimSupplicant::pushEvent(const std::string& line)
{
    std::lock_guard<std::mutex> l(s_->m);
    int n = 0;
    for (const sockaddr_un& to : s_->monitors) {
        if (::sendto(s_->ifFd, line.data(), line.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) >= 0)
            ++n;
    }
    return n;
}

int SimSupplicant::monitors() const
{
    std::lock_guard<std::mutex> l(s_->m);
    return int(s_->monitors.size());
}

// Returns -1 if the sockets cannot be bound. terminated is checked again after each wait on
// doneFd.
int runSimSupplicant(Task* task, const char* ifname)
{
    SimSupplicant sim(ifname);
    if (!sim.start())
        return -1;
    while (!sim.terminated())
        task->wait(-1, sim.doneFd());
    return 0;
}
