#include "wifi_fixture.h"

#include "param_access.h"
#include "param_effects.h"
#include "paramdefs.h"
#include "paths.h"
#include "ptable.h"
#include "quiet_effects.h"
#include "sock_harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace wt {
namespace {

const char* const kKeys[] = {"wifi",     "wifi_mode", "wifi_name",  "wifi_encrypt", "wifi_psk",     "wifi_wkey1",
                             "wifi_wkey2", "wifi_wkey3", "wifi_wkey4", "wifi_keyid",  "wifi_roaming", "auth_typ",
                             "auth_inner", "auth_opt",  "auth_name",  "auth_pwd",     "auth_ano_name", "auth_wpa_addon", "wifi_sap_psk"};

}  // namespace

const std::string& root()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/wf.XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        std::system(("mkdir -p " + d + "/etc/certs/802.1x " + d + "/var " + d + "/sim " + d + "/dev").c_str());
        setenv("APPLIANCE_ROOT", d.c_str(), 1);
        static std::string removeAtExit = "rm -rf " + d;
        std::atexit([] { std::system(removeAtExit.c_str()); });
        reloadApplianceRoot();
        static th::QuietEffects quiet;
        paramTable().setEffects(&quiet);
        return d;
    }();
    return dir;
}

void setParams(const std::map<std::string, std::string>& values)
{
    root();
    static std::map<std::string, std::string> defaults = [] {
        std::map<std::string, std::string> d;
        for (const char* k : kKeys)
            d[k] = paramText(k);
        return d;
    }();
    for (const auto& kv : defaults)
        paramSet(kv.first.c_str(), kv.second.c_str());
    for (const auto& kv : values) {
        if (!paramSet(kv.first.c_str(), kv.second.c_str()))
            ADD_FAILURE() << "parameter " << kv.first << " refused " << kv.second;
    }
    paramTable().commit();
}

void writeSite(const std::string& text)
{
    std::system(("mkdir -p " + root() + "/sim/wifi").c_str());
    std::ofstream(root() + "/sim/wifi/site") << text;
}

int inTask(std::function<int()> body, int ms)
{
    auto probe = std::make_shared<th::Probe>();
    th::startTask(probe, [body](th::FnTask*) { return body(); });
    if (!probe->waitFor(&th::Probe::finished, ms))
        return -1000;
    std::lock_guard<std::mutex> l(probe->m);
    return probe->result;
}

std::vector<std::string> varSockets()
{
    std::vector<std::string> out;
    DIR* d = opendir((root() + "/var").c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        struct stat st;
        const std::string p = root() + "/var/" + e->d_name;
        if (lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            out.push_back(e->d_name);
    }
    closedir(d);
    return out;
}

}  // namespace wt
