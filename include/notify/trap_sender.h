// Library: notify.
// The way the notification task's traps reach the SNMP agent library.
//
// The notification task builds its variable lists as plain data (TrapVar)
// and hands them to a TrapSender; the SNMP agent installs the real sender,
// which turns them into the library's lists under the library lock. The
// default sender never gets the library, so without the agent every trap
// bit stays pending.
//
// Locking: acquire() takes the agent library for one pass of traps (the
// library lock first, the ring lock only afterwards, one slot at a time);
// every send and count happens between acquire() and release(), in the
// notification task's thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One variable of a trap.
struct TrapVar {
    enum Type : char {
        Integer = 'i',
        OctetString = 's',
        TimeTicks = 't',
        ObjectId = 'o',
        IpAddress = 'a',
    };
    std::vector<uint32_t> name;   // the variable's object identifier
    Type type = Integer;
    int64_t number = 0;           // Integer, TimeTicks; IpAddress in host order
    std::string text;             // OctetString
    std::vector<uint32_t> oid;    // ObjectId
};
using TrapVarList = std::vector<TrapVar>;

class TrapSender {
public:
    virtual ~TrapSender();
    // Takes the agent library: false when the agent is not up or the
    // library lock was not had within timeoutMs (nothing was taken).
    virtual bool acquire(int timeoutMs);
    // Ends what acquire() took.
    virtual void release();
    // SNMPv1 generic trap with its specific code, no variables; to the
    // SNMPv1 targets only.
    virtual void easyTrap(int generic, int specific);
    // SNMPv1 trap with the given generic and specific codes and variables;
    // to the SNMPv1 targets only.
    virtual void v1Trap(int generic, int specific, const TrapVarList& vars);
    // SNMPv3 notification: vars begin with the header of v3TrapHeader; to
    // every target that is not SNMPv1.
    virtual void v3Trap(const TrapVarList& vars);
    // Adds n to the trap counter of every configured target.
    virtual void count(int n);
};

// The sender that sends nothing (acquire answers false): the notification
// task's when no agent provides one.
TrapSender* noTrapSender();
