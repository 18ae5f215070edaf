#include "params_fixture.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "ptable.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {
const char* const kKeys[] = {"ip_addr", "ip_setby", "ip_dhcp", "ip_dhcp_addr", "ip_pfxlen", "ip_router",
                             "dns_primary", "dns_secondary", "dns_domain", "ntp_server", "smtp_srv",
                             "pop3_srv", "sys_name"};
}

const std::string& dhcpTestRoot()
{
    static const std::string root = [] {
        char tmpl[] = "/tmp/dhcptest.XXXXXX";
        std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        std::system(("mkdir -p " + dir + "/etc " + dir + "/var").c_str());
        setenv("APPLIANCE_ROOT", dir.c_str(), 1);
        static std::string removeAtExit = "rm -rf " + dir;
        std::atexit([] { std::system(removeAtExit.c_str()); });
        reloadApplianceRoot();
        static th::QuietEffects quiet;
        paramTable().setEffects(&quiet);
        return dir;
    }();
    return root;
}

void resetDhcpParams()
{
    dhcpTestRoot();
    // The first call sees the fresh table: its values are the defaults.
    static std::map<std::string, std::string> defaults = [] {
        std::map<std::string, std::string> d;
        for (const char* k : kKeys)
            d[k] = paramText(k);
        return d;
    }();
    for (const auto& kv : defaults)
        paramSet(kv.first.c_str(), kv.second.c_str());
    paramTable().commit();
}

std::string savedParam(const std::string& key)
{
    std::ifstream f(dhcpTestRoot() + "/etc/params.dat");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string k, eq, v;
        s >> k >> eq;
        if (k == key && eq == "=") {
            std::getline(s, v);
            return v.empty() ? v : v.substr(1);
        }
    }
    return "";
}
