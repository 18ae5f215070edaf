// The notification task's traps through the agent library: its variable
// lists become the library's, sent under the library lock.
#include "snmp_agent.h"
#include "trap_sender.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <memory>
#include <vector>

// The library's trap targets, as its configuration reading builds them
// (agent_trap.c; the record is the same in every 5.x release, and the list
// is only touched with the library lock held).
extern "C" {
struct trap_sink {
    netsnmp_session* sesp;
    trap_sink* next;
    int pdutype;
    int version;
};
extern trap_sink* sinks;
}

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

// Every sending call of the library goes to all its targets and converts
// the trap for each target's version: an SNMPv1 target would get the
// SNMPv3 notification converted (without the event number), and an SNMPv3
// target the SNMPv1 trap. While one of these is alive, the library's list
// holds only the targets of one kind; the whole list comes back with its
// order when it ends.
class OnlyTargets {
public:
    explicit OnlyTargets(bool v1) : head_(sinks)
    {
        for (trap_sink* s = sinks; s; s = s->next)
            all_.push_back(s);
        trap_sink* kept = nullptr;
        trap_sink** tail = &kept;
        for (trap_sink* s : all_)
            if ((s->version == SNMP_VERSION_1) == v1) {
                *tail = s;
                tail = &s->next;
            }
        *tail = nullptr;
        sinks = kept;
    }
    ~OnlyTargets()
    {
        for (size_t i = 0; i < all_.size(); ++i)
            all_[i]->next = i + 1 < all_.size() ? all_[i + 1] : nullptr;
        sinks = head_;
    }
    OnlyTargets(const OnlyTargets&) = delete;
    OnlyTargets& operator=(const OnlyTargets&) = delete;

private:
    trap_sink* head_;
    std::vector<trap_sink*> all_;
};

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
        if (!lock_)
            return;
        OnlyTargets v1(true);
        send_easy_trap(generic, specific);
    }
    void v1Trap(int generic, int specific, const TrapVarList& vars) override
    {
        if (!lock_)
            return;
        netsnmp_variable_list* list = libraryList(vars);
        OnlyTargets v1(true);
        send_trap_vars(generic, specific, list);
        snmp_free_varbind(list);
    }
    void v3Trap(const TrapVarList& vars) override
    {
        if (!lock_)
            return;
        netsnmp_variable_list* list = libraryList(vars);
        OnlyTargets others(false);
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
