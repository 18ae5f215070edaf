// The task that takes the address of the first suitable ping.
#include "arp_ping.h"
#include "commit_result.h"
#include "connection.h"
#include "hw_addr.h"
#include "iface.h"
#include "ip_addr.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstring>

namespace {
constexpr int64_t kReadTicks = 100;
constexpr int64_t kReopenPause = 100;

// IPv4 packets on a cooked socket: the data starts at the IPv4 header.
// Passes ICMP (protocol byte 9 = 1) whose first byte after the header
// (4 x IHL) is 8, an echo request; everything else stays in the kernel.
sock_filter kEchoRequestCode[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 4),
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
    BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xffff),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

bool attachEchoFilter(int fd)
{
    sock_fprog prog{};
    prog.len = sizeof kEchoRequestCode / sizeof kEchoRequestCode[0];
    prog.filter = kEchoRequestCode;
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}
}  // namespace

ArpPing::ArpPing(IFace* iface) : Task("ArpPing"), iface_(iface)
{
    HwAddr mac;
    if (iface_)
        iface_->getHwAddr(mac);
    mac.copyTo(mac_);
}

ArpPing::~ArpPing()
{
    delete sock_;
    packet_.release();
}

unsigned ArpPing::msgHdlr(PipeMsg* msg)
{
    if (msg->flags & PM_ADDRCHG)
        reopen_ = true;
    return Task::msgHdlr(msg) & ~PM_ADDRCHG;
}

bool ArpPing::openSocket()
{
    if (sock_) {
        delete sock_;
        sock_ = nullptr;
        taskSleep(kReopenPause);
    }
    sock_ = new Connection(this, iface_);
    if (!sock_->socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)))
        return false;
    // Without the kernel filter every packet still gets its full check.
    if (kernelFilter)
        attachEchoFilter(sock_->fd);
    if (!sock_->rawBind(sock_->ifIndex(), mac_))
        return false;
    reopen_ = false;
    return true;
}

bool ArpPing::consider(int pktType)
{
    // Frames for other hosts and the appliance's own outgoing packets are
    // no request to this appliance.
    if (pktType != PACKET_HOST)
        return false;
    uint32_t dest = 0;
    if (!pingCandidate(reinterpret_cast<const uint8_t*>(packet_.data), size_t(packet_.length), &dest))
        return false;
    if (!paramAddr(pk::ip_addr).isLinkLocal4())
        return false;
    IpAddr addr(dest);
    addr.assign(iface_, "ping", true);
    iface_->setPrefixLength(classPrefixLength(dest));
    commitParameters(CommitPolicy::SaveOnly);
    return true;
}

void ArpPing::run()
{
    for (;;) {
        if (reopen_ && !openSocket())
            return;
        int pktType = -1;
        if (sock_->rawRead(packet_, kReadTicks, &pktType) > 0 && consider(pktType))
            return;
        sched_yield();
    }
}
