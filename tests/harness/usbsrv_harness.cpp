// The USB server with the least runtime it needs, on the simulated board:
// for the end-to-end tests and benchmarks until the start-up sequence
// starts the server itself.
//
//   APPLIANCE_ROOT=<root> APPLIANCE_SIM=1 usbsrv_harness
//
// Prints "ready plain=<port> tls=<port>" once the server listens. The
// control socket $APPLIANCE_ROOT/sim/harness.ctl takes one command per
// line and answers one line: "set KEY VALUE", "commit", "stats", "events",
// "ticks +N", "get KEY", "disconnect-port PORT KIND" (from a thread of its own, as a
// web page does), "expire-keys at=YYYY-MM-DDTHH:MM:SS" and
// "clock at=YYYY-MM-DDTHH:MM:SS" (both leave the wall clock at that local
// time), "power PORT" (ticks until the port is switched on again, 0 none).
// "current-check" runs one port-current check now ("ok currents=a,b,c,d
// counts=a,b,c,d"), "current-checks" how many checks have run ("ok n=N"),
// "gpio-log" lists the GPIO requests ("ok" then "request:w0,w1,..."
// separated by blanks), "gpio-log clear" lists and forgets them.
// SIGTERM ends every task and exits 0.
#include "board_control.h"
#include "client.h"
#include "connect.h"
#include "keys.h"
#include "portpower.h"
#include "powerlimit.h"
#include "wallclock.h"
#include "devtable.h"
#include "gpio.h"
#include "iface.h"
#include "moni.h"
#include "notify.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "port_power.h"
#include "product.h"
#include "ptable.h"
#include "server.h"
#include "service_record.h"
#include "sim_gpio.h"
#include "simboard.h"
#include "task.h"
#include "ticks.h"
#include "tls.h"
#include "urb.h"
#include "usbhost.h"
#include "usbsrv_service.h"
#include "../../src/sim/line_server.h"
#include "../../src/sim/usb/sim_usbhost.h"
#include "test_namespace.h"
#include "harness_runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {
std::atomic<bool> g_stop{false};
int g_stopPipe[2] = {-1, -1};

void onTerm(int)
{
    g_stop = true;
    char b = 1;
    ssize_t r = write(g_stopPipe[1], &b, 1);
    (void)r;
}

int openFds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

int openHandles()
{
    int n = 0;
    for (int i = 0; i < kMaxUsbDevs; ++i) {
        UsbDev* d = &myDevs[i];
        int locked = muxIn(d, "harness");
        n += d->fs != nullptr;
        if (locked)
            muxOut(d);
    }
    return n;
}

void jsonText(std::string& out, const char* s)
{
    out += '"';
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

// The ring records posted since the last call, as JSON.
std::string takeEvents()
{
    std::string out = "[";
    if (!NotiRing::lock())
        return "err notifications off";
    bool first = true;
    for (int i = 0; i < NotiRing::kRingSlots; ++i) {
        if (!NotiRing::takeMailPending(i))
            continue;
        NotiRing::takeTrapPending(i);
        const NotiEvent& e = NotiRing::slot(i);
        char head[64];
        std::snprintf(head, sizeof head, "%s{\"event\":%u,\"value\":%d,\"texts\":[", first ? "" : ",",
                      e.event, e.value);
        out += head;
        const char* texts[] = {e.text1, e.text2, e.text3, e.text4};
        for (int t = 0; t < 4; ++t) {
            if (t)
                out += ',';
            jsonText(out, texts[t]);
        }
        out += "]}";
        first = false;
    }
    NotiRing::unlock();
    return "ok " + out + "]";
}

std::string command(const std::string& line)
{
    std::string cmd = line.substr(0, line.find(' '));
    std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "set") {
        size_t sp = rest.find(' ');
        std::string key = rest.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : rest.substr(sp + 1);
        return paramSet(key.c_str(), value.c_str()) ? "ok" : "err refused";
    }
    if (cmd == "get" && !rest.empty())
        return paramExists(rest.c_str()) ? "ok " + paramText(rest.c_str()) : "err missing";
    if (cmd == "commit") {
        int bits = paramTable().commit();
        if (bits & PT_SAVE)
            paramTable().save();
        // As a configuration change does: the reload message to every task,
        // then the server's reload part (the reload watcher's, in the
        // appliance).
        PipeMsg hup = pmDoHUp;
        Task::postAll(&hup);
        reloadServices({&usbsrvService()});
        return "ok " + std::to_string(bits);
    }
    if (cmd == "stats") {
        char buf[160];
        std::snprintf(buf, sizeof buf, "ok clients=%d transfers=%d handles=%d fds=%d tasks=%d",
                      UsbSrvPrcs::alive.load(), sUrb::alive.load(), openHandles(), openFds(), Task::tasksAlive.load());
        return buf;
    }
    if (cmd == "events")
        return takeEvents();
    if (cmd == "disconnect-port") {
        int port = 0, kind = 0;
        if (std::sscanf(rest.c_str(), "%d %d", &port, &kind) != 2)
            return "err want PORT KIND";
        std::thread web([port, kind] { disconnectPort(port, kind); });
        web.join();
        return "ok";
    }
    if (cmd == "expire-keys" || cmd == "clock") {
        struct tm t{};
        const char* end = rest.compare(0, 3, "at=") == 0 ? strptime(rest.c_str() + 3, "%Y-%m-%dT%H:%M:%S", &t) : nullptr;
        if (!end || *end)
            return "err want at=YYYY-MM-DDTHH:MM:SS";
        t.tm_isdst = -1;
        wallClockFix(mktime(&t));
        if (cmd == "expire-keys")
            expireKeys();
        return "ok";
    }
    if (cmd == "power" && !rest.empty()) {
        int64_t at = portPowerTimer(std::atoi(rest.c_str()) - 1);
        int64_t left = at ? std::max<int64_t>(at - getTicks(), 0) : 0;
        return "ok left=" + std::to_string(left);
    }
    if (cmd == "current-check") {
        int cur[kCurrentGroups] = {}, cnt[kCurrentGroups] = {};
        portCurrentCheck(cur, cnt);
        char buf[160];
        std::snprintf(buf, sizeof buf, "ok currents=%d,%d,%d,%d counts=%d,%d,%d,%d", cur[0], cur[1], cur[2], cur[3],
                      cnt[0], cnt[1], cnt[2], cnt[3]);
        return buf;
    }
    if (cmd == "current-checks")
        return "ok n=" + std::to_string(portCurrentChecksRun());
    bool handled = false;
    std::string board = boardCommand(line, &handled);
    if (handled)
        return board;
    return "err unknown command";
}

// A non-null notification object for `noti`: the posters only test it.
alignas(16) unsigned char g_fakeNotify[16];
Notify* fakeNotify()
{
    return reinterpret_cast<Notify*>(g_fakeNotify);
}
}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!harnessMayRun("usbsrv_harness"))
        return 2;
    if (pipe2(g_stopPipe, O_CLOEXEC) != 0)
        return 1;
    catchStopSignals(onTerm);

    HarnessRuntime need;
    need.board = true;
    startHarnessRuntime(need);
    noti.store(fakeNotify());
    tlsBootInit();
    if (SimUsbHost* sim = simUsbHost())
        sim->startControl();

    LineServer control;
    if (!control.start(simPath("harness.ctl"), command)) {
        std::printf("usbsrv_harness: no control socket\n");
        return 1;
    }
    const ServiceList services = {&usbsrvService()};
    startServices(services);
    UsbSrvd* srv = usbsrvService().server;
    if (!srv)
        return 1;
    while (srv->openings.load() == 0 && !g_stop)
        usleep(10000);
    const long plain = paramOn(pk::dsv_sec) ? 0 : paramInt(pk::dsv_port, 9200);
    std::printf("ready plain=%ld tls=%ld\n", plain, paramInt(pk::dsv_sslport, 9443));

    while (!g_stop) {
        checkPortPowerCycles();
        pollfd p{g_stopPipe[0], POLLIN, 0};
        poll(&p, 1, 10);
    }
    // As the appliance's shutdown: the services' steps while every task
    // still runs (the clients let their devices go), then the stop.
    beforeStopServices(services);
    PipeMsg fin = pmFIN;
    Task::postAll(&fin);
    for (int i = 0; i < 1000 && Task::tasksAlive.load() > 0; ++i)
        usleep(10000);
    stopServices(services);
    control.stop();
    if (SimUsbHost* sim = simUsbHost())
        sim->stopControl();
    noti.store(nullptr);
    int left = Task::tasksAlive.load();
    std::printf("usbsrv_harness: ended, %d tasks left\n", left);
    return left == 0 ? 0 : 1;
}
