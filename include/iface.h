// Library: platform.
// The program's handle on one Linux network interface.
//
// All IPv4 interface requests go through the object's own datagram socket;
// the requests of one interface are serialised by its mutex.
#pragma once
#include <pthread.h>
#include <cstdio>

class IpAddr;
class HwAddr;

class IFace {
public:
    constexpr IFace() = default;
    ~IFace();
    IFace(const IFace&) = delete;
    IFace& operator=(const IFace&) = delete;

    void lock() { pthread_mutex_lock(&mutex); }
    void unlock() { pthread_mutex_unlock(&mutex); }

    // Opens the request socket; true when it is valid.
    bool openSocket();
    // The device's flags (device: an interface or alias name, default the
    // object's name). False without a socket.
    bool getFlags(int& flags, const char* device = nullptr);
    // IFF_UP; with both, IFF_UP and IFF_RUNNING.
    bool isUp(const char* device = nullptr, bool both = false);
    bool isRunning();
    // The IPv4 address of the interface or of its VLAN device vlanId; false
    // (out untouched) when it has none.
    bool getAddress(IpAddr& out, int vlanId = -1);
    // Sets the IPv4 address; a change of an existing address is announced
    // to every task. True at once when the address is already there.
    bool setAddress(const IpAddr& addr, const char* device = nullptr);
    // Netmask of the first prefix bits; prefixes above 31 are refused.
    bool setPrefixLength(int prefix, const char* device = nullptr);
    bool getHwAddr(HwAddr& out);
    // IPv4 route entry; metric 5 on a VLAN device (name with '.').
    bool addDefaultRoute(const IpAddr& dst, const IpAddr& gateway, const IpAddr& mask,
                         const char* device = nullptr);
    // Deletes the default route through gateway (0: whatever default route
    // the interface has).
    bool delDefaultRoute(const IpAddr& gateway);
    // Joins the Ethernet group of an IPv4 multicast group on the interface
    // or its VLAN device; IPv6 groups are refused.
    bool addMulticast(const IpAddr& group, int vlanId = -1);
    // An IPv6 address of the device (default: the interface) from the
    // kernel's list, with its scope in scopeId: the first global or site
    // address, else the last one listed. False when it has none.
    bool getIpv6Address(IpAddr& out, const char* device = nullptr);
    // True when the link is up; flags (optional) receives the port marks
    // (0x10, 0x20 left port, 1, 2 right port).
    bool linkState(unsigned* flags = nullptr);

    int fd = -1;
    const char* name = "";
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

private:
    const char* device(const char* d) const { return d ? d : name; }
};

// Reads "/proc/net/if_inet6" lines from f's position for device: each of
// its addresses goes to out (scope in scopeId) and prefix; true at once for
// a global (0) or site (0x40) scope, else true at the end when any was seen.
bool findInet6Address(FILE* f, IpAddr& out, int& prefix, const char* device);

// The Ethernet and the Wi-Fi interface, and the one in use (eth0 at start).
extern IFace eth0;
extern IFace wlan;
extern IFace* pif;
extern const char* const ethFace;  // "eth0"
extern const char* const wifFace;  // "wlan0"
