// The web engine with the least runtime it needs, on the simulated board,
// serving through the test router: for the end-to-end tests and the
// benchmark until the start-up sequence starts the listener itself.
//
//   APPLIANCE_ROOT=<root> APPLIANCE_SIM=1 httpd_harness
//
// The web ports come from HTTPD_PORTS="http https ipp" (default 80 443
// 631; a negative port is not served). The router serves
// $APPLIANCE_ROOT/www. Prints "ready http=<port> https=<port> ipp=<port>"
// once the listener has opened its sockets. The control socket
// $APPLIANCE_ROOT/sim/harness.ctl takes one command per line and answers
// one line: "set KEY VALUE", "commit" (and a reload of every task), "hup"
// (a reload of every task), "stats" ("ok live=L peak=P tasks=T
// accepted=A refused=R"). SIGTERM ends every task and exits 0.
#include "gpio.h"
#include "http_request.h"
#include "httpd.h"
#include "iface.h"
#include "moni.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"
#include "service_record.h"
#include "simboard.h"
#include "task.h"
#include "ticks.h"
#include "tls.h"
#include "web_service.h"
#include "web_router.h"
#include "line_server.h"
#include "test_namespace.h"
#include "harness_runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::atomic<bool> g_stop{false};
int g_stopPipe[2] = {-1, -1};
Httpd* g_httpd = nullptr;

void onTerm(int)
{
    g_stop = true;
    char b = 1;
    ssize_t r = write(g_stopPipe[1], &b, 1);
    (void)r;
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
    if (cmd == "commit" || cmd == "hup") {
        int bits = 0;
        if (cmd == "commit") {
            bits = paramTable().commit();
            if (bits & PT_SAVE)
                paramTable().save();
        }
        // As a configuration change does: the reload message to every task,
        // then the listener's reload part (the reload watcher's, in the
        // appliance).
        PipeMsg hup = pmDoHUp;
        Task::postAll(&hup);
        reloadServices({&webService()});
        return "ok " + std::to_string(bits);
    }
    if (cmd == "stats") {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "ok live=%d peak=%d tasks=%d accepted=%d refused=%d openings=%d reloads=%d parked=%d",
                      HttpRequest::live.load(), HttpRequest::peak.load(), Task::tasksAlive.load(),
                      g_httpd ? g_httpd->accepted.load() : 0,
                      g_httpd ? g_httpd->refusedNoTask.load() : 0,
                      g_httpd ? g_httpd->openings.load() : 0,
                      g_httpd ? g_httpd->reloads.load() : 0,
                      g_httpd ? g_httpd->parkedNow.load() : 0);
        return buf;
    }
    return "err unknown command";
}
}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!harnessMayRun("httpd_harness"))
        return 2;
    if (pipe2(g_stopPipe, O_CLOEXEC) != 0)
        return 1;
    catchStopSignals(onTerm);

    HarnessRuntime need;
    need.ethSocket = true;
    need.tls = true;
    startHarnessRuntime(need);

    _httpp = 80;
    _httpsp = 443;
    _ippp = 631;
    if (const char* ports = std::getenv("HTTPD_PORTS"))
        std::sscanf(ports, "%d %d %d", &_httpp, &_httpsp, &_ippp);
    TestRouter::root = sysPath("/www");

    LineServer control;
    if (!control.start(simPath("harness.ctl"), command)) {
        std::printf("httpd_harness: no control socket\n");
        return 1;
    }
    // The listener on eth0 (the active interface here), with the test
    // router's pages.
    pif = &eth0;
    webService().pageLogic = &TestRouter::make;
    const ServiceList services = {&webService()};
    startServices(services);
    g_httpd = webService().listener;
    if (!g_httpd)
        return 1;
    while (g_httpd->openings.load() == 0 && !g_stop)
        usleep(10000);
    std::printf("ready http=%d https=%d ipp=%d\n", _httpp, _httpsp, _ippp);

    while (!g_stop) {
        pollfd p{g_stopPipe[0], POLLIN, 0};
        poll(&p, 1, 100);
    }
    PipeMsg fin = pmFIN;
    Task::postAll(&fin);
    for (int i = 0; i < 1000 && Task::tasksAlive.load() > 0; ++i)
        usleep(10000);
    stopServices(services);
    control.stop();
    return 0;
}
