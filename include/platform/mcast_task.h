// Library: platform.
// Base task of the multicast discovery responders (SLP, mDNS): the
// datagram sockets of the service port on the plain interface and on every
// port VLAN, and one receive over all of them and the task's pipe.
//
// The sockets are made again only while receive() waits between two
// datagrams, when the responder holds none of them: a reload or address
// change handled in any other wait of the task (a datagram being read, an
// answer being sent, a group join of a rebuild) is kept and carried out by
// the next receive() before it waits. Only the task's own thread touches
// the sockets.
#pragma once
#include "ip_addr.h"
#include "task.h"

#include <pthread.h>
#include <cstdint>

class Connection;
class IFace;
struct ioBuffer;

class MCastTask : public Task {
public:
    static constexpr int kRows = 22;  // the plain interface and VLANs 1-21
    static constexpr int kSlots = 5;  // unicast, v4Group, group3, group4, v6Group

    // Copies the groups; a null third or fourth group stays unset.
    MCastTask(const char* name, int port, const IpAddr* v6Group, const IpAddr* v4Group,
              const IpAddr* group3 = nullptr, const IpAddr* group4 = nullptr);
    // Closes every socket.
    ~MCastTask() override;
    // PM_RELOAD (the responder's record's reload) rebuilds every socket,
    // PM_ADDRCHG rebinds the unicast ones; both bits are consumed, and so
    // is PM_HUP, which does nothing here. Handled inside receive()'s wait
    // they take effect at once (a subclass sees reopened right after this
    // call), handled in any other wait they are kept for the next
    // receive(), which hands them to msgHdlr once more before it waits.
    unsigned msgHdlr(PipeMsg* msg) override;

    // Creates the sockets of every row; false after a failure that closed
    // them all.
    bool openSockets(IFace* iface, bool bindAny);
    // A non-blocking unicast datagram socket on the port, bound to the
    // row's device.
    bool openUnicast(Connection* c, int family, bool bindAny);
    // Closes and deletes every socket.
    void closeSockets();
    // Waits for a datagram on any socket (ticks <= 0: without limit), serving
    // the task's messages meanwhile (kept reloads first). from = the socket
    // it came in on, replyVia = the socket to answer through; both stay
    // valid until the next receive(). The datagram's length, or -1.
    int receive(ioBuffer& buf, int64_t ticks, Connection*& from, Connection*& replyVia);

    int port;
    IpAddr v6Group;
    IpAddr v4Group;
    IpAddr group3;
    IpAddr group4;
    int interfaceCount = 1;
    uint8_t ipv6Usable = 1;  // the interface has a global or site IPv6 address
    uint8_t reopened = 0;    // a reload rebuilt the sockets; the responder clears it
    Connection* sockets[kRows][kSlots] = {};

private:
    void rebuild();
    void rebindUnicast();
    // Held while a message re-creates the sockets.
    pthread_mutex_t socketMutex_ = PTHREAD_MUTEX_INITIALIZER;
    // receive() is handing a message to msgHdlr between two datagrams.
    bool betweenDatagrams_ = false;
    // PM_RELOAD and PM_ADDRCHG handled in another wait, for the next receive().
    unsigned kept_ = 0;
};
