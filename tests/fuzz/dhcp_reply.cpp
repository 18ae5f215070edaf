// A datagram arriving on the DHCP client's port: the acceptance test, the
// message-type finder, the address and refusal tests, the option reader,
// the values it leaves out and the renewal timers it yields.
// The input is the datagram; its first 6 bytes of chaddr and its xid are
// taken as the client's own half the time, so the accepted path is reached.
// fuzz-libs: net
// fuzz-include: src/nqzthreads/net
#include "dhcp_message.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy: a read past the datagram is a finding.
    std::vector<uint8_t> d(data, data + size);
    uint8_t mac[6] = {0x02, 0, 0x5e, 1, 2, 3};
    uint32_t xid = 0x01020304;
    if (size >= 34 && (data[0] & 1)) {
        for (int i = 0; i < 6; ++i)
            mac[i] = data[28 + i];
        xid = dhcp::getAddr(data + 4);
    }
    (void)dhcp::acceptReply(d.data(), d.size(), mac, xid);
    (void)dhcp::messageType(d.data(), d.size());
    // The stored prefix the client reads: any value of its range.
    const int storedPrefix = size > 0 ? data[size - 1] % 33 : 24;
    (void)dhcp::replyAddressUsable(d.data(), d.size(), storedPrefix);
    (void)dhcp::replyRefusal(d.data(), d.size(), storedPrefix,
                             size >= 20 ? dhcp::getAddr(data + 16) : 0);
    dhcp::ReplyOptions r;
    if (dhcp::parseReply(d.data(), d.size(), r)) {
        // What stays of a lease is usable: no unusable value is kept.
        const dhcp::ReplyOptions before = r;
        dhcp::dropUnusable(r, storedPrefix);
        dhcp::ReplyOptions again = r;
        if (!dhcp::dropUnusable(again, storedPrefix).empty())
            std::abort();
        if (r.hasDns && !before.hasDns)
            std::abort();
        const dhcp::Timers t = dhcp::leaseTimers(r.leaseTime, r.t1, r.t2);
        if (r.leaseTime > 0 && !(t.t1 >= 1 && t.t1 <= t.t2 && t.t2 <= r.leaseTime))
            std::abort();
        if (r.hostName[sizeof r.hostName - 1] != 0 || r.domainName[sizeof r.domainName - 1] != 0)
            std::abort();
    }
    return 0;
}
