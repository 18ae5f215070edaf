// The agent library's main program and select loop, run inside the
// "NET-SNMPD" task: the task's message pipe joins the select, so pmFIN
// stops the agent and PM_RELOAD (its record's reload) makes it re-read its
// configuration.
#include "agent.h"
#include "agent_lock.h"
#include "applog.h"
#include "auth_limit.h"
#include "connection.h"
#include "engine_state.h"
#include "paths.h"
#include "snmp_agent.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

// The library's modules used here. Debian ships no headers for them.
extern "C" {
void init_icmp(void);
void init_ifTable(void);
void init_ip(void);
void init_system_mib(void);
void init_tcp(void);
void init_udp(void);
void init_snmp_mib(void);
void init_sysORTable(void);
void init_vacm_vars(void);
void init_interface(void);
void init_var_route(void);
void init_at(void);
void init_tcpTable(void);
void init_udpTable(void);
void init_snmpEngine(void);
void init_snmpMPDStats(void);
void init_usmStats(void);
void init_usmUser(void);
void init_vacm_context(void);
extern int netsnmp_running;
}

namespace {
const char kApp[] = "snmpd";
int g_reconfig = 0;
AgentLibraryGuard* g_guard = nullptr;

struct Module {
    const char* name;
    void (*init)();
};

// In this order; the maker's two modules first. Debian builds the
// interfaces group as the if-mib module ifTable.
const Module kModules[] = {
    {"vyrAutoMib", init_vyrAutoMib},
    {"vyr_mib", init_vyr_mib},
    {"icmp", init_icmp},
    {"ifTable", init_ifTable},
    {"ip", init_ip},
    {"system_mib", init_system_mib},
    {"tcp", init_tcp},
    {"udp", init_udp},
    {"snmp_mib", init_snmp_mib},
    {"sysORTable", init_sysORTable},
    {"vacm_vars", init_vacm_vars},
    {"interface", init_interface},
    {"var_route", init_var_route},
    {"at", init_at},
    {"tcpTable", init_tcpTable},
    {"udpTable", init_udpTable},
    {"snmpEngine", init_snmpEngine},
    {"snmpMPDStats", init_snmpMPDStats},
    {"usmStats", init_usmStats},
    {"usmUser", init_usmUser},
    {"vacm_context", init_vacm_context},
};

void initModules()
{
    for (const Module& m : kModules)
        if (should_init(m.name))
            m.init();
}

void reconfigure()
{
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hup, nullptr);
    g_reconfig = 0;
    snmp_log(LOG_INFO, "Reconfiguring daemon\n");
    netsnmp_logging_restart();
    snmp_log(LOG_INFO, "NET-SNMP version %s restarted\n", netsnmp_get_version());
    update_config();
    pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
}

// Makes room in a set for descriptor fd.
void fit(netsnmp_large_fd_set* set, int fd)
{
    if (fd >= int(set->lfs_setsize))
        netsnmp_large_fd_set_resize(set, fd + 1);
}

// One task message from the blocking pipe; the data words of flags other
// than FIN and RELOAD are ignored.
void takeMessage(int fd, netsnmp_large_fd_set* bound)
{
    PipeMsg msg{};
    char* p = reinterpret_cast<char*>(&msg);
    size_t got = 0;
    while (got < sizeof msg) {
        ssize_t n = read(fd, p + got, sizeof msg - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        got += size_t(n);
    }
    if (msg.flags & PM_FIN) {
        netsnmp_running = 0;
    } else if (msg.flags & PM_RELOAD) {
        LOGF_DEBUG("snmp", kLogStderr, "snmpd/select message HUP call msgHdlr");
        snmpdTaskMsgHdlr(PM_RELOAD);
        NETSNMP_LARGE_FD_ZERO(bound);
        g_reconfig = 1;
    }
}
}  // namespace

int snmpd_receive()
{
    int fd = snmpdTaskMsgFd();
    netsnmp_large_fd_set bound, readfds, writefds, exceptfds;
    netsnmp_large_fd_set_init(&bound, FD_SETSIZE);
    netsnmp_large_fd_set_init(&readfds, FD_SETSIZE);
    netsnmp_large_fd_set_init(&writefds, FD_SETSIZE);
    netsnmp_large_fd_set_init(&exceptfds, FD_SETSIZE);
    NETSNMP_LARGE_FD_ZERO(&bound);
    g_reconfig = 0;
    int result = 0;

    while (netsnmp_running) {
        if (g_reconfig)
            reconfigure();
        struct timeval timeout = {INT_MAX, 0};
        struct timeval* tvp = &timeout;
        NETSNMP_LARGE_FD_ZERO(&readfds);
        NETSNMP_LARGE_FD_ZERO(&writefds);
        NETSNMP_LARGE_FD_ZERO(&exceptfds);
        int count = 0, block = 0;
        snmp_select_info2(&count, &readfds, tvp, &block);
        if (block == 1)
            tvp = nullptr;
        // Every agent socket is bound to the management interface once,
        // on the first pass it is selected on.
        for (int d = 0; d < count; ++d) {
            if (NETSNMP_LARGE_FD_ISSET(d, &readfds)) {
                fit(&bound, d);
                if (!NETSNMP_LARGE_FD_ISSET(d, &bound)) {
                    force2face(d);
                    NETSNMP_LARGE_FD_SET(d, &bound);
                }
            }
        }
        netsnmp_external_event_info2(&count, &readfds, &writefds, &exceptfds);
        // Descriptor 0 is a valid pipe when standard input is closed.
        if (fd >= 0) {
            fit(&readfds, fd);
            NETSNMP_LARGE_FD_SET(fd, &readfds);
            if (count < fd + 1)
                count = fd + 1;
        }
        int n;
        for (;;) {
            g_guard->release();
            n = netsnmp_large_fd_set_select(count, &readfds, &writefds, &exceptfds, tvp);
            int err = errno;
            g_guard->acquire();
            errno = err;
            if (n >= 0 || errno != EINTR || !netsnmp_running || g_reconfig)
                break;
        }
        if (n > 0 && fd >= 0 && NETSNMP_LARGE_FD_ISSET(fd, &readfds)) {
            takeMessage(fd, &bound);
            NETSNMP_LARGE_FD_CLR(fd, &readfds);
            --n;
        }
        if (n > 0) {
            netsnmp_dispatch_external_events2(&n, &readfds, &writefds, &exceptfds);
            if (n > 0)
                snmpReadGuarded(&readfds, count);
        } else if (n == 0) {
            snmp_timeout();
        } else if (n == -1) {
            if (errno != EINTR) {
                snmp_log_perror("select");
                result = -1;
                break;
            }
            continue;
        } else {
            snmp_log(LOG_ERR, "select returned %d\n", n);
            result = -1;
            break;
        }
        snmp_store_if_needed();
        run_alarms();
        netsnmp_check_outstanding_agent_requests();
    }
    netsnmp_large_fd_set_cleanup(&bound);
    netsnmp_large_fd_set_cleanup(&readfds);
    netsnmp_large_fd_set_cleanup(&writefds);
    netsnmp_large_fd_set_cleanup(&exceptfds);
    if (result == 0)
        snmp_log(LOG_INFO, "Received TERM or STOP signal...  shutting down...\n");
    return result;
}

void snmpd_main(const char* path)
{
    {
        AgentLibraryGuard guard;
        g_guard = &guard;
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_MASTER, 0);
        netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_TIMEOUT, -1);
        netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_RETRIES, -1);
        netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_CACHE_TIMEOUT, 5);
        // No "Connection from UDP: ..." line per request.
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID,
                               NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);
        snmp_log_syslogname(kApp);
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, kApp);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG, path);
        // The library's persistent store under the appliance root; every
        // object identifier here is numeric, so no MIB file is read.
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR,
                              sysPath("/var/lib/snmp").c_str());
        // Its configuration folder too: the certificate manager looks there.
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR,
                              sysPath("/etc/snmp").c_str());
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
        static char noMibs[] = "mibs :";
        netsnmp_config_remember(noMibs);
        // The boot counter goes on from the last start's.
        rememberEngineState(get_persistent_directory());
        // No SMUX peer listener: nothing here speaks SMUX, and the library
        // would open it on every address, whatever the agent's interface.
        static bool noSmux = false;
        if (!noSmux) {
            static char smux[] = "-smux";
            add_to_init_list(smux);
            noSmux = true;
        }
        LOGF_INFO("snmp", kLogStderr, "%s(%s)...", "snmpd_main", path);
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);  // master
        if (init_agent(kApp) != 0) {
            snmp_log(LOG_ERR, "Agent initialization failed\n");
        } else {
            initModules();
            init_snmp(kApp);
            if (init_master_agent() != 0) {
                snmp_log(LOG_ERR, "Server Exiting with code 1\n");
            } else {
                g_snmpAgentUp = true;
                snmp_store(kApp);
                snmp_log(LOG_INFO, "NET-SNMP version %s\n", netsnmp_get_version());
                netsnmp_addrcache_initialise();
                if (!netsnmp_ds_get_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_QUIT_IMMEDIATELY))
                    snmpd_receive();
                g_snmpAgentUp = false;
                snmp_shutdown(kApp);
                shutdown_master_agent();
                shutdown_agent();
            }
        }
        g_guard = nullptr;
    }
    snmpdTaskFinish();
}

void snmpdTaskFinish()
{
    if (Task* t = Task::current())
        t->finish();
    for (;;) {
        LOGF_ERROR("snmp", kLogStderr, "Fatal ERROR: no task context for calling finish in ftpd?!");
        sleep(5);
    }
}

int snmpdTaskMsgFd()
{
    Task* t = Task::current();
    return t ? t->pipeFd() : -1;
}

void snmpdTaskMsgHdlr(unsigned flags)
{
    Task* t = Task::current();
    if (!t)
        return;
    PipeMsg msg{0, flags, 0, 0};
    t->msgHdlr(&msg);
}
