// The notification task's traps through the agent library: its variable
// lists become the library's, sent under the library lock.
#include "snmp_agent.h"
#include "trap_sender.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <memory>

namespace {

netsnmp_variable_list* libraryList(const TrapVarList& vars)
{
    netsnmp_variable_list* list = nullptr;
    for (const TrapVar& v : vars) {
        std::vector<oid> name(v.name.begin(), v.name.end());
        switch (v.type) {
        case TrapVar::Integer: {
            long n = long(v.number);
            snmp_varlist_add_variable(&list, name.data(), name.size(), ASN_INTEGER, &n, sizeof n);
            break;
        }
        case TrapVar::TimeTicks: {
            u_long n = u_long(uint32_t(v.number));
            snmp_varlist_add_variable(&list, name.data(), name.size(), ASN_TIMETICKS, &n, sizeof n);
            break;
        }
        case TrapVar::IpAddress: {
            in_addr_t a = htonl(uint32_t(v.number));
            snmp_varlist_add_variable(&list, name.data(), name.size(), ASN_IPADDRESS, &a, sizeof a);
            break;
        }
        case TrapVar::ObjectId: {
            std::vector<oid> value(v.oid.begin(), v.oid.end());
            snmp_varlist_add_variable(&list, name.data(), name.size(), ASN_OBJECT_ID, value.data(),
                                      value.size() * sizeof(oid));
            break;
        }
        case TrapVar::OctetString:
            snmp_varlist_add_variable(&list, name.data(), name.size(), ASN_OCTET_STR, v.text.data(),
                                      v.text.size());
            break;
        }
    }
    return list;
}

class LibraryTraps : public TrapSender {
public:
    bool acquire(int timeoutMs) override
    {
        lock_.reset(new SnmpLibraryLock(timeoutMs));
        if (lock_->ok())
            return true;
        lock_.reset();
        return false;
    }
    void release() override { lock_.reset(); }
    void easyTrap(int generic, int specific) override
    {
        if (lock_)
            send_easy_trap(generic, specific);
    }
    void v1Trap(int generic, int specific, const TrapVarList& vars) override
    {
        if (!lock_)
            return;
        netsnmp_variable_list* list = libraryList(vars);
        send_trap_vars(generic, specific, list);
        snmp_free_varbind(list);
    }
    void v3Trap(const TrapVarList& vars) override
    {
        if (!lock_)
            return;
        netsnmp_variable_list* list = libraryList(vars);
        send_v3trap(list, nullptr);
        snmp_free_varbind(list);
    }
    void count(int n) override
    {
        for (std::atomic<int>& c : TrapsOut)
            if (c.load() != -1)
                c += n;
    }

private:
    std::unique_ptr<SnmpLibraryLock> lock_;
};

}  // namespace

TrapSender* snmpTrapSender()
{
    static LibraryTraps sender;
    return &sender;
}
