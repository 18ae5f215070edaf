// Connection slots per client address.
#include "source_slots.h"
#include "ip_addr.h"

#include <netinet/in.h>

#include <cstring>
#include <mutex>

namespace {
// An address as 16 bytes: IPv4 (and IPv4-mapped IPv6) in the mapped form,
// so that a client counts once whichever listener took it.
struct Key {
    uint8_t b[16];
    bool operator==(const Key& o) const { return std::memcmp(b, o.b, sizeof b) == 0; }
};

Key keyOf(const IpAddr& a)
{
    Key k{};
    const uint32_t w = a.ipv4();
    if (a.family == AF_INET || (a.family == AF_INET6 && w != 0 && a.v6[10] == 0xff)) {
        k.b[10] = k.b[11] = 0xff;
        std::memcpy(k.b + 12, &w, 4);
    } else if (a.family == AF_INET6) {
        std::memcpy(k.b, a.v6, sizeof k.b);
    }
    return k;
}

struct Entry {
    Key key;
    int count = 0;
};

std::mutex g_mutex;
// A slot is taken only below kMaxHttpConnections live connections, and
// every connection holds at most one: the table never needs more rows.
Entry g_table[kMaxHttpConnections];

Entry* find(const Key& k)
{
    for (Entry& e : g_table)
        if (e.count > 0 && e.key == k)
            return &e;
    return nullptr;
}
}  // namespace

bool takeSourceSlot(const IpAddr& addr)
{
    const Key k = keyOf(addr);
    std::lock_guard<std::mutex> lock(g_mutex);
    Entry* e = find(k);
    if (e) {
        if (e->count >= kPerSourceConnections)
            return false;
        ++e->count;
        return true;
    }
    for (Entry& free : g_table)
        if (free.count == 0) {
            free.key = k;
            free.count = 1;
            return true;
        }
    return false;
}

void giveSourceSlot(const IpAddr& addr)
{
    const Key k = keyOf(addr);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Entry* e = find(k))
        --e->count;
}

int sourceSlotsHeld(const IpAddr& addr)
{
    const Key k = keyOf(addr);
    std::lock_guard<std::mutex> lock(g_mutex);
    const Entry* e = find(k);
    return e ? e->count : 0;
}
