// The IPv4 page: the address form and the DHCP lease.
#include "bootp.h"
#include "form_pages.h"
#include "http_request.h"
#include "net_pages.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "ticks.h"
#include "timetext.h"

#include <cstdio>
#include <cstring>

namespace {

// The host text of the connection's request after an address change; one
// request at a time per connection thread.
thread_local char t_newHost[64];

}  // namespace

int ipv4_page(HttpRequest* req, PageEntry*)
{
    const char* action = req->formValue("action");
    if (action && std::strcmp(action, "set") == 0) {
        const int accepted = req->applyFormParams();
        Param* addr = paramTable().find("ip_addr");
        Param* setBy = paramTable().find("ip_setby");
        if (addr && addr->isChanged()) {
            if (setBy)
                setBy->setFromString("http");
            if (req->host) {
                std::snprintf(t_newHost, sizeof t_newHost, "%s", addr->stored().c_str());
                req->host = t_newHost;
            }
        } else if (setBy && setBy->stored() == "dhcp" && !paramOn("ip_dhcp")) {
            setBy->setFromString("http");
        }
        if (accepted > 0) {
            const int result = commitForm(req);
            if (result != 1)
                return result;
        }
    }
    const int64_t leaseAt = Bootp::leaseAt.load();
    const int64_t lease = Bootp::lease.load();
    if (paramOn("ip_dhcp") && leaseAt != 0 && leaseAt >= 0 && lease >= 0) {
        char text[32];
        req->setVar("DhcpHaveLease", "1");
        uptimeText(lease * 100, text, false);
        req->setVar("DhcpLease", text);
        uptimeText(getTicks() - leaseAt, text, false);
        req->setVar("DhcpGotLease", text);
    }
    return 1;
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
