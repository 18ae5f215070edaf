// The DHCP client task: state machine, sockets, lease acceptance and the
// link-local fallback. The messages themselves are in dhcp_message.cpp.
#include "applog.h"
#include "bootp.h"
#include "commit_result.h"
#include "connection.h"
#include "dhcp_kept_lease.h"
#include "dhcp_message.h"
#include "hw_addr.h"
#include "iface.h"
#include "moni.h"
#include "param_access.h"
#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include "ticks.h"
#include "wallclock.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

IpAddr dhcpServer{false};
IpAddr dhcpOffered{false};
IpAddr dhcpRelay{false};

namespace {
constexpr int kReplyBuffer = 1500;

std::string joined(const std::vector<std::string>& keys)
{
    std::string s;
    for (const std::string& k : keys)
        s += (s.empty() ? "" : ",") + k;
    return s.empty() ? "-" : s;
}
}  // namespace

Bootp::Bootp(IFace* i) : Task("Bootp"), iface(i)
{
    initPacket();
    msgStartTicks = getTicks();
}

Bootp::~Bootp()
{
    delete packetSocket;
    delete udpSocket;
}

void Bootp::initPacket()
{
    HwAddr mac;
    if (iface)
        iface->getHwAddr(mac);
    dhcp::initPacket(packet, mac.b);
}

unsigned Bootp::msgHdlr(PipeMsg* msg)
{
    unsigned flags = Task::msgHdlr(msg);
    if (msg->flags & PM_BOOTP) {
        state = kInit;
        restartAsked = true;
    }
    // The broadcast reload message is the reload watcher's; the record's
    // PM_RELOAD stays set, so that it ends the bound state's wait.
    return flags & ~unsigned(PM_ADDRCHG | PM_HUP);
}

uint32_t Bootp::paramWord(const ParamKey<PIp4Addr>& key) const
{
    const IpAddr a = paramAddr(key);
    return a.family == AF_INET ? a.v4 : 0;
}

void Bootp::buildDiscover()
{
    const std::string name = dhcp::hostNameText(paramText(pk::sys_name).c_str(), product_params.default_name);
    dhcp::RequestInput in;
    in.mac = packet + dhcp::kChaddr;
    in.hostName = name.c_str();
    in.requested = paramWord(pk::ip_dhcp_addr);
    xid = htonl(uint32_t(getTicks()));
    dhcp::putAddr(packet + dhcp::kXid, xid);
    dhcp::putAddr(packet + dhcp::kCiaddr, 0);
    dhcp::buildDiscover(packet, in);
}

void Bootp::buildRequest(bool afterOffer)
{
    const std::string name = dhcp::hostNameText(paramText(pk::sys_name).c_str(), product_params.default_name);
    const uint32_t previous = paramWord(pk::ip_dhcp_addr);
    dhcp::RequestInput in;
    in.mac = packet + dhcp::kChaddr;
    in.hostName = name.c_str();
    in.server = dhcpServer.ipv4();
    uint32_t ciaddr = 0;
    if (afterOffer || !previous) {
        in.requested = dhcpOffered.ipv4();
    } else {
        in.requested = previous;
        if (state != kInitReboot && state != kInit && state != kSelecting)
            ciaddr = previous;
    }
    requested_ = in.requested;
    xid = htonl(uint32_t(getTicks()));
    dhcp::putAddr(packet + dhcp::kXid, xid);
    dhcp::putAddr(packet + dhcp::kCiaddr, ciaddr);
    dhcp::buildRequest(packet, in);
}

int Bootp::sendBroadcast()
{
    // The socket the answer comes to is made before the request leaves: a
    // server answers within milliseconds, and a socket made after an
    // address change (the link-local fallback) would miss it.
    openUdpSocket();
    dhcp::put16(packet + dhcp::kFlags, 0x8000);
    dhcp::put16(packet + dhcp::kSecs, uint16_t((getTicks() - msgStartTicks) / 100));
    uint8_t frame[dhcp::kFrameSize];
    dhcp::buildFrame(frame, packet);

    delete packetSocket;
    packetSocket = new Connection(this, iface);
    int rc = -1;
    const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (packetSocket->socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)) &&
        packetSocket->rawBind(packetSocket->ifIndex(), all) &&
        packetSocket->rawSend(reinterpret_cast<const char*>(frame), dhcp::kFrameSize, true) == dhcp::kFrameSize)
        rc = 0;
    delete packetSocket;
    packetSocket = nullptr;
    return rc;
}

int Bootp::sendUnicast()
{
    dhcp::put16(packet + dhcp::kFlags, 0);
    openUdpSocket();
    if (!udpSocket || !dhcpServer.isSet())
        return -1;  // no server to renew with: the wait times out, then a broadcast
    udpSocket->peer = dhcpServer;
    udpSocket->peer.port = htons(dhcp::kServerPort);
    return udpSocket->sendDatagram(reinterpret_cast<const char*>(packet), dhcp::kMessageSize, true);
}

int Bootp::openUdpSocket()
{
    IpAddr now(false);
    if (!iface || !iface->getAddress(now) || now.family != AF_INET)
        return 0;
    if (udpSocket && now == boundAddr && now.isSet())
        return 0;
    boundAddr = now;
    delete udpSocket;
    udpSocket = new Connection(this, iface);
    if (udpSocket->socket(AF_INET, SOCK_DGRAM) && udpSocket->setNonBlocking() &&
        udpSocket->joinGroup(dhcp::kClientPort, broadcastV4, false))
        return 0;
    delete udpSocket;
    udpSocket = nullptr;
    return -1;
}

int Bootp::waitReply(uint8_t* buf, int size, int64_t ticks)
{
    openUdpSocket();
    const int64_t deadline = monotonicMs() + (ticks < 1 ? 1 : ticks) * 10;
    if (!udpSocket) {
        // No socket: the wait still takes its time, or the state machine
        // would spin through its states without a pause.
        for (int64_t left = deadline - monotonicMs(); left > 0; left = deadline - monotonicMs())
            wait((left + 9) / 10);
        return -1;
    }
    for (;;) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return -1;
        pollfd pfd[2] = {{pipeFd(), POLLIN, 0}, {udpSocket->fd, POLLIN, 0}};
        const int rc = poll(pfd, 2, int(left));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (rc == 0)
            return -1;
        if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Messages first, all of them, before a datagram is taken.
            receive();
            continue;
        }
        if (pfd[1].revents & (POLLIN | POLLERR)) {
            const ssize_t n = recv(udpSocket->fd, buf, size_t(size), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                return -1;
            }
            if (!dhcp::acceptReply(buf, size_t(n), packet + dhcp::kChaddr, xid))
                continue;
            // An address no host can have is no offer, and an ACK that is
            // not the answer to our REQUEST is no lease: the wait goes on as
            // if the reply had not come.
            const std::string refusal =
                dhcp::replyRefusal(buf, size_t(n), int(paramInt(pk::ip_pfxlen)), requested_);
            if (!refusal.empty()) {
                noteRefusal(buf, size_t(n), refusal);
                continue;
            }
            msgType = dhcp::messageType(buf, size_t(n));
            return int(n);
        }
    }
}

void Bootp::noteRefusal(const uint8_t* buf, size_t length, const std::string& why)
{
    // Once per reason until a lease is taken: a server that answers every
    // request the same way does not fill the log.
    if (why == lastRefusal_)
        return;
    lastRefusal_ = why;
    dhcp::ReplyOptions r;
    dhcp::parseReply(buf, length, r);
    const IpAddr from(r.serverId ? r.serverId : r.siaddr);
    const int type = dhcp::messageType(buf, length);
    LOGF_WARNING("net", kLogStderr | kLogMoni | MONI_ERR, "DHCP %s from server %s refused: %s",
                 type == dhcp::kAck         ? "ACK"
                     : type == dhcp::kOffer ? "OFFER"
                                            : "reply",
                 from.text(), why.c_str());
}

void Bootp::commitParams()
{
    commitParameters(CommitPolicy::ReloadWhenSaved);
}

void Bootp::readOptions(const uint8_t* buf, int length)
{
    router = IpAddr(false);
    dhcpServer = IpAddr(false);
    dhcpRelay = IpAddr(false);
    hostName[0] = 0;
    t1 = t2 = 0;
    prefix = 0;

    dropped_.clear();

    dhcp::ReplyOptions r;
    if (!dhcp::parseReply(buf, size_t(length < 0 ? 0 : length), r))
        return;
    dropped_ = dhcp::dropUnusable(r, int(paramInt(pk::ip_pfxlen)));
    if (r.yiaddr)
        dhcpOffered = IpAddr(r.yiaddr);
    if (r.giaddr)
        dhcpRelay = IpAddr(r.giaddr);
    if (r.siaddr)
        dhcpServer = IpAddr(r.siaddr);
    if (r.serverId)
        dhcpServer = IpAddr(r.serverId);
    if (r.msgType)
        msgType = r.msgType;
    prefix = r.prefix;
    if (r.hasRouter && r.router)
        router = IpAddr(r.router);
    if (r.hasHostName)
        std::snprintf(hostName, sizeof hostName, "%s", r.hostName);
    if (r.hasDomain)
        std::snprintf(domainName, sizeof domainName, "%s", r.domainName);
    if (r.hasLease) {
        leaseTime = r.leaseTime;
        lease.store(leaseTime);
    }
    const dhcp::Timers timers = dhcp::leaseTimers(leaseTime, r.t1, r.t2);
    t1 = timers.t1;
    t2 = timers.t2;

    for (const std::string& k : dhcp::applyLeaseParams(r))
        changed_.push_back(k);
    commitParams();
}

void Bootp::commitLease(const char* setBy)
{
    // The reboot mark of ip_dhcp_addr goes out with its own commit.
    if (paramSet(pk::ip_dhcp_addr, dhcpOffered.text()))
        commitParams();
    const std::string before = paramText(pk::ip_addr);
    dhcpOffered.assign(iface, setBy, true);
    if (paramText(pk::ip_addr) != before)
        changed_.push_back(pk::ip_addr.key);
    if (prefix > 0 && iface->setPrefixLength(prefix)) {
        const std::string was = paramText(pk::ip_pfxlen);
        if (paramSet(pk::ip_pfxlen, std::to_string(prefix).c_str()) && paramText(pk::ip_pfxlen) != was)
            changed_.push_back(pk::ip_pfxlen.key);
    }
    IpAddr gw = router.isSet() ? router : paramAddr(pk::ip_router);
    if (gw.family == AF_INET) {
        const std::string was = paramText(pk::ip_router);
        gw.setDefaultRoute(iface, true);
        if (paramText(pk::ip_router) != was)
            changed_.push_back(pk::ip_router.key);
    }
    if (moniEnabled(MONI_PAR)) {
        const std::string dropped =
            dropped_.empty() ? "" : ", unusable values dropped: " + joined(dropped_);
        LOGF_INFO("net", kLogMoni | MONI_PAR, "DHCP lease %s from server %s, changed: %s%s",
                  dhcpOffered.text(), dhcpServer.text(), joined(changed_).c_str(), dropped.c_str());
    }
    changed_.clear();
    dropped_.clear();
    lastRefusal_.clear();
    rebootUnanswered_ = false;
    keptNoted_ = false;
    dhcp::saveKeptLease(dhcpOffered.text(), leaseTime, wallNow());
    commitParams();
}

bool Bootp::keepStoredLease()
{
    const std::string stored = paramText(pk::ip_dhcp_addr);
    int64_t length = 0;
    const int64_t left = dhcp::keptLeaseLeft(stored, wallNow(), &length);
    if (left == 0)
        return false;
    if (!keptNoted_) {
        // The lease's age for the pages, counted from its grant.
        lease.store(length);
        leaseAt.store(getTicks() - (left < 0 ? 0 : (length - left) * 100));
        if (left < 0)
            LOGF_INFO("net", kLogConsole, "DHCP: no server answers, infinite lease of %s kept",
                      stored.c_str());
        else
            LOGF_INFO("net", kLogConsole, "DHCP: no server answers, lease of %s kept for %lld s",
                      stored.c_str(), static_cast<long long>(left));
        keptNoted_ = true;
    }
    return true;
}

void Bootp::resetToZeroconf()
{
    const std::string by = paramText(pk::ip_setby);
    if (by != "dhcp" && by != "bootp")
        return;
    if (paramSet(pk::ip_dhcp_addr, "0.0.0.0"))
        commitParams();
    dhcp::forgetKeptLease();
    IpAddr ll(false);
    ll.makeLinkLocal(iface);
    ll.assign(iface, "zconf", true);
    iface->linkLocalRoute();
    LOGF_INFO("net", kLogConsole | kLogUnlimited,
              "### DHCP RESET ZeroConf IP:%s and linklocal configuration ###", ll.text());
    std::fflush(stdout);
    commitParams();
}

int Bootp::sendDecline()
{
    const IpAddr own = paramAddr(pk::ip_addr);
    const uint32_t server = own.isLinkLocal4() ? 0 : dhcpServer.ipv4();
    xid = htonl(uint32_t(getTicks()));
    dhcp::putAddr(packet + dhcp::kXid, xid);
    dhcp::putAddr(packet + dhcp::kCiaddr, dhcpOffered.ipv4());
    dhcp::buildDecline(packet, server);
    return sendBroadcast();
}

void Bootp::step()
{
    uint8_t reply[kReplyBuffer];
    int n;
    // A restart asked for while a reply was awaited: the reply's state
    // change must not swallow it.
    if (restartAsked) {
        restartAsked = false;
        state = kInit;
    }
    switch (state) {
    case kInitReboot:
        buildRequest(false);
        sendBroadcast();
        state = kRebooting;
        break;
    case kRebooting:
    case kRequesting:
        n = waitReply(reply, sizeof reply, replyTicks);
        if (n < 0) {
            // A server without a record of the stored lease stays silent
            // (RFC 2131 4.3.2, dnsmasq unless authoritative): the address is
            // kept while discovery asks again; only when that finds no
            // server either does it fall back to link-local.
            if (state == kRebooting)
                rebootUnanswered_ = true;
            state = kInit;
        } else if (msgType == dhcp::kAck) {
            readOptions(reply, n);
            commitLease("dhcp");
            leaseAt.store(getTicks());
            state = kBound;
        } else if (msgType == dhcp::kNak) {
            if (state == kRebooting)
                resetToZeroconf();
            state = kInit;
        }
        break;
    case kInit:
        buildDiscover();
        sendBroadcast();
        state = kSelecting;
        break;
    case kSelecting:
        n = waitReply(reply, sizeof reply, replyTicks);
        if (n < 0) {
            // A lease of the stored address that has time left is kept
            // while discovery goes on asking (RFC 2131 3.2); once it has
            // run out, link-local.
            if (rebootUnanswered_ && !keepStoredLease()) {
                resetToZeroconf();
                rebootUnanswered_ = false;
            }
            state = kGivenUp;
        } else if (msgType == dhcp::kOffer) {
            readOptions(reply, n);
            buildRequest(true);
            sendBroadcast();
            state = kRequesting;
        }
        break;
    case kBound:
        wait(t1 > 0 ? t1 * 100 : -1);
        if (state != kBound)
            break;  // PM_BOOTP: discovery again
        msgStartTicks = getTicks();
        buildRequest(false);
        sendUnicast();
        state = kRenewing;
        break;
    case kRenewing:
        n = waitReply(reply, sizeof reply, (t2 - t1) * 100);
        if (n < 0) {
            buildRequest(false);
            sendBroadcast();
            state = kRebinding;
        } else if (dhcpOffered != paramAddr(pk::ip_addr)) {
            state = kGivenUp;  // the address was changed by hand
        } else if (msgType == dhcp::kAck) {
            readOptions(reply, n);
            commitLease("dhcp");
            leaseAt.store(getTicks());
            state = kBound;
        } else if (msgType == dhcp::kNak) {
            resetToZeroconf();
            state = kInit;
        }
        break;
    case kRebinding:
        n = waitReply(reply, sizeof reply, (leaseTime - t2) * 100);
        if (n >= 0 && msgType == dhcp::kAck) {
            leaseAt.store(getTicks());
            dhcp::saveKeptLease(dhcpOffered.text(), leaseTime, wallNow());
            state = kBound;
        } else {
            resetToZeroconf();
            state = (n < 0 || msgType == dhcp::kNak) ? kInit : kGivenUp;
        }
        break;
    default:
        state = kGivenUp;
        break;
    }
}

void Bootp::run()
{
    if (paramAddr(pk::ip_dhcp_addr).isSet())
        state = kInitReboot;
    if (paramAddr(pk::ip_addr).isSet()) {
        boundAddr = paramAddr(pk::ip_addr);
        if (openUdpSocket() < 0)
            return;
    }
    static const uint8_t zero[6] = {};
    if (std::memcmp(packet + dhcp::kChaddr, zero, 6) == 0)
        initPacket();
    while (paramOn(pk::ip_dhcp)) {
        while (state != kGivenUp) {
            step();
            sched_yield();
        }
        state = kInit;
    }
}
