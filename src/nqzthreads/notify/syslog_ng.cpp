/*
 * Forwards monitoring lines to a remote syslog server over TCP, with TLS when switched on, from
 * its own task thread. run works in passes: when a reconnect is due it drops the connection,
 * returns if forwarding is no longer configured, and otherwise connects, announces the device with
 * two banner lines and marks the forwarder alive. Between reconnects it waits on the forward
 * queue's descriptor and drains queued lines through send. A reload message or a failed write sets
 * reconnect_, so the next pass connects again, and finish sends one farewell line. The state shown
 * on the pages and the forwarded count are file-wide, shared by every forwarder instance.
 */
#include "applog.h"
#include "syslog_ng.h"
#include "status_tracker.h"
#include "catalogue.h"
#include "iface.h"
#include "ip_addr.h"
#include "mgmt_vlan.h"
#include "moni_forward.h"
#include "param_access.h"
#include "product.h"
#include "supervisor.h"
#include "tcp.h"
#include "ticks.h"
#include "timetext.h"
#include "tls.h"
#include "version.h"
#include "wallclock.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// Length of one waiting pass in ticks; when it runs out, run checks reconnect_ again. Atomic, so
// it can be read while another thread changes it.
std::atomic<int64_t> SysLogNg::reconnectTicks{2000};
// Ticks a single write in send may block before the line counts as lost and a reconnect is due.
std::atomic<int64_t> SysLogNg::writeLimitTicks{3000};

namespace {

// One message id per SysLogNg state number, in the order of the state constants; the static_assert
// below ties the count to kDone.
constexpr int kStates = 11;
const char* const kStateIds[kStates] = {
    "PreInit",
    "Init",
    "Resolve server",
    "Error resolve server",
    "Connect to host",
    "Error connect to host",
    "SSL Connect to host",
    "Error SSL connect to host",
    "working",
    "Error connection lost",
    "Done",
};
static_assert(kStates == SysLogNg::kDone + 1, "a text for every state");

// The state outlives every forwarder: 0 at the program's start, never reset.
StatusTracker g_state(kStateIds, kStates, "sysLogNg state error");
// The running forwarder's counter, copied after each message.
std::atomic<unsigned> g_forwarded{0};

// change rather than set: the time moves only when the state differs, so the kWorking set by every
// send keeps the time the forwarder first started working.
void setState(int s)
{
    g_state.change(s);
}

// Needs one of the two switches on and a server name; an empty server name keeps forwarding off
// even with a switch on.
bool configured()
{
    return (paramOn(pk::syslogng) || paramOn(pk::syslogngdbg)) && !paramText(pk::syslogng_srv).empty();
}

// The device's own address for headers and banners; any family but IPv4, such as an IPv6 address,
// gives 0.0.0.0.
std::string ipv4Text()
{
    IpAddr a = paramAddr(pk::ip_addr);
    return a.family == AF_INET ? a.text() : "0.0.0.0";
}

}  // namespace

// Messages written whole by the running forwarder; 0 after a forwarder is created or destroyed.
unsigned SysLogNg::forwarded()
{
    return g_forwarded.load();
}

SysLogNg::SysLogNg() : Task("SysLogNg")
{
    g_forwarded.store(0);
}

// Marks the forwarder dead, closes the connection and leaves the shown state at Done, which
// outlives this object.
SysLogNg::~SysLogNg()
{
    g_forwarded.store(0);
    setSyslogForwarderAlive(false);
    dropConnection();
    setState(SysLogNg::kDone);
}

int SysLogNg::state()
{
    return g_state.state();
}

const char* SysLogNg::stateText(time_t* when)
{
    return g_state.text(when);
}

void SysLogNg::resetStateForTest()
{
    g_state.reset();
}

// A reload only sets reconnect_; the connection is rebuilt in run's loop after wait returns, not
// inside the message handler.
unsigned SysLogNg::msgHdlr(PipeMsg* msg)
{
    if (msg->flags & PM_RELOAD)
        reconnect_ = true;
    return msg->flags;
}

// With no connection it only clears the alive flag; otherwise it also closes and deletes the
// connection it owns and nulls conn_, so send and drain see none.
void SysLogNg::dropConnection()
{
    setSyslogForwarderAlive(false);
    if (conn_) {
        conn_->close();
        delete conn_;
        conn_ = nullptr;
    }
}

// Returns 0 without a connection, else what the write returned. Only a whole write bumps counter_
// and the published count, which is how drain tells a line went out; the header carries the
// counter as it was before this line.
int SysLogNg::send(const SyslogLineFields& f)
{
    if (!conn_)
        return 0;
    const std::string host = ipv4Text();
    int len = buildSyslogLine(buf_, paramOn(pk::syslogng_ietf), host.c_str(), product_params.default_name, counter_, f);
    setState(SysLogNg::kWorking);
    // sending_ brackets the blocking write so that finish, reached from a message handled while
    // the write waits, skips its farewell.
    sending_ = true;
    int64_t limit = writeLimitTicks.load();
    int r = conn_->write(buf_, len, int(limit), false);
    sending_ = false;
    if (r == len) {
        ++counter_;
        g_forwarded.store(counter_);
    } else {
        // A dead or stalled server: the line is lost to the forwarding and
        // the next pass connects again.
        setState(SysLogNg::kErrConnectionLost);
        reconnect_ = true;
        setSyslogForwarderAlive(false);
    }
    return r;
}

// Frames a text of the device's own as a line with this task's id and the current tick and wall
// time; the text must be NUL-terminated since its length comes from strlen.
int SysLogNg::sendBanner(const char* text)
{
    SyslogLineFields f{};
    f.pri = 45;
    f.tag = product_params.default_name;
    f.number = 0;
    f.taskId = id();
    f.ticks = getTicks();
    f.wall = wallNow();
    f.text = text;
    f.length = int(std::strlen(text));
    return send(f);
}

// Each step sets its state first, so a failure shows where it stopped: resolve, socket and TCP
// connect, then TLS with the server name. The connection counts as up only after both banners were
// written whole.
bool SysLogNg::connect()
{
    setState(SysLogNg::kConnect);
    dropConnection();
    const std::string server = paramText(pk::syslogng_srv);
    IpAddr addr;
    if (!addr.resolve(server.c_str())) {
        setState(SysLogNg::kErrResolve);
        return false;
    }
    const int vlan = mgmtVlanId();
    conn_ = new TcpConnection(this, pif, vlan);
    // Port from the settings, with 514 as the default passed to paramInt, in network byte order.
    addr.port = htons(uint16_t(paramInt(pk::syslogng_port, 514)));
    // bindToDevice runs only when a management VLAN id of 1 or more is set; each step runs only if
    // the one before succeeded.
    bool ok = conn_->socket(addr.isV6() ? AF_INET6 : AF_INET, SOCK_STREAM) && (vlan < 1 || conn_->bindToDevice()) &&
              conn_->bind(0, true, -1);
    conn_->peer = addr;
    ok = ok && conn_->Connection::connect(0) && conn_->setNonBlocking();
    if (!ok) {
        setState(SysLogNg::kErrConnect);
        return false;
    }
    if (paramOn(pk::syslogng_ssl)) {
        setState(SysLogNg::kSslConnect);
        conn_->ssl = tlsConnect(conn_, true, server.c_str());
        if (!conn_->ssl) {
            setState(SysLogNg::kErrSslConnect);
            return false;
        }
    }

    const std::string ip = ipv4Text();
    char uptime[32];
    uptimeText(getTicks(), uptime, false);
    char line[kSyslogLineMax];
    std::snprintf(line, sizeof line, "### SysLogNg %s %s alive:%s restarts:%d/%d (%d)\r\n", product_params.default_name,
                  ip.c_str(), uptime, int(paramInt(pk::life)), crashes, KickOff);
    // A banner that fails inside send already sets the lost state and reconnect_; the second
    // banner is tried only if the first went out.
    bool announced = sendBanner(line) > 0;
    // The system version is packed: top byte, next byte and low 16 bits print as its three parts,
    // e.g. 0x02030010 gives 2.3.16.
    const uint32_t sys = NqzpSystemParams::sys_version;
    std::snprintf(line, sizeof line,
                  "### %s SN:%03d%04d%02d%05d dbg:%08x HW:%d.%d Kern:%d Sys:%d.%d.%d SW:%s\r\n",
                  product_params.product_name, int(product_params.hw_project),
                  int(product_params.year), int(product_params.month),
                  int(product_params.serial_no), unsigned(paramInt(pk::debugflags)),
                  int(product_params.hw_major), int(product_params.hw_minor),
                  int(NqzpSystemParams::linux_version), int(sys >> 24), int((sys >> 16) & 0xff),
                  int(sys & 0xffff), NqzpSystemParams::nqzthreads_version_str);
    announced = announced && conn_ && sendBanner(line) > 0;
    if (!announced) {
        dropConnection();
        return false;
    }
    setSyslogForwarderAlive(true);
    return true;
}

// Consumes the descriptor's pending count; its value and any error are ignored because the pop
// loop below takes whatever the queue holds.
void SysLogNg::drain()
{
    uint64_t n;
    if (::read(moniForwardFd(), &n, sizeof n) < 0) {
        // Nothing counted: the queue itself says what is there.
    }
    MoniForwardLine l;
    while (moniForwardPop(&l)) {
        // Without a live connection lines are still popped and counted as dropped rather than left
        // in the queue.
        if (!conn_ || !syslogForwarderAlive()) {
            moniForwardCountDrop();
            continue;
        }
        SyslogLineFields f{l.pri, l.tag, l.number, l.taskId, l.ticks, l.wall, l.text, l.length};
        // send changes counter_ only on a whole write, so an unchanged counter marks this line as
        // lost.
        const unsigned before = counter_;
        send(f);
        if (counter_ == before)
            moniForwardCountDrop();
    }
}

// reconnect_ starts true so the first pass connects; a failed connect keeps it true, so each later
// pass tries again, and run returns once forwarding is switched off.
void SysLogNg::run()
{
    reconnect_ = true;
    const int queueFd = moniForwardFd();
    for (;;) {
        if (reconnect_) {
            dropConnection();
            if (!configured())
                return;
            reconnect_ = !connect();
        }
        // Each pass lasts reconnectTicks from its start; time spent draining counts against it, so
        // a busy queue does not stretch the pass.
        const int64_t end = getTicks() + reconnectTicks.load();
        for (;;) {
            const int64_t left = end - getTicks();
            if (left <= 0)
                break;
            int r = wait(left, queueFd);
            // A result of 3 means the queue descriptor is ready: drain, then keep waiting in the
            // same pass.
            if (r == 3) {
                drain();
                continue;
            }
            // A reload reconnects at once; the time-out ends the pass.
            if (r == 1 || r == 0 || reconnect_)
                break;
        }
    }
}

void SysLogNg::finish()
{
    // The farewell, once, and not from inside a write (a message handled
    // while a send waits): that connection is stalled anyway.
    if (!ending_ && !sending_ && conn_ && syslogForwarderAlive()) {
        ending_ = true;
        // The alive flag goes off before the farewell, so drain sends no more queued lines; send
        // itself only needs conn_.
        setSyslogForwarderAlive(false);
        // At most 128 bytes, still ending with its CR LF.
        char line[kSyslogLineMax];
        int n = std::snprintf(line, sizeof line, "### %s %s time to go\r\n", product_params.product_name,
                              ipv4Text().c_str());
        // n is the length snprintf wanted, not what it wrote; past 127 the text is ended at 125
        // with CR LF and a terminator placed by hand.
        if (n > 127) {
            line[125] = '\r';
            line[126] = '\n';
            line[127] = '\0';
        }
        sendBanner(line);
    }
    // Set even when no farewell went out, so a later call sends none.
    ending_ = true;
    Task::finish();
}

void reloadSysLogNg()
{
    // Posts the reload message to the task named SysLogNg; its msgHdlr turns it into a reconnect.
    Task::postByName("SysLogNg", &pmReload);
}

bool startSysLogNg(bool)
{
    // Switched on at run time, the forwarder starts at once as well, also
    // when none has run since the start (the settings page says the change
    // takes effect when saved). The commit calls only when no forwarder
    // took its reload.
    if (!configured())
        return false;
    SysLogNg* t = new SysLogNg;
    LOGF_INFO("notify", kLogConsole, "SysLog %s is born...", Task::currentName());
    // Init is shown before the thread runs, so the pages report the start even before connect.
    setState(SysLogNg::kInit);
    if (t->start(SysLogNg::kStack) < 0) {
        // When start fails the object is deleted here and the caller gets false.
        delete t;
        return false;
    }
    return true;
}
