#include "filter_fixture.h"
#include "entry_text.h"
#include "moni.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "ptable.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {
constexpr int kIpRows = 64;
constexpr int kMacRows = 8;

std::vector<std::string> lines(const std::vector<RecordingTable::Bytes>& chain, bool v6)
{
    std::vector<std::string> out;
    for (const auto& e : chain)
        out.push_back(entryText(e, v6));
    return out;
}
}  // namespace

void FilterSettings::setUpSettings()
{
    char tmpl[] = "/tmp/filter-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    ASSERT_EQ(std::system(("mkdir -p " + root + "/etc").c_str()), 0);
    set("monitoring", "on");
    set("moniflags", "1");
    ASSERT_TRUE(monilog.init());
    for (int n = 1; n <= kIpRows; ++n) {
        set("ip_filter_on_", "off", n);
    }
    for (int n = 1; n <= kMacRows; ++n) {
        set("hw_filter_on_", "off", n);
        set("hw_filter_", "00:00:00:00:00:00", n);
    }
    set("protection", "on");
    set("protection_test", "off");
    set("protection_level", "protec_dsv");
    set("ipv6", "on");
    set("ip_addr", "198.18.0.2");
    set("dsv_port", "9200");
    set("dsv_sslport", "9443");
    paramTable().commit();
}

void FilterSettings::tearDownSettings()
{
    monilog.close();
    monilog.disable();
    std::system(("rm -rf '" + root + "'").c_str());
    unsetenv("APPLIANCE_ROOT");
    reloadApplianceRoot();
}

void FilterSettings::set(const char* key, const std::string& value, int index)
{
    ASSERT_TRUE(paramSet(key, value.c_str(), index)) << key << index << " = " << value;
}

void FilterSettings::ipRows(const std::vector<std::string>& rows, bool unchecked)
{
    for (size_t i = 0; i < rows.size(); ++i) {
        set("ip_filter_on_", "on", int(i) + 1);
        if (unchecked) {
            Param* p = paramTable().ref(("ip_filter_" + std::to_string(i + 1)).c_str());
            ASSERT_NE(p, nullptr);
            p->set(rows[i].c_str(), -1);
            ASSERT_EQ(p->stored(), rows[i]);
        } else {
            set("ip_filter_", rows[i], int(i) + 1);
        }
    }
}

void FilterSettings::macRows(const std::vector<std::string>& rows)
{
    for (size_t i = 0; i < rows.size(); ++i) {
        set("hw_filter_on_", "on", int(i) + 1);
        set("hw_filter_", rows[i], int(i) + 1);
    }
}

std::map<std::string, std::string> FilterSettings::saved() const
{
    std::map<std::string, std::string> out;
    std::ifstream f(root + "/etc/params.dat");
    std::string line;
    while (std::getline(f, line)) {
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        key.erase(0, key.find_first_not_of(' '));
        out[key] = line.substr(eq + 3);
    }
    return out;
}

bool FilterSettings::savedFileExists() const { return access((root + "/etc/params.dat").c_str(), F_OK) == 0; }

std::vector<std::string> FilterSettings::filterLogLines() const
{
    std::vector<std::string> out;
    const std::string dir = root + "/var/moni/monitor";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        std::ifstream f(dir + "/" + e->d_name);
        std::string line;
        while (std::getline(f, line))
            if (line.find("Access filter") != std::string::npos)
                out.push_back(line);
    }
    closedir(d);
    return out;
}

std::vector<std::string> FilterParams::chain4() const { return lines(t4.chain, false); }
std::vector<std::string> FilterParams::chain6() const { return lines(t6.chain, true); }

namespace {
std::string netnsLink(const char* path)
{
    char buf[64] = {};
    return readlink(path, buf, sizeof buf - 1) > 0 ? buf : "";
}
// The namespace the test process started in, before any test moved.
const std::string g_startNetns = netnsLink("/proc/self/ns/net");
}  // namespace

bool threadInOwnNetns()
{
    const std::string here = netnsLink("/proc/thread-self/ns/net");
    return !here.empty() && !g_startNetns.empty() && here != g_startNetns;
}

void FilterParams::SetUp()
{
    setUpSettings();
    setFilterTables(&t4, &t6);
}

void FilterParams::TearDown()
{
    setFilterTables(nullptr, nullptr);
    tearDownSettings();
}
