/*
 * A test harness for the syslog forwarder. LineServer runs a poll loop on the listener's thread:
 * it accepts peer connections, splits each connection's bytes into CR LF records, and hands them
 * to test threads through a mutex and condition variable. SyslogFixture sets the forwarder's
 * parameters and short tick limits in SetUp. TearDown ends every task first, then restores the
 * tick limits and parameters. The polling helpers wait for a forwarder state, and fields5424 cuts
 * a received record into the header fields that the tests check.
 */
#include "syslog_fixture.h"
#include "moni_forward.h"
#include "param_access.h"
#include "paths.h"
#include "syslog_ng.h"
#include "task.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

bool LineServer::start(const th::PeerNet& net, int port, bool stalled)
{
    // Stopping first ends any earlier listener thread before stalled_ changes, because loop()
    // reads stalled_ on every pass.
    stop();
    stalled_ = stalled;
    // Small buffers when stalled: a writer that is never read from fills
    // them soon.
    const int rcvbuf = stalled ? 4096 : 0;
    return listener_.start(
        net, port, [this] { loop(); }, rcvbuf);
}

// conns and partial are parallel vectors, so partial[k] holds the unfinished bytes of conns[k]. In
// the poll set, fds[0] is the listener and fds[i] is conns[i-1]. When stalled, accepted sockets
// are never polled, so their data stays in the kernel buffers.
void LineServer::loop()
{
    std::vector<int> conns;
    std::vector<std::string> partial;
    while (!listener_.stopping()) {
        std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
        if (!stalled_)
            for (int c : conns)
                fds.push_back({c, POLLIN, 0});
        // The 20 ms timeout makes the loop recheck stopping() regularly. A timeout or an error
        // just starts the next pass.
        if (poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                conns.push_back(c);
                partial.emplace_back();
                ++connections_;
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            // POLLHUP is included so that a closed peer is still read. The read then returns 0 and
            // the socket is closed.
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // A socket accepted during this pass is appended after the polled ones, so i-1 still
            // indexes the right connection.
            size_t k = i - 1;
            // On EOF or an error the slot is marked -1 rather than erased, so the remaining fds
            // entries keep matching their conns indexes. The marked slots are compacted below.
            if (n <= 0) {
                close(conns[k]);
                conns[k] = -1;
                continue;
            }
            partial[k].append(buf, size_t(n));
            size_t at;
            // Each complete record goes into records_ without its CR LF, and any trailing fragment
            // waits for the next read. For example, "a\r\nb" yields the record "a" and keeps "b"
            // in partial. Each push wakes waitRecords.
            while ((at = partial[k].find("\r\n")) != std::string::npos) {
                std::lock_guard<std::mutex> l(m_);
                records_.push_back(partial[k].substr(0, at));
                partial[k].erase(0, at + 2);
                cv_.notify_all();
            }
        }
        // Closed slots are removed from both vectors together, which keeps them parallel.
        for (size_t k = 0; k < conns.size();) {
            if (conns[k] < 0) {
                conns.erase(conns.begin() + long(k));
                partial.erase(partial.begin() + long(k));
            } else {
                ++k;
            }
        }
    }
    // Fragments that never got a CR LF are dropped here and never become records.
    for (int c : conns)
        close(c);
}

// Returns every record so far. That can be fewer than n on timeout, or more than n.
std::vector<std::string> LineServer::waitRecords(size_t n, int ms)
{
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return records_.size() >= n; });
    return records_;
}

// Returns a copy taken under the lock, so callers never share records_ with the loop thread.
std::vector<std::string> LineServer::records()
{
    std::lock_guard<std::mutex> l(m_);
    return records_;
}

// Polls every 10 ms. connections_ counts every accept ever made, so connections that have since
// closed still count toward n.
bool LineServer::waitConnections(int n, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (connections_.load() >= n)
            return true;
        usleep(10000);
    }
    return connections_.load() >= n;
}

// Short reconnect and write-limit tick values let retries and the write limit trip quickly. Debug
// and TLS are switched off, the IETF header form is on, and the appliance address is set. Popping
// every queued forward line keeps earlier lines away from this test's server.
void SyslogFixture::SetUp()
{
    MoniFixture::SetUp();
    ASSERT_TRUE(net.up());
    SysLogNg::resetStateForTest();
    SysLogNg::reconnectTicks = 30;
    SysLogNg::writeLimitTicks = 50;
    for (const char* key : {"syslogngdbg", "syslogng_ssl"})
        paramSet(key, "off");
    paramSet(pk::syslogng_ietf, "on");
    paramSet(pk::ip_addr, "198.18.0.2");
    MoniForwardLine l;
    while (moniForwardPop(&l)) {
    }
}

// Tasks are ended before the tick values and switches are reset, so no running forwarder sees a
// half-restored setup. The next test then starts from the same settings.
void SyslogFixture::TearDown()
{
    EXPECT_TRUE(endForwarder());
    setSyslogForwarderAlive(false);
    SysLogNg::reconnectTicks = 2000;
    SysLogNg::writeLimitTicks = 3000;
    paramSet(pk::syslogng, "off");
    paramSet(pk::syslogng_srv, "");
    MoniFixture::TearDown();
}

// The port is stored as a decimal string, for example 1514 becomes "1514".
void SyslogFixture::configure(int port, bool tls, const char* server)
{
    paramSet(pk::syslogng, "on");
    paramSet(pk::syslogng_srv, server);
    paramSet(pk::syslogng_port, std::to_string(port).c_str());
    paramSet(pk::syslogng_ssl, tls ? "on" : "off");
}

// The CA is stored under its subject hash plus ".0", the name form OpenSSL uses to look up CAs in
// a directory. The assertion requires the whole shell chain to exit with 0.
void SyslogFixture::installCa()
{
    const std::string dir = root + "/etc/certs";
    // The CA by its hash, and the device's own pair (every TLS context
    // carries one).
    ASSERT_EQ(th::sh("mkdir -p " + dir + " && cp " + th::CertRoot::file("ca.pem") + " " + dir + "/" +
                     th::CertRoot::caHash() + ".0 && cp " + th::CertRoot::file("device.key") + " " + dir +
                     "/cert_pkey.pem && cp " + th::CertRoot::file("device.pem") + " " + dir + "/cert_srv.pem"),
              0);
}

// Polls every 5 ms. The final check after the loop still counts a state that was reached at the
// very end.
bool SyslogFixture::waitState(int state, int ms)
{
    for (int waited = 0; waited < ms; waited += 5) {
        if (SysLogNg::state() == state)
            return true;
        usleep(5000);
    }
    return SysLogNg::state() == state;
}

// For state 8 the function can wait up to ms twice: once for the state and once for
// syslogForwarderAlive. Other states return as soon as they are reached.
bool SyslogFixture::startAndWaitState(int state, int ms)
{
    if (!startSysLogNg(true) || !waitState(state, ms))
        return false;
    // "working" comes with the first banner; lines are taken once both went.
    for (int waited = 0; state == 8 && !syslogForwarderAlive() && waited < ms; waited += 5)
        usleep(5000);
    return state != 8 || syslogForwarderAlive();
}

// Posts pmFIN to every task, then polls tasksAlive every 10 ms. It returns false once more than
// about 10 s have passed without all tasks ending.
bool SyslogFixture::endForwarder()
{
    Task::postAll(&pmFIN);
    for (int waited = 0; Task::tasksAlive.load() != 0; waited += 10) {
        if (waited > 10000)
            return false;
        usleep(10000);
    }
    return true;
}

// An empty record, one without a leading '<', or one without '>' yields an empty vector. A record
// that runs out of spaces yields fewer than nine fields, which callers check. For example, "<13>1
// T H A P M - body" gives "13", "1", "T", "H", "A", "P", "M", "-", "body".
std::vector<std::string> fields5424(const std::string& record)
{
    std::vector<std::string> f;
    size_t at = 0;
    size_t gt = record.find('>');
    if (record.empty() || record[0] != '<' || gt == std::string::npos)
        return f;
    f.push_back(record.substr(1, gt - 1));
    at = gt + 1;
    for (int i = 0; i < 7; ++i) {
        size_t sp = record.find(' ', at);
        if (sp == std::string::npos)
            return f;
        f.push_back(record.substr(at, sp - at));
        at = sp + 1;
    }
    f.push_back(record.substr(at));
    return f;
}
