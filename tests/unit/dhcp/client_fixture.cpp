/*
 * Fixture for the DHCP client tests, run in a network namespace. SetUp resets the DHCP parameters
 * and static lease state, gives the peer end an address, opens eth0 with a link-local "zconf"
 * address, turns ip_dhcp on and makes a temporary directory. startClient starts a WatchedBootp
 * task whose destructor clears a flag shared with the fixture; post, stopClient and TearDown send
 * it messages and poll that flag to learn when its thread has ended. The other helpers read
 * results back: the interface address, the default route, whether the peer can ping an address, a
 * tcpdump capture decoded by a script, and fields of the DHCP server's script log lines.
 */
#include "client_fixture.h"
#include "net_services.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "params_fixture.h"
#include "shell.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace {
// Marks the shared flag when the task is deleted (its thread has ended).
class WatchedBootp : public Bootp {
public:
    // The flag is shared, so the fixture can still read it after the task has been deleted.
    WatchedBootp(IFace* i, std::shared_ptr<std::atomic<bool>> r) : Bootp(i), running(std::move(r)) {}
    ~WatchedBootp() override { *running = false; }
    // No reload watcher runs here: a reload message (the one a lease's
    // commit posts to every task) runs the DHCP record's reload, as the
    // watcher does in the appliance.
    unsigned msgHdlr(PipeMsg* msg) override
    {
        if (msg->flags & PM_HUP)
            bootpService().reload();
        // The message is still passed to Bootp's own handler.
        return Bootp::msgHdlr(msg);
    }
    std::shared_ptr<std::atomic<bool>> running;
};
}  // namespace

void DhcpClientTest::SetUp()
{
    NetnsTest::SetUp();
    if (HasFatalFailure())
        return;
    resetDhcpParams();
    dhcpServer = dhcpOffered = dhcpRelay = IpAddr(false);
    // Clears the static lease values, so nothing carries over from an earlier test.
    Bootp::lease = -1;
    Bootp::leaseAt = 0;
    ASSERT_EQ(peerIp("addr add 198.18.0.1/24 dev peer0"), 0);
    // No duplicate address detection delays on the peer end.
    ifc.name = "eth0";
    ASSERT_TRUE(ifc.openSocket());
    IpAddr ll("169.254.10.20");
    // The link-local address is assigned before DHCP is turned on.
    ASSERT_TRUE(ll.assign(&ifc, "zconf", true));
    ASSERT_TRUE(paramSet(pk::ip_dhcp, "on"));
    // Commits the ip_dhcp change before any client starts.
    paramTable().commit();
    char tmpl[] = "/tmp/dhcpclient.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
}

void DhcpClientTest::TearDown()
{
    // Sends FIN only to a running task, then waits up to 5 s for its thread to end.
    if (*running_ && task_) {
        PipeMsg m = pmFIN;
        task_->post(&m);
        waitUntil([this] { return !*running_; }, 5000);
    }
    EXPECT_FALSE(*running_) << "the task did not end";
    tcpdump_.reset();
    // The temporary directory is kept when the test failed, so the capture can be inspected.
    if (!dir_.empty() && !HasFailure())
        sh("rm -rf " + dir_);
    NetnsTest::TearDown();
}

bool DhcpClientTest::startClient(int64_t replyTicks)
{
    // As the start-up does: the client starts once the interface runs.
    if (!waitUntil([this] { return ifc.isRunning(); }, 5000))
        return false;
    *running_ = true;
    // The flag is set before the task exists, so a task that ends at once clears it after it was
    // set, not before.
    task_ = new WatchedBootp(&ifc, running_);
    task_->replyTicks = replyTicks;
    // If start fails, the task is deleted and the flag cleared, so TearDown expects no running
    // task.
    if (task_->start(0x8000) < 0) {
        delete task_;
        task_ = nullptr;
        *running_ = false;
        return false;
    }
    return true;
}

bool DhcpClientTest::stopClient()
{
    post(PM_FIN);
    // Waits up to 7 s for the task's destructor to clear the flag.
    return waitUntil([this] { return !*running_; }, 7000);
}

void DhcpClientTest::post(uint32_t flags)
{
    PipeMsg m{0, flags, 0, 0};
    // Nothing is posted once the flag says the task has ended.
    if (*running_)
        task_->post(&m);
}

bool DhcpClientTest::waitUntil(const std::function<bool()>& cond, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is checked before the deadline, so one that already holds returns true at
    // once. Otherwise it is polled every 50 ms.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string DhcpClientTest::ethAddr() const
{
    std::istringstream s(ipOut("-4 -o addr show dev eth0"));
    std::string w;
    // Returns the word after "inet", the address with its prefix length as ip prints it, or ""
    // when eth0 has none.
    while (s >> w)
        if (w == "inet" && s >> w)
            return w;
    return "";
}

std::string DhcpClientTest::defaultRoute() const
{
    std::string r = ipOut("-4 route show default");
    // Trailing newlines and spaces are stripped so callers can compare the route exactly.
    while (!r.empty() && (r.back() == '\n' || r.back() == ' '))
        r.pop_back();
    return r;
}

bool DhcpClientTest::peerReaches(const std::string& addr) const
{
    // A link-local address answers link-local peers only (its routes). One
    // answer within 5 s: an address just set may still be settling.
    const bool linkLocal = addr.rfind("169.254.", 0) == 0;
    if (linkLocal)
        peerIp("addr add 169.254.10.1/16 dev peer0");
    const bool ok =
        sh("ip netns exec " + peer_ + " ping -n -c1 -w5 " + addr + " >/dev/null 2>&1") == 0;
    if (linkLocal)
        peerIp("addr del 169.254.10.1/16 dev peer0");
    return ok;
}

bool DhcpClientTest::startCapture()
{
    tcpdump_.reset(new th::Peer);
    const std::string file = dir_ + "/capture.pcap";
    // Captures only DHCP traffic on ports 67 and 68. -U writes each packet as it arrives, so the
    // file is complete once tcpdump stops.
    if (!tcpdump_->start({"/usr/bin/tcpdump", "-n", "-U", "-i", "peer0", "-Z", "root", "-w", file, "udp port 67 or udp port 68"},
                         peer_, "tcpdump"))
        return false;
    // Waiting for "listening on" ensures packets sent after this returns are captured.
    return tcpdump_->waitOutput("listening on", 5000);
}

std::vector<std::string> DhcpClientTest::captureLines()
{
    // Stopping first lets tcpdump finish the file before the script reads it.
    if (tcpdump_)
        tcpdump_->stop(3000);
    std::istringstream s(out("/usr/bin/python3 " APPLIANCE_SOURCE_DIR "/tests/unit/dhcp/check_capture.py " + dir_ +
                             "/capture.pcap"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(s, line))
        lines.push_back(line);
    return lines;
}

// Keeps the log lines whose second word equals type. The first word is the time that timeOf reads.
std::vector<std::string> DhcpClientTest::linesOf(const peers::Server& s, const std::string& type)
{
    std::vector<std::string> r;
    for (const std::string& l : peers::dhcpScriptLog(s)) {
        std::istringstream in(l);
        std::string t, ty;
        in >> t >> ty;
        if (ty == type)
            r.push_back(l);
    }
    return r;
}

double DhcpClientTest::timeOf(const std::string& line)
{
    // atof reads the leading number, which is the time at the line's start.
    return std::atof(line.c_str());
}

std::string DhcpClientTest::field(const std::string& line, const std::string& key)
{
    // Needs a space before the key, so a key at the very start of the line is not found and "" is
    // returned.
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}
