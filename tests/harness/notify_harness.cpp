// The notification task with the least runtime it needs, on the simulated
// board: for the end-to-end tests and benchmarks of its mails and traps.
//
//   APPLIANCE_ROOT=<root> APPLIANCE_SIM=1 notify_harness
//
// The root holds proc/product_params and optionally etc/params.dat. The
// SNMP agent starts when the parameters switch it on (it also tells
// whether trap targets are configured). With NOTIFY_HARNESS_FAST=1 the task
// waits 0.2 s before its first pass and sleeps 1 s per pass. Prints
// "ready traps=0|1" once the task runs. The control socket
// $APPLIANCE_ROOT/sim/harness.ctl takes one command per line and answers
// one line:
//   set KEY VALUE              sets a parameter (no commit)
//   commit                     commits and saves the parameter file
//   post EVENT VALUE T1 T2 T3 T4
//                              posts the event (texts: "-" for empty) and
//                              signals it, as a poster does
//   clock at=YYYY-MM-DDTHH:MM:SS  fixes the wall clock at that local time
//   ticks +N                   moves the tick clock on
//   hup                        the task's reload (its record's)
//   postonly EVENT VALUE T1 T2 T3 T4
//                              posts without a signal (the next signal or
//                              pass takes it)
//   posttime N EVENT           times N posts of EVENT (no signal) from
//                              this thread: "ok P50 P99" in nanoseconds
//   tan                        the current TAN
//   pollnow                    asks for a mailbox poll at the next wake
//                              (as the e-mail page's "checknow" does)
//   fin                        posts pmFIN to the task
//   agenthup                   posts the SNMP agent's reload (PM_RELOAD)
//   agentfin                   ends the SNMP agent; "ok" once it is down
//   stackmark                  the task thread's stack bytes touched so far
//   beforestop                 runs the services' steps of the orderly end
//                              that come before the tasks are told to end
//                              (the notification task's last mail pass);
//                              "ok" once they are over
// With NOTIFY_HARNESS_FAST=1 and NOTIFY_HARNESS_LOOP=N the pass sleeps N
// ticks instead of 1 s.
// SIGTERM ends every task and exits 0.
#include "test_namespace.h"
#include "harness_runtime.h"
#include "stack_mark.h"
#include "board_control.h"
#include "gpio.h"
#include "iface.h"
#include "moni.h"
#include "notify_task.h"
#include "notify_services.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"
#include "simboard.h"
#include "service_record.h"
#include "snmp_agent.h"
#include "snmp_service.h"
#include "strutil.h"
#include "task.h"
#include "ticks.h"
#include "wallclock.h"
#include "../../src/sim/line_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {
std::atomic<bool> g_term{false};
// The harness's services, for "beforestop".
const ServiceList* g_services = nullptr;

void onTerm(int) { g_term = true; }

int postNotify(PipeMsg msg)
{
    const int id = notifyTid.load();
    return id < 0 ? -1 : Task::postById(id, &msg);
}

const char* text(const std::string& s)
{
    return s == "-" ? "" : s.c_str();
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
    if (cmd == "commit")
        return "ok " + std::to_string(paramTable().commitAndSave());
    if (cmd == "post" || cmd == "postonly") {
        std::istringstream in(rest);
        std::string event, value, t[4] = {"-", "-", "-", "-"};
        in >> event >> value >> t[0] >> t[1] >> t[2] >> t[3];
        if (event.empty() || value.empty())
            return "err want EVENT VALUE T1 T2 T3 T4";
        const uint32_t ev = uint32_t(std::strtoul(event.c_str(), nullptr, 0));
        const int v = int(std::strtol(value.c_str(), nullptr, 0));
        if (!NotiRing::post(ev, v, text(t[0]), text(t[1]), text(t[2]), text(t[3])))
            return "err notifications off";
        if (cmd == "postonly")
            return "ok";
        return NotiRing::signal(ev, v) ? "ok" : "err no task";
    }
    if (cmd == "posttime") {
        std::istringstream in(rest);
        int n = 0;
        std::string event;
        in >> n >> event;
        if (n <= 0 || n > 100000 || event.empty())
            return "err want N EVENT";
        const uint32_t ev = uint32_t(std::strtoul(event.c_str(), nullptr, 0));
        std::vector<long> ns;
        ns.reserve(size_t(n));
        for (int i = 0; i < n; ++i) {
            timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            NotiRing::post(ev, i, "bench", "post", "timing", nullptr);
            clock_gettime(CLOCK_MONOTONIC, &b);
            ns.push_back((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec));
        }
        std::sort(ns.begin(), ns.end());
        return "ok " + std::to_string(ns[size_t(n) / 2]) + " " + std::to_string(ns[size_t(n) * 99 / 100]);
    }
    if (cmd == "clock") {
        struct tm t {};
        const char* end =
            rest.compare(0, 3, "at=") == 0 ? strptime(rest.c_str() + 3, "%Y-%m-%dT%H:%M:%S", &t) : nullptr;
        if (!end || *end)
            return "err want at=YYYY-MM-DDTHH:MM:SS";
        t.tm_isdst = -1;
        wallClockFix(mktime(&t));
        return "ok";
    }
    if (cmd == "hup")
        return postNotify(pmReload) == 0 ? "ok" : "err no task";
    if (cmd == "fin")
        return postNotify(pmFIN) == 0 ? "ok" : "err no task";
    if (cmd == "agentfin") {
        if (Task::postByName(TASK_SNMPD, &pmFIN) <= 0)
            return "err no agent";
        for (int i = 0; i < 1000 && snmpAgentUp(); ++i)
            usleep(5000);
        return snmpAgentUp() ? "err still up" : "ok";
    }
    if (cmd == "agenthup")
        return Task::postByName(TASK_SNMPD, &pmReload) > 0 ? "ok" : "err no agent";
    if (cmd == "tan")
        return std::string("ok ") + Tan;
    if (cmd == "pollnow")
        return NotiRing::signal(evPop3Now, 0) ? "ok" : "err no task";
    if (cmd == "beforestop") {
        if (!g_services)
            return "err no services";
        beforeStopServices(*g_services);
        return "ok";
    }
    if (cmd == "stackmark")
        return "ok " + std::to_string(taskStackMark("Notify"));
    bool handled = false;
    std::string board = boardCommand(line, &handled);
    return handled ? board : "err unknown command";
}
}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!harnessMayRun("notify_harness"))
        return 2;
    catchStopSignals(onTerm);

    HarnessRuntime need;
    need.varDir = true;
    startHarnessRuntime(need);

    LineServer control;
    if (!control.start(simPath("harness.ctl"), command)) {
        std::printf("notify_harness: no control socket\n");
        return 1;
    }
    // As the start-up does: the agent's record first, its trap-target flag
    // and its library's trap sender to the task's.
    if (_snmpp == -1)
        _snmpp = 161;
    NotifyService& task = notifyService();
    task.trapSender = snmpTrapSender;
    task.trapTargets = snmpTrapTargets;
    const char* fast = std::getenv("NOTIFY_HARNESS_FAST");
    if (fast && *fast == '1') {
        task.startWaitTicks = 20;
        task.loopTicks = 100;
        if (const char* loop = std::getenv("NOTIFY_HARNESS_LOOP"))
            task.loopTicks = std::atoll(loop);
    }
    const ServiceList services = {&snmpService(), &task};
    g_services = &services;
    const ServiceList agent = {services[0]};
    startServices(agent);
    if (snmpLastStart().started)
        for (int i = 0; i < 2000 && !snmpAgentUp(); ++i)
            usleep(5000);
    const ServiceList notification = {services[1]};
    startServices(notification);
    for (int i = 0; i < 1000 && notifyTid.load() < 0; ++i)
        usleep(5000);
    if (notifyTid.load() < 0) {
        std::printf("notify_harness: task not started\n");
        return 1;
    }
    std::printf("ready traps=%d\n", int(snmpTrapTargets()));

    while (!g_term)
        usleep(10000);
    PipeMsg fin = pmFIN;
    Task::postAll(&fin);
    for (int i = 0; i < 1000 && Task::tasksAlive.load() > 0; ++i)
        usleep(10000);
    control.stop();
    g_services = nullptr;
    stopServices(services);
    const int left = Task::tasksAlive.load();
    std::printf("notify_harness: ended, %d tasks left\n", left);
    return left == 0 ? 0 : 1;
}
