// Library: platform.
// One socket of any kind the program uses: TCP and UDP over IPv4 or IPv6,
// local (Unix) datagram sockets and Ethernet packet sockets, with its
// interface, VLAN, addresses, state and owning task.
//
// Every blocking wait also watches the owner's message pipe when the
// waiting thread is the owner, so a task blocked on a socket still handles
// its messages: PM_FIN ends it there, PM_HUP ends the wait early.
#pragma once
#include "ip_addr.h"
#include <sys/uio.h>
#include <cstdint>

class IFace;
class Task;
struct ioBuffer;

// The negative results of the stream calls (TcpConnection, tcp.h), which
// callers tell apart; kConnTimedOut is also the *error of a wait below
// that timed out.
enum ConnResult : int {
    kConnNoConnection = -1,  // no connection, or a write's wait for room failed
    kConnTimedOut = -2,      // the call's limit passed
    kConnClosed = -3,        // closed by the peer (FIN, or TLS close_notify)
    kConnBroken = -4,        // broken: condition is Broken
};

class Connection {
public:
    enum State { Closed = 0, Listening = 1, Connected = 3 };
    enum Condition { TimedOut = 1, Broken = 2 };

    Connection(Task* owner = nullptr, IFace* iface = nullptr, int vlanId = -1);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Creates the socket (closing an open one first); an IPv6 socket that
    // cannot be made becomes IPv4.
    bool socket(int family, int type, int protocol = 0);
    bool close();
    void reset() { close(); }

    bool setNonBlocking();
    bool setBlocking();
    bool reuseAddr();
    bool set_nagleon();
    bool set_maxseg(int size);
    int get_maxseg();
    bool noMulticastLoop();
    bool setDontRoute();
    bool setMulticastTtl(int ttl);

    // SO_BINDTODEVICE to the interface, or its VLAN device "name.vlanId".
    bool bindToDevice();
    // Binds port: to the VLAN row's IPv4 address (vlanIndex >= 1), to all
    // addresses (any) or to the interface's current address.
    bool bind(int port, bool any, int vlanIndex);
    bool listen(int backlog);
    // Accepts a connection of listeningFd into this object.
    bool acceptFrom(int listeningFd);
    // Connects to peer; ticks > 0 limits a TCP attempt, 0 means no limit.
    bool connect(int ticks);
    // The bound address, else the interface's current one for the VLAN.
    bool localAddr(IpAddr* out);

    // Waits for the socket to become readable (writable) for ticks
    // (negative = forever, 0 = poll). False with *error kConnTimedOut (-2) after a time-out
    // (wait4write with ticks 0 returns true then), -19 for a closed socket,
    // -errno for a failed wait; a PM_HUP ends the wait with false.
    bool wait4read(int64_t ticks, int* error, bool retryOnInterrupt);
    bool wait4write(int64_t ticks, int* error, bool retryOnInterrupt);

    // One datagram into buf; its length, or -1 (nothing came, or it filled
    // the whole free space and may be cut), or recv's result.
    int recvDatagram(ioBuffer& buf, int64_t ticks);
    // Sends the bytes to the peer (write() when connected); once: a single
    // attempt. Bytes sent, or -errno.
    int sendDatagram(const char* data, int length, bool once);
    int writev(const iovec* iov, int count);

    // Multicast member of group on port, after waiting for an interface
    // address; the 255.255.255.255 constant binds to all addresses only.
    bool joinGroup(int port, const IpAddr& group, bool dontRoute);
    bool bindOrJoin(int port, bool shared, bool dontRoute, bool any);

    // Local datagram sockets. path null: a generated name under /var.
    bool openUnix(const char* path);
    bool connectUnix(const char* serverPath);
    // A connected local client of the calling task, or null.
    static Connection* newUnixClient(const char* serverPath);
    static void deleteUnix(Connection* c);

    // Packet sockets.
    int ifIndex();
    bool rawBind(int ifindex, const uint8_t mac[6]);
    int rawSend(const char* data, int length, bool once);
    // One frame's payload into buf; *pktType (when given) receives the
    // frame's sll_pkttype (PACKET_HOST: addressed to this host), -1 when
    // nothing was read.
    int rawRead(ioBuffer& buf, int64_t ticks, int* pktType = nullptr);

    int port = 0;
    int family = 0;
    int type = 0;
    int fd = -1;
    int vlanId = -1;
    IFace* iface = nullptr;
    int state = Closed;
    IpAddr local;
    IpAddr peer;
    Task* owner = nullptr;
    int condition = 0;
    int flags = 0;
    // Set by setNonBlocking (cleared by setBlocking, close and a new
    // socket): the descriptor is known to be non-blocking, and the TLS
    // reads and writes skip asking the kernel for its mode every call. The
    // descriptor's mode must then change only through these calls.
    bool nonBlocking = false;

protected:
    // The pipe a wait of the calling thread may watch: the owner's when the
    // caller is the owner task, else none (-1).
    int ownerPipe() const;
    bool waitFor(short events, int64_t ticks, int* error, bool retryOnInterrupt, bool pollOk);
};

// SO_BINDTODEVICE of fd to the management interface (pif), on the
// management VLAN's device when there is one. setsockopt's result; 0 for
// a descriptor below 1.
int force2face(int fd);

// The device name of iface for vlanId ("name" or "name.vlanId"; "NoIFace"
// without an interface) in a 16-byte buffer.
void deviceName(const IFace* iface, int vlanId, char out[16]);

// Sleeps ticks as a task wait of the calling thread's task (messages keep
// being handled), or plainly outside tasks.
void taskSleep(int64_t ticks);
