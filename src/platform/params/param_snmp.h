// The steps of an SNMP SET that the parameter classes share. Each class
// keeps its own reading and checking of the value; what is alike in every
// one lives here, so that the classes cannot drift apart in it.
#pragma once
#include "param.h"
#include <cstddef>

// One SET phase of a value that is replaced whole (the addresses). RESERVE1
// refuses a value that SNMP does not serve before reserve() checks the
// form; ACTION is action(), which keeps the old value in kept; COMMIT is
// commit(); UNDO puts kept back as current without a changed mark. The
// other phases have nothing to do.
template <class V, class Reserve, class Action, class Commit>
int snmpSetWhole(Param& p, int mode, V& current, const V& kept, Reserve reserve, Action action, Commit commit)
{
    switch (mode) {
    case psnmp::kReserve1:
        if (p.getFlags() & (PF_HIDDEN | PF_NOSNMP))
            return psnmp::kNoSuchName;
        return reserve();
    case psnmp::kAction:
        return action();
    case psnmp::kCommit:
        return commit();
    case psnmp::kUndo:
        p.lock();
        current = kept;
        p.unlock();
        p.setChanged(false);
        return 0;
    default:
        return 0;
    }
}

// A value sent as exactly size raw bytes: 0, or the SNMP error status.
inline int snmpBytesLength(const void* value, size_t length, size_t size)
{
    return length != size || !value ? psnmp::kWrongLength : 0;
}

// The same, also of the SNMP type wanted.
inline int snmpBytesForm(int type, const void* value, size_t length, int wanted, size_t size)
{
    return type != wanted ? psnmp::kWrongType : snmpBytesLength(value, length, size);
}

// An SNMP INTEGER or Gauge32, which arrives as the agent library's long (or
// as 32 bits): 0 with *out set, or the SNMP error status.
int snmpInteger(const void* value, int type, size_t length, long* out);

// A text value: a null one or one of 1025 bytes and more is of the wrong
// length; one with a NUL byte inside or one that p does not accept is of
// the wrong value. 0 when p takes it.
int snmpTextValue(Param& p, const void* value, size_t length);
