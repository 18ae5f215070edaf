// Library: platform.
// The program's handle on one Linux network interface.
//
// All IPv4 interface requests go through the object's own datagram socket;
// the requests of one interface are serialised by its mutex (held around
// each request, never while messages are posted). PHY registers go through
// the PhyAccess seam under the process-wide miiLock, VLAN devices through
// the VlanOps seam. The two locks are never held together.
#pragma once
#include "ip_addr.h"
#include <pthread.h>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>

class HwAddr;

// One address alias of the interface: the address of a USB port's VLAN
// device (or of a label on the interface). prefix -1 marks it free.
struct AliasRow {
    IpAddr address{false};
    int prefix = -1;
    IpAddr gateway{false};
    int vlanId = 0;
    int aliasNo = -1;
};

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
    bool setFlags(int flags, const char* device = nullptr);
    // Clears IFF_UP of the device.
    bool setDown(const char* device = nullptr);
    // arp_ignore for "all" and "default", then the flags UP, BROADCAST,
    // RUNNING and MULTICAST.
    bool bringUp(const char* device = nullptr);
    // Writes "1" to /proc/sys/net/ipv4/conf/<conf>/arp_ignore.
    static bool setArpIgnore(const char* conf);
    bool setMetric(int metric, const char* device = nullptr);
    // The address of the interface or of its VLAN device vlanId: IPv4 from
    // the interface request; when out carries the IPv6 family, from the
    // kernel's IPv6 address list (getIpv6Address). False when it has none.
    bool getAddress(IpAddr& out, int vlanId = -1);
    // Sets the IPv4 address; a change of an existing address is announced
    // to every task and the network LED refreshed, both after the mutex is
    // released. True at once when the address is already there.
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
    // True when the link is up by the product's rules; flags (optional)
    // receives the port marks (0x10, 0x20 left port, 1, 2 right port).
    bool linkState(unsigned* flags = nullptr);
    // linkState's answer when one was read less than kLinkStateAgeMs ago
    // (by any caller: the supervisor reads it every period), else read
    // now. For pages that show the link: a page costs no PHY request.
    bool recentLinkState(unsigned* flags = nullptr);
    static constexpr long long kLinkStateAgeMs = 1000;
    // What linkState reads (the PHY, sysfs), without keeping the answer.
    bool readLinkState(unsigned* flags);
    // The link as text for the start page ("1000Mbit full duplex", the SSID
    // and band on Wi-Fi); flags from linkState. Returns the text length, 0
    // for no text.
    int linkText(unsigned flags, char* buf, size_t size);
    // speed := 1000; on model 307 the interface's sysfs speed. True when it
    // is above 1000 (the USB server then raises its transfer sizes).
    bool linkFasterThanGigabit(int& speed);

    // VLAN device "<name>.<vlanId>" (ids above 4096 refused) and its removal.
    bool addVlan(int vlanId);
    bool removeVlan(const char* device);

    // PHY register reg at the product's PHY address.
    bool miiAccess(bool write, int reg, uint16_t& value);
    // Clause-22 indirect access to MMD register address of devad.
    bool mmdAccess(int devad, int address, bool write, uint16_t& value);
    // Toggles the loopback bit of the control register twice; true when the
    // read-back differed from the first value.
    bool miiLoopbackToggle();
    // Speed (10, 100, 1000) and duplex of PHY phy from registers 0, 9, 10.
    bool miiSpeedDuplex(int phy, int& speed, bool& full);

    // "<name>", ".<vlanId>" for 0..4096, ":<aliasNo>" for 0..99; at most
    // 15 characters.
    std::string aliasName(int vlanId, int aliasNo) const;
    // The alias rows in use: 0..aliasCount()-1 (USB ports + 1, at most 21).
    static int aliasCount();

    // Down/up cycle, then the route rules of the parameters, IPv6 and the
    // IP-VLANs (re-configuration by the supplicant task).
    bool configure();
    // On a link-local address: ip_router := 0.0.0.0 and a default route
    // without gateway. False otherwise.
    bool linkLocalRoute();
    // Configures alias row n; false for an unchanged row or a failed IPv6
    // address.
    bool configureAlias(int n, const IpAddr& address, int prefix, const IpAddr& gateway, int vlanId);
    // Takes the row's device down (deleting an owned VLAN device) and frees
    // it. False for a free row or n out of range.
    bool removeAlias(int n);
    void removeAllAliases();
    // IPv6 on or off: disable_ipv6, autoconf and accept_ra (on only while
    // IPv6 is on and `ipv6_auto` is on), the static address, the on-link
    // route and the default route through `ipv6_router` when
    // autoconfiguration is off (the default route goes when the router is
    // cleared or changed, with autoconfiguration and with IPv6 off),
    // bindv6only. The disable_ipv6 result.
    bool enableIpv6(bool on);
    // autoconf and accept_ra of the device; always true.
    bool setIpv6Autoconf(bool on, const char* device = nullptr);
    // Adds or removes an IPv6 address; true with nothing done when it is
    // already present (absent). A change is announced to every task.
    bool setIpv6Address(bool add, const IpAddr& address, int prefix, const char* device = nullptr);
    // On-link route to address/prefix on the interface itself, metric 10.
    bool setIpv6Route(bool add, const IpAddr& address, int prefix);
    // The IPv6 default route of metric on the device (default: the
    // interface) is the one through gateway: others of that metric on the
    // device go, the one through gateway is added when missing. An unset
    // gateway removes them all. False when the device is unknown or the
    // route cannot be added (a gateway that is not on-link).
    bool setIpv6Gateway(const IpAddr& gateway, unsigned metric, const char* device = nullptr);
    static constexpr unsigned kIpv6GatewayMetric = 10;      // the interface's static router
    static constexpr unsigned kIpv6VlanGatewayMetric = 15;  // an IP-VLAN row's router

    int fd = -1;
    const char* name = "";
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // linkState's last answer: (monotonic ms << 9) | (answer << 8) | flags;
    // 0 before the first.
    std::atomic<unsigned long long> lastLink{0};
    static constexpr int kAliasRows = 21;
    AliasRow aliases[kAliasRows];

private:
    const char* device(const char* d) const { return d ? d : name; }
};

// One "/proc/net/if_inet6" line: address (scope in scopeId), prefix and
// device (16 bytes). False for a malformed line.
bool parseInet6Line(const char* line, IpAddr& out, int& prefix, char* device);
// Reads "/proc/net/if_inet6" lines from f's position for device: each of
// its addresses goes to out (scope in scopeId) and prefix; true at once for
// a global (0) or site (0x40) scope, else true at the end when any was seen.
// With each, true at once for every address of the device whatever its
// scope, so that repeated calls list them all in the kernel's order.
bool findInet6Address(FILE* f, IpAddr& out, int& prefix, const char* device, bool each = false);

// The Ethernet and the Wi-Fi interface, and the one in use (eth0 at start).
extern IFace eth0;
extern IFace wlan;
extern IFace* pif;
extern const char* const ethFace;  // "eth0"
extern const char* const wifFace;  // "wlan0"
// Held while PHY registers are read for the link state and speed; waiters
// retry without blocking and yield in between.
extern pthread_mutex_t miiLock;
// The digit that ends the bonding driver's active slave ("s_eth1": 1); -1
// when the file cannot be read.
int activeBondSlave();

// The supplicant's "STATUS-VERBOSE" answer for the Wi-Fi link text; false
// when there is none. Installed by the Wi-Fi service; none by default.
extern bool (*g_wifiStatus)(std::string& status);
