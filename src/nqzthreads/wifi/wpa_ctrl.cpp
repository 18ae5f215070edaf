// The control-interface client.
#include "connection.h"
#include "iface.h"
#include "iobuffer.h"
#include "paths.h"
#include "ticks.h"
#include "wifi.h"
#include "wpa_text.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

// Sends length bytes of command and reads one reply into reply, up to size bytes and not
// NUL-terminated. It returns -1 when the client is missing, not writable within 100 ticks, or the
// write is short. It returns -2 when no reply comes in time or the read fails. Otherwise it
// returns the byte count.
int wpaRequest(Connection* c, const char* command, int length, char* reply, int size)
{
    int error = 0;
    if (!c || c->fd < 0 || !c->wait4write(100, &error, true))
        return -1;
    if (::write(c->fd, command, size_t(length)) != length)
        return -1;
    // 400 ticks for the answer; a task message that ends the wait early (a
    // reload after a lease, say) does not cut the request short.
    const int64_t until = getTicks() + 400;
    // Each wait gets only the time left before the deadline. If a wait returns with no data after
    // 150 ticks, the next one waits 250. The loop gives up only past the deadline or on error -19.
    for (;;) {
        const int64_t left = until - getTicks();
        if (c->wait4read(left > 0 ? left : 0, &error, true))
            break;
        if (error == -19 || left <= 0)
            return -2;
    }
    const ssize_t n = ::read(c->fd, reply, size_t(size));
    return n < 0 ? -2 : int(n);
}

int wpaCommand(Connection* c, const char* command, int length)
{
    char reply[32];
    // Returns 0 only when wpa::isOk accepts the reply, which is read into 32 bytes; every other
    // reply gives -1.
    const int n = wpaRequest(c, command, length, reply, sizeof reply);
    return wpa::isOk(reply, n) ? 0 : -1;
}

int wpaSetNetwork(Connection* c, const char* id, const char* format, ...)
{
    char cmd[kWpaCommandMax];
    // The command is built as "SET_NETWORK <id> " plus the formatted setting, and both lengths are
    // checked. For id "0" and "priority 10", n is 14, m is 11, and 25 bytes are sent.
    int n = std::snprintf(cmd, sizeof cmd, "SET_NETWORK %s ", id);
    if (n < 0 || n >= int(sizeof cmd))
        return -1;
    va_list ap;
    va_start(ap, format);
    const int m = std::vsnprintf(cmd + n, sizeof cmd - size_t(n), format, ap);
    va_end(ap);
    if (m < 0 || n + m >= int(sizeof cmd))
        return -1;  // never sent cut
    return wpaCommand(c, cmd, n + m);
}

namespace {
std::string ifaceSocket() { return sysPath((std::string("/var/wifi/") + wifFace).c_str()); }
}  // namespace

char* wpaQuery(const char* command, int length, ioBuffer& buf)
{
    // If reserve fails, the buffer comes back as it was, with no NUL written.
    if (!buf.reserve(4096))
        return buf.data;
    // From here on the result is at least an empty string; buf.length changes only when a reply
    // arrives.
    buf.data[0] = 0;
    Connection* c = Connection::newUnixClient(ifaceSocket().c_str());
    if (!c)
        return buf.data;  // empty
    // capacity - 1 leaves room for the NUL written at data[n].
    const int n = wpaRequest(c, command, length, buf.data, buf.capacity - 1);
    if (n > 0) {
        buf.data[n] = 0;
        buf.length = n;
    }
    Connection::deleteUnix(c);
    return buf.data;
}

char* wpaStatus(ioBuffer& buf) { return wpaQuery("STATUS", 6, buf); }
char* wpaStatusVerbose(ioBuffer& buf) { return wpaQuery("STATUS-VERBOSE", 14, buf); }

bool wpaScan()
{
    // lastScan of -1 marks a pending scan; onScanResults replaces it with the event's tick. While
    // a scan is pending and younger than kScanLostTicks, no new SCAN is sent. After that time the
    // scan counts as lost and is sent again.
    if (WifiStat::lastScan.load() == -1 && getTicks() - WifiStat::scanStarted.load() < kScanLostTicks)
        return true;
    Connection* c = Connection::newUnixClient(ifaceSocket().c_str());
    if (!c)
        return false;
    // The scan is marked pending before the request, and true is returned whatever the reply.
    WifiStat::lastScan.store(-1);
    WifiStat::scanStarted.store(getTicks());
    char reply[32];
    (void)wpaRequest(c, "SCAN", 4, reply, sizeof reply);
    Connection::deleteUnix(c);
    return true;
}
