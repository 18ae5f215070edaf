// The SNMP agent task with the least runtime it needs, on the simulated
// board: for the end-to-end tests and benchmarks until the start-up
// sequence starts the agent itself.
//
//   APPLIANCE_ROOT=<root> APPLIANCE_SIM=1 snmp_harness
//
// The root holds proc/product_params and optionally etc/params.dat. With
// SNMP_HARNESS_NO_IFACE=1 there is no management interface, so the agent's
// sockets stay unbound. Prints "ready" once the agent is up. The control
// socket $APPLIANCE_ROOT/sim/harness.ctl takes one command per line and
// answers one line:
//   set KEY VALUE    sets a parameter (no commit)
//   get KEY          its value text
//   commit           commits and saves the parameter file
//   hup              posts the agent's reload (PM_RELOAD) to "NET-SNMPD"
//   fin              posts pmFIN to "NET-SNMPD"
//   post FLAGS DATA  posts {FLAGS, 0, DATA} to "NET-SNMPD"
//   traps N          a thread of its own sends N traps through the library,
//                    one a millisecond
//   hold MS          holds the library mutex for MS milliseconds
//   trapstat         "ok sent=S refused=R running=0|1"
//   stackmark        the agent thread's stack bytes touched so far
//   heap             mallinfo2's bytes in use
// The harness exits with the process's exit code once no task is left;
// SIGTERM ends every task.
#include "test_namespace.h"
#include "harness_runtime.h"
#include "stack_mark.h"
#include "iface.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"
#include "simboard.h"
#include "service_record.h"
#include "snmp_agent.h"
#include "snmp_service.h"
#include "task.h"
#include "../../src/sim/line_server.h"

#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {
std::atomic<bool> g_term{false};
std::atomic<int> g_sent{0}, g_refused{0};
std::atomic<bool> g_sending{false};
std::thread g_trapThread;

void onTerm(int) { g_term = true; }


int postAgent(uint32_t flags, int32_t data2)
{
    PipeMsg m{0, flags, 0, data2};
    return Task::postByName(TASK_SNMPD, &m);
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
    if (cmd == "commit")
        return "ok " + std::to_string(paramTable().commitAndSave());
    if (cmd == "hup")
        return postAgent(PM_RELOAD, 0) > 0 ? "ok" : "err no agent";
    if (cmd == "fin")
        return postAgent(PM_FIN, 0) > 0 ? "ok" : "err no agent";
    if (cmd == "post") {
        unsigned flags = 0;
        int data = 0;
        if (std::sscanf(rest.c_str(), "%i %i", &flags, &data) != 2)
            return "err want FLAGS DATA";
        return postAgent(flags, data) > 0 ? "ok" : "err no agent";
    }
    if (cmd == "traps" && !rest.empty()) {
        if (g_sending)
            return "err busy";
        if (g_trapThread.joinable())
            g_trapThread.join();
        int n = std::atoi(rest.c_str());
        g_sending = true;
        g_trapThread = std::thread([n] {
            for (int i = 0; i < n; ++i) {
                // enterpriseSpecific (6), specific trap 1
                if (snmpSendTrap(6, 1, 1000))
                    ++g_sent;
                else
                    ++g_refused;
                usleep(1000);
            }
            g_sending = false;
        });
        return "ok";
    }
    if (cmd == "hold" && !rest.empty()) {
        // Keeps the agent out of the library for a while, from a thread of
        // its own: what arrives meanwhile meets in one select.
        int ms = std::atoi(rest.c_str());
        std::thread([ms] {
            SnmpLibraryLock lock;
            usleep(useconds_t(ms) * 1000);
        }).detach();
        return "ok";
    }
    if (cmd == "trapstat")
        return "ok sent=" + std::to_string(g_sent.load()) + " refused=" + std::to_string(g_refused.load()) +
               " running=" + (g_sending ? "1" : "0");
    if (cmd == "stackmark")
        return "ok " + std::to_string(taskStackMark(TASK_SNMPD));
    if (cmd == "heap")
        return "ok " + std::to_string(mallinfo2().uordblks);
    return "err unknown command";
}
}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!harnessMayRun("snmp_harness"))
        return 2;
    catchStopSignals(onTerm);

    HarnessRuntime need;
    need.gpio = false;
    need.moniLog = false;
    need.varDir = true;
    startHarnessRuntime(need);
    const char* noIface = std::getenv("SNMP_HARNESS_NO_IFACE");
    if (noIface && *noIface == '1')
        pif = nullptr;

    LineServer control;
    if (!control.start(simPath("harness.ctl"), command)) {
        std::printf("snmp_harness: no control socket\n");
        return 1;
    }
    // As start-up does: the port's default, then the agent's record.
    if (_snmpp == -1)
        _snmpp = 161;
    const ServiceList services = {&snmpService()};
    startServices(services);
    const SnmpStartResult agent = snmpLastStart();
    if (!agent.started) {
        std::printf("snmp_harness: agent not started\n");
        return 1;
    }
    for (int i = 0; i < 2000 && !snmpAgentUp() && Task::tasksAlive.load() > 0; ++i)
        usleep(5000);
    std::printf("ready up=%d traps=%d\n", snmpAgentUp() ? 1 : 0, int(agent.trapTargets));

    bool finSent = false;
    while (Task::tasksAlive.load() > 0) {
        if (g_term && !finSent) {
            PipeMsg fin = pmFIN;
            Task::postAll(&fin);
            finSent = true;
        }
        usleep(10000);
    }
    stopServices(services);
    if (g_trapThread.joinable())
        g_trapThread.join();
    control.stop();
    std::printf("snmp_harness: traps sent=%d refused=%d\n", g_sent.load(), g_refused.load());
    std::printf("snmp_harness: ended, exit %d\n", Task::global_return);
    return Task::global_return;
}
