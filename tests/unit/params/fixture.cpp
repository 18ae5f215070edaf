/*
 * Implements the params test fixture. It provides a table of a few dozen parameter objects with
 * fixed keys, defaults, ranges and flags. A RecordingEffects writes the calls it gets as text
 * lines, doing real file work only for temporary files and copies. A TempRoot points
 * APPLIANCE_ROOT at a fresh directory tree. Tests build a table over fixtureParams() with these
 * effects, act on it, then inspect calls, logs and files below the root. The public fields such as
 * postOk, haveIface and syslogRunning decide what the effects report back.
 */
#include "fixture.h"
#include "paths.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {
// Each range is a lower and an upper bound; dsv_port's default 9200 lies inside portRange, and the
// access tests expect the value 0 to be refused.
const PRange pwdRange = {8, 64};
const PRange dispRange = {2, 2};
const PRange text64 = {0, 64};
const PRange portRange = {1, 65535};
const PRange vlanRange = {1, 4094};

// Rows with "optgroup" in the first column open a group labelled by their second column. The code
// "CST" appears under three offsets, so only the third column tells those rows apart.
P3Row tzRows[] = {
    {"optgroup", "UTC-6:00", ""},
    {"CST", "CST", "UTC-6:00"},
    {"CST/CDT (US)", "CST/CDT (US)", "UTC-6:00 US"},
    {"optgroup", "UTC+1:00", ""},
    {"CET", "CET", "UTC+1:00"},
    {"CET/CEST (EU)", "CET/CEST (EU)", "UTC+1:00 EU"},
    {"optgroup", "UTC+8:00", ""},
    {"CST", "CST", "UTC+8:00"},
    {"optgroup", "UTC+9:30", ""},
    {"CST", "CST", "UTC+9:30"},
};
P3Row langRows[] = {
    {"en", "English", "en_EN.UTF-8"},
    {"de", "Deutsch", "de_DE.UTF-8"},
    {"fr", "Français", "fr_FR.UTF-8"},
};
P3Row ppwrRows[] = {{"on", "on", nullptr}, {"off", "off", nullptr}, {"fail", "fail", nullptr}};
P3Row accRows[] = {{"---", "---", nullptr},
                   {"key", "port key control", nullptr},
                   {"ids", "device assignment", nullptr},
                   {"keyids", "port key control/device assignment", nullptr}};
P3Row relayCtrlRows[] = {{"fix", "user driven", nullptr}, {"eve", "event driven", nullptr},
                         {"stat", "state driven", nullptr}};
P3Row relayNetRows[] = {{"off", "---", nullptr}, {"netoff", "interrupted", nullptr},
                        {"neton", "established", nullptr}};
P3Row setbyRows[] = {{"snmp", "SNMP", nullptr},   {"dhcp", "DHCP", nullptr},
                     {"ping", "ARP/PING", nullptr}, {"panel", "Panel", nullptr},
                     {"zconf", "ZeroConfig", nullptr}, {"pfile", "Parameter file", nullptr},
                     {"slp", "SLP", nullptr},     {"http", "HTTP", nullptr}};
P3Row loadRows[] = {{"---", "---", "0"}, {"10m", "10m", "1"}, {"1h", "1h", "5"},
                    {"8h", "8h", "38"},  {"1d", "1d", "113"}, {"1w", "1w", "788"}};

const uint8_t zeroMac[6] = {0, 0, 0, 0, 0, 0};

// The count comes from the array's own size, so adding a row to a list needs no second edit.
template <size_t N>
int rows(P3Row (&)[N])
{
    return int(N);
}
}  // namespace

// Each call allocates new objects, which the owning table releases through clear(), as
// FixtureTable's destructor does; each table therefore needs its own call.
std::vector<Param*> fixtureParams()
{
    std::vector<Param*> v = {
        new PCharP("admin_pwd", "", 2, &pwdRange, 0x40000004),
        new PCharP("any_name", "User", 2, &text64, 0x40000000),
        new PBool("autoSync", 1, 0x10200000),
        new P3List("deltaload", "1h", rows(loadRows), loadRows, 0x10000002),
        new PCharP("disp_def", "DS", 2, &dispRange, 0x10040000),
        new PIpAddr("dns_primary", IpAddr(0, 0, 0, 0), 0x40000000),
        new PBool("disp_lnk", 1, 0x100c0000),
        new PBool("disp_pwr", 1, 0x100c0000),
        new PBool("disp_sdc", 1, 0x10240000),
        new PInt("dsvPortNumber", 5, 0, nullptr, 0x10000001),
        new P3List("dsv_accctrl_1", "---", rows(accRows), accRows, 0x12002010),
        new P3List("dsv_accctrl_2", "---", rows(accRows), accRows, 0x12002010),
        new P3List("dsv_accctrl_3", "---", rows(accRows), accRows, 0x12002010),
        new PInt("dsv_port", 9200, 2, &portRange, 0x40000000),
        new P3List("dsv_ppwr_1", "on", rows(ppwrRows), ppwrRows, 0x12008000),
        new P3List("dsv_ppwr_2", "on", rows(ppwrRows), ppwrRows, 0x12008000),
        new P3List("dsv_ppwr_3", "on", rows(ppwrRows), ppwrRows, 0x12008000),
        new PBool("dsv_sec", 0, 0x40000000),
        new PBool("fan_on", 0, 0x10040004),
        new PCharP("fx_text", "", 0, nullptr, 0x10000000),
        new PBool("http_allowed", 1, 0x10000000),
        new PHwAddr("hw_filter_1", zeroMac, 0, nullptr, 0x0),
        new PHwAddr("hw_filter_2", zeroMac, 0, nullptr, 0x0),
        new PIp4Addr("ip_addr", IpAddr(0, 0, 0, 0), 0, nullptr, 0x0),
        new PCharP("ip_filter_1", "", 0, nullptr, 0x2000100),
        new PCharP("ip_filter_2", "", 0, nullptr, 0x2000100),
        new PBool("ip_filter_on_1", 0, 0x2000000),
        new PIp4Addr("ip_router", IpAddr(0, 0, 0, 0), 0, nullptr, 0x0),
        new P3List("ip_setby", "zconf", rows(setbyRows), setbyRows, 0x1),
        new PIp6Addr("ipv6_addr", "::", 0, nullptr, 0x0),
        new PInt("ipvlan_id_2", 2, 2, &vlanRange, 0x42002000),
        new P3List("language", "en", rows(langRows), langRows, 0x10000002),
        new PCharP("mailsub", "%p %N: %E", 2, &text64, 0x40001080),
        new PInt("moniflags", 1, 0, nullptr, 0x10000002),
        new PBool("monitoring", 0, 0x10000000),
        new PBool("notibup_1", 0, 0x40001000),
        new PBool("notibup_2", 0, 0x40001000),
        new P3List("ntp_tzone", "CET/CEST (EU)", rows(tzRows), tzRows, 0x60000000),
        new P3List("relay_ctrl", "fix", rows(relayCtrlRows), relayCtrlRows, 0x10400010),
        new P3List("relay_eve_net", "off", rows(relayNetRows), relayNetRows, 0x10400010),
        new PInt("relay_eves", 0, 0, nullptr, 0x10400021),
        new PBool("relay_on", 0, 0x10400000),
        new P3List("relay_stat_net", "off", rows(relayNetRows), relayNetRows, 0x10400010),
        new PBool("sessKeys", 0, 0x10000000),
        new PBool("snmpv1", 1, 0x40000000),
        new PInt("sw_features", 0, 0, nullptr, 0x21),
        new PBool("syslogng", 0, 0x10000000),
        new PCharP("syslogng_srv", "", 2, &text64, 0x10000000),
        new PBool("syslogngdbg", 0, 0x10000000),
        new PCharP("trapcommu_1", "gorsel", 2, &text64, 0x40001000),
        new PCharP("usb_owner_1", "-", 2, &text64, 0x8000021),
        new PBool("wdav_bupauto", 0, 0x10000000),
    };
    return v;
}

RecordingEffects::~RecordingEffects()
{
    // Only descriptors that postBackup accepted are kept, and they are closed here.
    for (int fd : backupFds)
        close(fd);
}

void RecordingEffects::log(unsigned categories, int line, const char* text)
{
    logs.push_back(std::to_string(categories) + ":" + std::to_string(line) + ":" + text);
}

// The name is unlinked at once, so the file disappears when its last descriptor closes. A failed
// mkstemp still records the call and returns -1.
int RecordingEffects::tempFile()
{
    char name[] = "/tmp/paramfx.XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0)
        unlink(name);
    calls.push_back("tempFile");
    return fd;
}

bool RecordingEffects::copyFileToFd(const char* path, int fd)
{
    // The call is recorded before the open, so a missing source still shows in calls.
    calls.push_back("copyFileToFd");
    int in = open(path, O_RDONLY);
    if (in < 0)
        return false;
    char buf[4096];
    ssize_t n;
    // Copies in 4096-byte blocks; a short write stops the loop with n still positive.
    while ((n = ::read(in, buf, sizeof buf)) > 0)
        if (::write(fd, buf, size_t(n)) != n)
            break;
    close(in);
    // Returns true only when reading reached end of file; a read error (-1) or a short write gives
    // false. The descriptor's offset is left at the end, so readers use pread from offset 0.
    return n == 0;
}

bool RecordingEffects::postBackup(int fd)
{
    calls.push_back("postBackup");
    // With postOk false the descriptor is not kept, so the destructor does not close it.
    if (postOk)
        backupFds.push_back(fd);
    return postOk;
}

void RecordingEffects::switchPort(int port, bool on)
{
    calls.push_back("switchPort " + std::to_string(port) + (on ? " on" : " off"));
}

void RecordingEffects::setPortLed(int port, int colour, int rate)
{
    calls.push_back("setPortLed " + std::to_string(port) + " " + std::to_string(colour) + " " +
                    std::to_string(rate));
}

void RecordingEffects::setRelay(bool on)
{
    calls.push_back(on ? "setRelay on" : "setRelay off");
}

void RecordingEffects::fanControl(bool on)
{
    calls.push_back(on ? "fanControl on" : "fanControl off");
}

void RecordingEffects::showWlanLed()
{
    calls.push_back("showWlanLed");
}

void RecordingEffects::displayShow(const char* text, int flags)
{
    char b[64];
    // The text is cut to 63 characters; %#x prints flags as 0x-prefixed hex, or as 0 when they are
    // zero.
    snprintf(b, sizeof b, "show %s %#x", text, unsigned(flags));
    calls.push_back(b);
}

bool RecordingEffects::linkState(int* word)
{
    // Without an interface, *word is left untouched and false is returned.
    if (!haveIface)
        return false;
    *word = linkWord;
    return true;
}

void RecordingEffects::writeSupportInfo(const char* dir)
{
    calls.push_back(std::string("writeSupportInfo ") + dir);
}

bool RecordingEffects::postSysLogNg()
{
    calls.push_back("postSysLogNg");
    // Reports whether a forwarder runs; this stays false until startSysLogNg has been called.
    return syslogRunning;
}

void RecordingEffects::startSysLogNg(bool force)
{
    calls.push_back(force ? "startSysLogNg force" : "startSysLogNg");
    // A started forwarder takes the next reload.
    syslogRunning = true;
}

bool RecordingEffects::startWebDavBackup()
{
    calls.push_back("startWebDavBackup");
    return true;
}

void RecordingEffects::deleteKeys()
{
    calls.push_back("deleteKeys");
}

// Needs an exact match with a recorded line, so "switchPort 3" does not match "switchPort 3 off".
bool RecordingEffects::called(const std::string& c) const
{
    for (const auto& s : calls)
        if (s == c)
            return true;
    return false;
}

TempRoot::TempRoot()
{
    char tmpl[] = "/tmp/paramroot.XXXXXX";
    root_ = mkdtemp(tmpl);
    // mkdtemp creates the directory with mode 0700; 0755 lets others read it.
    chmod(root_.c_str(), 0755);
    // Each path is appended to root_ as it stands, so each starts with '/'. mkdir makes only one
    // level, so /var must come before /var/slot1. Errors are ignored.
    for (const char* d : {"/etc", "/var", "/var/slot1", "/tmp"})
        mkdir((root_ + d).c_str(), 0755);
    setenv("APPLIANCE_ROOT", root_.c_str(), 1);
    reloadApplianceRoot();
}

TempRoot::~TempRoot()
{
    // A failed removal is only reported on stderr; the environment is restored either way.
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", root_.c_str());
    unsetenv("APPLIANCE_ROOT");
    reloadApplianceRoot();
}

std::string TempRoot::read(const char* appliancePath) const
{
    std::ifstream in(file(appliancePath), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates or truncates the file but makes no directories, so a path below a missing directory
// writes nothing.
void TempRoot::write(const char* appliancePath, const std::string& text) const
{
    std::ofstream out(file(appliancePath), std::ios::binary | std::ios::trunc);
    out << text;
}

bool TempRoot::exists(const char* appliancePath) const
{
    return access(file(appliancePath).c_str(), F_OK) == 0;
}
