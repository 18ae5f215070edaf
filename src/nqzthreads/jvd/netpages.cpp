// The IPv4 page (the address form and the DHCP lease) and the IPv6 page
// (the addresses in use).
#include "bootp.h"
#include "form_pages.h"
#include "http_request.h"
#include "iface.h"
#include "ip_addr.h"
#include "net_setup.h"
#include "net_pages.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "ticks.h"
#include "timetext.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The page variables of a request for the address layer's page routines.
class RequestVars : public PageVars {
public:
    explicit RequestVars(HttpRequest* r) : req_(r) {}
    void set(const char* name, const char* value) override { req_->setVar(name, value); }

private:
    HttpRequest* req_;
};

// At most this many VLAN devices are listed.
constexpr int kMaxIpv6Vlans = 22;

// The addresses of device in the address list (its text), numbered from n
// on; vlanId -1 leaves "A6lstV_" empty. Returns the next number.
int listInet6Addresses(PageVars& page, const std::string& list, const char* device, int n,
                       int vlanId)
{
    if (list.empty())
        return n;
    FILE* f = fmemopen(const_cast<char*>(list.data()), list.size(), "r");
    if (!f)
        return n;
    IpAddr address;
    int prefix = 0;
    while (findInet6Address(f, address, prefix, device, true)) {
        char name[32], value[16];
        std::snprintf(name, sizeof name, "A6lstA_%d", n);
        page.set(name, address.text());
        std::snprintf(name, sizeof name, "A6lstP_%d", n);
        std::snprintf(value, sizeof value, "%d", prefix);
        page.set(name, value);
        std::snprintf(name, sizeof name, "A6lstS_%d", n);
        page.set(name, ipv6ScopeName(int(address.scopeId)));
        std::snprintf(name, sizeof name, "A6lstV_%d", n);
        if (vlanId >= 0)
            std::snprintf(value, sizeof value, "%d", vlanId);
        else
            value[0] = 0;
        page.set(name, value);
        ++n;
    }
    std::fclose(f);
    return n;
}

// The kernel's address list, kept open by each connection thread: its
// open costs more than its read. The descriptor reads the namespace of the
// process that opened it: a forked process opens its own.
struct KeptList {
    int fd = -1;
    pid_t pid = 0;
    ~KeptList()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A line of the address list is shorter than this: a read that left this
// much of its buffer empty met the end of the list (the kernel fills a
// read with whole lines while the next one fits).
constexpr size_t kInet6LineMax = 128;

// Appends what fd holds from offset 0 to text; false on a read error.
bool readWhole(int fd, std::string& text)
{
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, size_t(n));
        at += n;
        if (size_t(n) + kInet6LineMax <= sizeof buffer)
            return true;
    }
}

// The whole text of the address list file (the kernel's by default), read
// once per page for all its devices; empty when it cannot be read. Not kept
// between views: the kernel lists an address before it announces it.
std::string listText(const char* inet6File)
{
    std::string text;
    if (inet6File) {
        const int fd = ::open(inet6File, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return text;
        if (!readWhole(fd, text))
            text.clear();
        ::close(fd);
        return text;
    }
    thread_local KeptList kept;
    if (kept.fd >= 0 && kept.pid != ::getpid()) {
        ::close(kept.fd);
        kept.fd = -1;
    }
    if (kept.fd < 0) {
        kept.fd = ::open("/proc/net/if_inet6", O_RDONLY | O_CLOEXEC);
        kept.pid = ::getpid();
    }
    if (kept.fd < 0)
        return text;
    if (!readWhole(kept.fd, text)) {
        text.clear();
        ::close(kept.fd);
        kept.fd = -1;
    }
    return text;
}

void setCount(PageVars& page, const char* name, int count)
{
    char value[16];
    std::snprintf(value, sizeof value, "%d", count);
    page.set(name, value);
}

}  // namespace

int ipv4_page(HttpRequest* req, PageEntry*)
{
    const char* action = req->formValue("action");
    if (action && std::strcmp(action, "set") == 0) {
        const int accepted = req->applyFormParams();
        Param* addr = paramTable().find(pk::ip_addr);
        Param* setBy = paramTable().find(pk::ip_setby);
        if (addr && addr->isChanged()) {
            if (setBy)
                setBy->setFromString("http");
            // The request owns its host text (freed with it).
            if (req->host) {
                char* text = strdup(addr->stored().c_str());
                if (text) {
                    std::free(req->host);
                    req->host = text;
                }
            }
        } else if (setBy && setBy->stored() == "dhcp" && !paramOn(pk::ip_dhcp)) {
            setBy->setFromString("http");
        }
        if (accepted > 0) {
            const int result = commitForm(req);
            if (result != 1)
                return result;
        } else {
            reportRefusedFields(req);
        }
    }
    const int64_t leaseAt = Bootp::leaseAt.load();
    const int64_t lease = Bootp::lease.load();
    if (paramOn(pk::ip_dhcp) && leaseAt != 0 && leaseAt >= 0 && lease >= 0) {
        char text[32];
        req->setVar("DhcpHaveLease", "1");
        uptimeText(lease * 100, text, false);
        req->setVar("DhcpLease", text);
        uptimeText(getTicks() - leaseAt, text, false);
        req->setVar("DhcpGotLease", text);
    }
    return 1;
}

int ipv6_page(HttpRequest* req, PageEntry* page)
{
    const int result = param_form_page(req, page);
    if (result != 1)
        return result;
    ipv6Variables(req);
    return 1;
}

int ipv6Variables(PageVars& page, const IFace& iface, const char* inet6File, const char* routeFile, bool routes)
{
    const std::string list = listText(inet6File);
    int n = listInet6Addresses(page, list, iface.name, 0, -1);
    setCount(page, "A6lsta_#", n);
    int ids[kMaxIpv6Vlans];
    int vlans = 0;
    for (int row = 0; row < IFace::aliasCount() && vlans < kMaxIpv6Vlans; ++row) {
        const AliasRow& r = iface.aliases[row];
        if (r.prefix < 0 || r.vlanId < 0 || !r.address.isV6())
            continue;
        bool known = false;
        for (int i = 0; i < vlans && !known; ++i)
            known = ids[i] == r.vlanId;
        if (!known)
            ids[vlans++] = r.vlanId;
    }
    for (int i = 0; i < vlans; ++i) {
        char device[32];
        std::snprintf(device, sizeof device, "%s.%d", iface.name, ids[i]);
        n = listInet6Addresses(page, list, device, n, ids[i]);
    }
    setCount(page, "A6lstA_#", n);
    if (n > 0 && routes)
        ipv6RoutesToPage(iface.name, page, routeFile);
    return n;
}

void ipv6Variables(HttpRequest* req, bool routes)
{
    if (!req || !pif)
        return;
    RequestVars page(req);
    ipv6Variables(page, *pif, nullptr, nullptr, routes);
}

int wifiLevelClass(int level)
{
    if (level >= -44)
        return 1;
    if (level >= -64)
        return 8;
    if (level >= -74)
        return 6;
    if (level >= -84)
        return 4;
    if (level >= -89)
        return 2;
    return 0;
}
