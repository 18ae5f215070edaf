// The agent task and its start at process start-up.
#include "agent.h"
#include "paths.h"
#include "ptable.h"
#include "paramdefs.h"
#include "snmp_agent.h"

#include <fcntl.h>

#include <string>

SnmpD::SnmpD() : Task(TASK_SNMPD) {}

void SnmpD::run()
{
    std::string path = sysPath("/var/snmpd.conf");
    snmpd_main(path.c_str());
}

unsigned SnmpD::msgHdlr(PipeMsg* msg)
{
    if (msg->flags & PM_RELOAD) {
        // TrapsOut follows the new parameters; the notification task keeps
        // the flag it got at start-up.
        uint8_t discarded = 0;
        writeSnmpdConf(&discarded);
    }
    return msg->flags;
}

bool startSnmpAgent(uint8_t* trapsConfigured)
{
    PTable& t = paramTable();
    Param* v1 = t.find(pk::snmpv1);
    Param* v3 = t.find(pk::snmpv3);
    if (!(v1 && v1->isOn()) && !(v3 && v3->isOn()))
        return false;
    SnmpD* task = new SnmpD;
    *trapsConfigured = 0;
    writeSnmpdConf(trapsConfigured);
    // The agent loop reads whole messages from its pipe.
    int fd = task->pipeFd();
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (task->start(0x10000) < 0) {
        delete task;
        return false;
    }
    return true;
}
