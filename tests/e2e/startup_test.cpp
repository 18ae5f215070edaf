// The appliance's start-up as the start scripts and a peer see it: the
// banner and the tasks, the restart counters in the parameter file, the
// link and DHCP waits (with stop requests during them), and the files the
// start-up writes.
#include "appliance_run.h"
#include "gpio_driver.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
const char kParams[] = "ip_addr = 198.18.0.2\nip_pfxlen = 24\nip_dhcp = off\n";

// The parameter file as an outside reader sees it: "key = value" lines.
std::map<std::string, std::string> paramFile(const ApplianceRun& run)
{
    std::map<std::string, std::string> out;
    std::istringstream in(ApplianceRun::readFile(run.path("/etc/params.dat")));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        auto trim = [](std::string s) {
            size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return out;
}

// The names of the process's threads ("<slot>:<name>", cut to 15 bytes).
std::vector<std::string> threadNames(pid_t pid)
{
    std::vector<std::string> names;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = ApplianceRun::readFile(dir + "/" + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names.push_back(comm);
    }
    closedir(d);
    return names;
}

bool hasTask(const std::vector<std::string>& names, const std::string& name)
{
    for (const std::string& n : names) {
        size_t colon = n.find(':');
        std::string task = colon == std::string::npos ? n : n.substr(colon + 1);
        if (!task.empty() && name.compare(0, task.size(), task) == 0)
            return true;
    }
    return false;
}

// The appliance process's own pid: the harness starts it through a
// wrapper that execs, so the started pid is the appliance.
bool waitForTasks(const ApplianceRun& run, const std::vector<std::string>& want, int ms = 10000)
{
    for (int waited = 0; waited < ms; waited += 50) {
        std::vector<std::string> names = threadNames(run.pid());
        bool all = true;
        for (const std::string& w : want)
            all = all && hasTask(names, w);
        if (all)
            return true;
        usleep(50000);
    }
    return false;
}

int simctl(const ApplianceRun& run, const std::string& command, std::string* answer = nullptr)
{
    std::string out = run.path("/simctl.out");
    std::string cmd = "python3 " APPLIANCE_SOURCE_DIR "/tools/usbsim/simctl --socket " + run.path("/sim/board.ctl") +
                      " " + command + " >" + out + " 2>&1";
    int rc = std::system(cmd.c_str());
    if (answer)
        *answer = ApplianceRun::readFile(out);
    return rc;
}

bool waitForFile(const std::string& path, int ms = 10000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (ApplianceRun::exists(path))
            return true;
        usleep(20000);
    }
    return false;
}

bool exitedWithZero(int status)
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Pulls the cable: the peer end goes down, and the appliance's eth0 has
// lost its carrier (the kernel reports it a moment later).
bool pullCable(ApplianceRun& run)
{
    if (run.netns().runInPeer("ip link set " + run.netns().peerIfName() + " down") != 0)
        return false;
    for (int i = 0; i < 100; ++i) {
        if (run.netns().runInAppliance("ip link show eth0 | grep -q NO-CARRIER") == 0)
            return true;
        usleep(50000);
    }
    return false;
}

TEST(StartupSequence, BannerTasksAndTheUsbServer)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", std::string(kParams) + "monitoring = on\nmoniflags = 3\n");
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(run.waitForOutput("####\r\n")) << run.output();
    const std::string banner = "alive on eth0 ip:198.18.0.2/24  wifi:0 HTTP:80 HTTPS:443 IPP:631 alive:1:0 "
                               "crash(es):0(0) pid:" + std::to_string(run.pid()) + " ####";
    EXPECT_NE(run.output().find(banner), std::string::npos) << run.output();
    EXPECT_TRUE(waitForTasks(run, {"GPio", "UsbSrvd", "LazyHubWatcher", "Listen2Udev", "HTTPD"}));
    // The appliance's own USB server answers a client on the peer side.
    std::string cli = std::string(APPLIANCE_SOURCE_DIR) + "/tools/usbclient/usbcli --host 198.18.0.2 hello";
    int rc = -1;
    for (int i = 0; i < 100 && rc != 0; ++i) {
        rc = run.netns().runInPeer(cli + " >/dev/null 2>&1");
        if (rc != 0)
            usleep(100000);
    }
    EXPECT_EQ(rc, 0) << run.output();
    // The status line of the start, in the monitoring log.
    std::string log;
    for (int i = 0; i < 50 && log.find("is up and running") == std::string::npos; ++i) {
        log.clear();
        std::string dir = run.path("/var/moni/monitor");
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    log += ApplianceRun::readFile(dir + "/" + e->d_name);
            closedir(d);
        }
        usleep(50000);
    }
    EXPECT_NE(log.find("System status: device DS20 (IP address 198.18.0.2/24"), std::string::npos) << log;
    EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
}

// The notification task runs on a model with mail (295), and only there
// (283 has Wi-Fi only).
TEST(StartupSequence, NotifyOnlyOnMailModels)
{
    for (const bool mail : {true, false}) {
        SCOPED_TRACE(mail ? "mail model" : "no mail");
        ApplianceRun run(mail ? "295" : "283");
        ASSERT_TRUE(run.ready());
        run.write("/etc/params.dat", kParams);
        ASSERT_TRUE(run.start({"KickOff=0"}));
        EXPECT_TRUE(waitForTasks(run, {"UsbSrvd", "LazyHubWatcher"})) << run.output();
        EXPECT_EQ(mail, waitForTasks(run, {"Notify"}, mail ? 10000 : 500));
        EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM))) << run.output();
    }
}

// "/var/crashes" as found, the counters in the parameter file after two
// starts.
struct CounterCase {
    const char* name;
    const char* crashFile;  // null: none
    bool aliveBefore[2];    // "/var/alive" left by a run that did not end, before start 1 / 2
    const char* crashesFirst;
    const char* crashesSecond;
};

// `crashes` counts the crashes, as the banner does; `life` every start.
class StartupCrashCounter : public ::testing::TestWithParam<CounterCase> {};

TEST_P(StartupCrashCounter, LifeAndCrashesInTheParameterFile)
{
    const CounterCase& c = GetParam();
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", kParams);
    if (c.crashFile)
        run.write("/var/crashes", c.crashFile);
    for (int start = 1; start <= 2; ++start) {
        if (c.aliveBefore[start - 1])
            run.write("/var/alive", "1");
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.waitForOutput("####\r\n")) << run.output();
        EXPECT_NE(run.output().find(" alive:" + std::to_string(start) + ":"), std::string::npos) << run.output();
        EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
        auto values = paramFile(run);
        EXPECT_EQ(values["life"], std::to_string(start));
        EXPECT_EQ(values["crashes"], start == 1 ? c.crashesFirst : c.crashesSecond);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupCrashCounter,
    ::testing::Values(CounterCase{"FreshRoot", nullptr, {false, false}, "0", "0"},
                      CounterCase{"CrashFileAloneCountsNothing", "2", {false, false}, "0", "0"},
                      CounterCase{"ZeroCrashFileStays", "0", {false, false}, "0", "0"},
                      CounterCase{"AfterACrash", nullptr, {true, true}, "1", "2"},
                      CounterCase{"CleanStartAfterACrash", nullptr, {true, false}, "1", "1"}),
    [](const ::testing::TestParamInfo<CounterCase>& i) { return std::string(i.param.name); });

TEST(LinkWaitProcess, NoCableNoBannerAndTermEndsInOrder)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", kParams);
    ASSERT_TRUE(pullCable(run));
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(waitForFile(run.path("/var/alive")));
    ASSERT_TRUE(waitForTasks(run, {"GPio"}));
    usleep(1500000);
    EXPECT_EQ(run.output().find("alive on"), std::string::npos) << run.output();
    auto t0 = std::chrono::steady_clock::now();
    int status = run.stop(SIGTERM, 10000);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(exitedWithZero(status)) << status << run.output();
    // The wait for the cable does not hold the end back: well under the
    // stop's limit even on a busy machine under a sanitizer.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(ApplianceRun::exists(run.path("/var/alive")));
}

TEST(LinkWaitProcess, CableInEndsTheWait)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", kParams);
    ASSERT_TRUE(pullCable(run));
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(waitForTasks(run, {"GPio"}));
    usleep(700000);
    EXPECT_EQ(run.output().find("alive on"), std::string::npos);
    ASSERT_EQ(run.netns().runInPeer("ip link set " + run.netns().peerIfName() + " up"), 0);
    EXPECT_TRUE(run.waitForOutput("alive on eth0")) << run.output();
    EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
}

TEST(LinkWaitProcess, WifiModelChoosesWifiAfter1000Ticks)
{
    ApplianceRun run("306");
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", kParams);
    ASSERT_TRUE(pullCable(run));
    ASSERT_EQ(run.netns().runInAppliance("ip link add wlan0 type veth peer name wlp0 && ip link set wlp0 up && ip link set wlan0 up"), 0);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(waitForFile(run.path("/sim/board.ctl")));
    ASSERT_TRUE(waitForTasks(run, {"GPio"}));
    usleep(700000);
    EXPECT_EQ(run.output().find("alive on"), std::string::npos);
    ASSERT_EQ(simctl(run, "ticks +1001"), 0);
    EXPECT_TRUE(run.waitForOutput("alive on wlan0")) << run.output();
    EXPECT_NE(run.output().find(" wifi:1 "), std::string::npos) << run.output();
    EXPECT_TRUE(run.waitForOutput("start wpa supplicant")) << run.output();
    EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
}

TEST(LinkWaitProcess, Model294PowersOffAfter78000TicksAndWaitsOn)
{
    ApplianceRun run("294");
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", kParams);
    ASSERT_TRUE(pullCable(run));
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(waitForFile(run.path("/sim/board.ctl")));
    ASSERT_TRUE(waitForTasks(run, {"GPio"}));
    usleep(500000);
    std::string log;
    ASSERT_EQ(simctl(run, "gpio-log clear"), 0);  // forget the start's requests
    ASSERT_EQ(simctl(run, "ticks +78001"), 0);
    EXPECT_TRUE(run.waitForOutput("+++ GlobalReturnPOff never reached!+++")) << run.output();
    EXPECT_NE(run.output().find("+++ GlobalReturnPOff +++"), std::string::npos);
    ASSERT_EQ(simctl(run, "gpio-log clear", &log), 0);
    // The power-off line (31) pulsed: on, then off.
    const std::string line31 = std::to_string(int32_t(1u << 31));
    const std::string pulse = std::to_string(GPIO_LINE_ON) + ":" + line31 + " " + std::to_string(GPIO_LINE_OFF) +
                              ":" + line31;
    EXPECT_NE(log.find(pulse), std::string::npos) << log;
    EXPECT_EQ(run.output().find("alive on"), std::string::npos) << "still waiting";
    EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM, 5000)));
}

TEST(LinkWaitProcess, DhcpWaitOnAWifiWithoutCarrierEndsOnTerm)
{
    ApplianceRun run("306");
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", "ip_addr = 198.18.0.2\nip_pfxlen = 24\nip_dhcp = on\n");
    ASSERT_TRUE(pullCable(run));
    // "wlan0" whose far end is down: up, but not running.
    ASSERT_EQ(run.netns().runInAppliance("ip link add wlan0 type veth peer name wlp0 && ip link set wlan0 up"), 0);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(waitForFile(run.path("/sim/board.ctl")));
    ASSERT_TRUE(waitForTasks(run, {"GPio"}));
    ASSERT_EQ(simctl(run, "ticks +1001"), 0);
    ASSERT_TRUE(run.waitForOutput("alive on wlan0")) << run.output();
    ASSERT_TRUE(waitForTasks(run, {"NTP"})) << run.output();
    usleep(1500000);
    for (const std::string& t : threadNames(run.pid()))
        EXPECT_EQ(t.find(":SLP"), std::string::npos) << "SLP starts after the DHCP step";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM, 5000))) << run.output();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(ApplianceRun::exists(run.path("/var/alive")));
}

// A cold start gives the card task's first scan a second before the first
// save. A card that mounts later (2 s here) still has its configuration
// taken over and saved to both files, not overwritten.
TEST(SdCardProcess, ColdStartTakesOverTheCardsConfiguration)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    const std::string card = std::string(kParams) + "sw_features = 2097152\nautoSync = on\n";
    run.write("/etc/params.dat", card + "sys_name = Old\n");
    std::string sim = "APPLIANCE_ROOT=" + run.root() + " python3 " APPLIANCE_SOURCE_DIR "/tools/usbsim/simctl sd ";
    ASSERT_EQ(std::system((sim + "insert delay=2000 >/dev/null").c_str()), 0);
    run.write("/sim/sd/card/params.dat", card + "sys_name = FromCard\n");
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(run.waitForOutput("start-up complete", 20000)) << run.output();
    for (int i = 0; i < 200 && paramFile(run)["sys_name"] != "FromCard"; ++i)
        usleep(50000);
    EXPECT_EQ(paramFile(run)["sys_name"], "FromCard") << run.output();
    std::string onCard = ApplianceRun::readFile(run.path("/sim/sd/card/params.dat"));
    EXPECT_NE(onCard.find("FromCard"), std::string::npos) << onCard;
    EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
}

// A warm start restores nothing and does not wait for the card's first
// scan: the start is counted (and logged) while the card (3 s to mount here)
// has not had the unit's file copied to it yet.
TEST(SdCardProcess, WarmStartDoesNotWaitForTheCard)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    const std::string card = std::string(kParams) + "sw_features = 2097152\nautoSync = on\n";
    run.write("/etc/params.dat", card + "sys_name = Unit\nmonitoring = on\nmoniflags = 4\n");
    std::string sim = "APPLIANCE_ROOT=" + run.root() +
        " python3 " APPLIANCE_SOURCE_DIR "/tools/usbsim/simctl sd ";
    ASSERT_EQ(std::system((sim + "insert delay=3000 >/dev/null").c_str()), 0);
    run.write("/sim/sd/card/params.dat", card + "sys_name = FromCard\n");
    ASSERT_TRUE(run.start({"KickOff=1"}));
    const std::string log = run.path("/var/moni/monitor/DS20_00.log");
    bool counted = false;
    for (int i = 0; i < 400 && !counted; ++i) {
        counted =
            ApplianceRun::readFile(log).find("Parameter: life was changed") != std::string::npos;
        if (!counted)
            usleep(20000);
    }
    std::string onCard = ApplianceRun::readFile(run.path("/sim/sd/card/params.dat"));
    ASSERT_TRUE(counted) << run.output();
    EXPECT_NE(onCard.find("FromCard"), std::string::npos) << onCard;
    // Once mounted, the card gets the unit's own file.
    for (int i = 0; i < 400 && onCard.find("Unit") == std::string::npos; ++i) {
        usleep(50000);
        onCard = ApplianceRun::readFile(run.path("/sim/sd/card/params.dat"));
    }
    EXPECT_NE(onCard.find("Unit"), std::string::npos) << onCard;
    EXPECT_EQ(paramFile(run)["sys_name"], "Unit");
    EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
}

TEST(StartupFilesProcess, WrittenAtStart)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", std::string(kParams) + "ip_mask = 255.255.252.0\n");
    run.write("/etc/certs/ca_lab.pem", std::string(700, 'c'));
    run.write("/etc/certs/cert_fpkey.pem", "imported key without its certificate");
    ASSERT_EQ(symlink("/etc/certs/ca_lab.pem", run.path("/etc/certs/cert_root.pem").c_str()), 0);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForOutput("alive on eth0")) << run.output();
    ASSERT_TRUE(run.waitForOutput("start-up complete")) << run.output();
    usleep(200000);
    EXPECT_NE(run.output().find("ip:198.18.0.2/22"), std::string::npos) << run.output();
    EXPECT_EQ(paramFile(run)["ip_pfxlen"], "22");
    struct stat st;
    ASSERT_EQ(stat(run.path("/etc/certs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(run.path("/etc/certs/802.1x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    char target[PATH_MAX] = {};
    EXPECT_GT(readlink(run.path("/etc/certs/802.1x/ca_lab.pem").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../ca_lab.pem");
    EXPECT_NE(lstat(run.path("/etc/certs/cert_root.pem").c_str(), &st), 0) << "old link removed";
    EXPECT_FALSE(ApplianceRun::exists(run.path("/etc/certs/cert_fpkey.pem"))) << "orphaned imported key deleted";
    EXPECT_EQ(ApplianceRun::readFile(run.path("/proc/sys/vm/dirty_expire_centisecs")), "100");
    EXPECT_EQ(ApplianceRun::readFile(run.path("/proc/sys/vm/dirty_writeback_centisecs")), "100");
    std::string limit = ApplianceRun::readFile(run.path("/sys/module/usbcore/parameters/usbfs_memory_mb"));
    EXPECT_TRUE(limit == "16" || limit == "512") << limit;
    EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
}

// With automatic backup on, the start-up's last steps start a backup; over
// plain HTTP it ends at once and says why.
TEST(StartupFilesProcess, AutomaticBackupStartsAtTheEnd)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", std::string(kParams) + "wdav_bupauto = on\nwdav_bupdir = backup\nwdav_url = 198.18.0.1\n");
    ASSERT_TRUE(run.start());
    EXPECT_TRUE(run.waitForOutput("WebDavBUpBUp: a backup needs HTTPS")) << run.output();
    EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
}

// Every monitoring log file of the run, one after the other.
std::string moniText(const ApplianceRun& run)
{
    std::string log;
    std::string dir = run.path("/var/moni/monitor");
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                log += ApplianceRun::readFile(dir + "/" + e->d_name);
        closedir(d);
    }
    return log;
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// With few descriptors (the start scripts' limit set low) most tasks cannot
// get their message pipe. Each service that did not start is named on the
// console and in the monitoring log, the closing line counts them, and the
// process ends by itself in order after a pause (exit 0: the start scripts
// start it again), also though no shutdown task can be made then.
TEST(StartupReportsDeadServices, NamedCountedAndRestarted)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", std::string(kParams) + "monitoring = on\nmoniflags = 3\n");
#ifdef __SANITIZE_ADDRESS__
    // UBSan's check of an object's dynamic type (built in with ASan here)
    // probes the object's memory through a pipe of its own: with no
    // descriptor left it finds every new class invalid and ends the
    // process, before any of this can be seen.
    GTEST_SKIP() << "UBSan's type check needs descriptors of its own";
#endif
    ASSERT_TRUE(run.start({"KickOff=0"}, {"prlimit", "--nofile=22"}));
    // The restart line comes last, after the closing line.
    ASSERT_TRUE(run.waitForOutput("): restart in ", 30000)) << run.output();
    std::string out = run.output();
    EXPECT_NE(out.find("Error: service \"USB server\" could not be started."), std::string::npos)
        << out;
    const size_t named = countOf(out, "could not be started.");
    EXPECT_GE(named, 1u);
    const size_t at = out.find("start-up complete: ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(", " + std::to_string(named) + " did not: "), std::string::npos) << line;
    EXPECT_NE(line.find("USB server"), std::string::npos) << line;
    EXPECT_NE(out.find("Error: essential service not running ("), std::string::npos) << out;
    EXPECT_NE(out.find("): restart in 10 s."), std::string::npos) << out;
    // The descriptor shortage itself: each line names its task, one line per
    // episode ("descriptors available again" ends one).
    for (const char* bare : {"Task alive:", "task.cpp() alive:"})
        EXPECT_EQ(out.find(bare), std::string::npos) << out;
    size_t shortages = countOf(out, "could not create message pipe") + countOf(out, "epoll error");
    EXPECT_LE(shortages, countOf(out, "descriptors available again") + 1) << out;
    // The end after the pause, without a signal.
    const int status = run.wait(30000);
    EXPECT_TRUE(exitedWithZero(status)) << status << run.output();
    EXPECT_FALSE(ApplianceRun::exists(run.path("/var/alive")));
    const std::string moni = moniText(run);
    EXPECT_NE(moni.find("Error: service \"USB server\" could not be started."), std::string::npos)
        << moni;
    EXPECT_NE(moni.find(" did not: "), std::string::npos) << moni;
    EXPECT_NE(moni.find("has shut down (type of shutdown = 0)."), std::string::npos) << moni;
}

// Enough descriptors: every service started, nothing named, no restart.
TEST(StartupReportsDeadServices, AllStartedNoRestart)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", kParams);
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(run.waitForOutput("start-up complete: ")) << run.output();
    usleep(200000);
    const std::string out = run.output();
    EXPECT_NE(out.find(" services started\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("did not"), std::string::npos) << out;
    EXPECT_EQ(out.find("could not be started"), std::string::npos) << out;
    EXPECT_EQ(out.find("restart in"), std::string::npos) << out;
    EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
    // The orderly end takes the address away: nothing reads as failed.
    EXPECT_EQ(run.output().find("ioctl("), std::string::npos) << run.output();
}

// The boot-status word of a boot device ("/dev/mtdblock0"), as the boot
// loader reads it (big-endian).
uint32_t bootWord(const ApplianceRun& run, const char* device)
{
    const std::string bytes = ApplianceRun::readFile(run.path(device));
    uint32_t w = 0;
    for (size_t i = 0; i < 4 && i < bytes.size(); ++i)
        w = (w << 8) | uint8_t(bytes[i]);
    return w;
}

// After an update the boot loader has marked the new system "to be
// confirmed" (mkroot's words). A browser's request confirms it when every
// essential service runs; when the USB server could not start (too few
// descriptors) the process restarts without confirming, so the loader can
// fall back to the other system.
struct BootConfirmCase {
    const char* name;
    bool servicesDead;   // started with the descriptor limit
    uint32_t word0;      // "/dev/mtdblock0" after the request and the end
    uint32_t word1;      // "/dev/mtdblock1"
    bool confirmedLine;  // "SYSTEM_BOOT_OK" printed
};

class BootConfirmedWhenServicesRun : public ::testing::TestWithParam<BootConfirmCase> {};

TEST_P(BootConfirmedWhenServicesRun, ByTheFirstRequestOnlyThen)
{
    const BootConfirmCase& c = GetParam();
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", kParams);
    ASSERT_EQ(bootWord(run, "/dev/mtdblock0"), 0xA0FFFF00u);
    ASSERT_EQ(bootWord(run, "/dev/mtdblock1"), 0xA0FFF000u);
    if (c.servicesDead) {
#ifdef __SANITIZE_ADDRESS__
        GTEST_SKIP() << "UBSan's type check needs descriptors of its own";
#endif
        ASSERT_TRUE(run.start({"KickOff=0"}, {"prlimit", "--nofile=22"}));
        ASSERT_TRUE(run.waitForOutput("): restart in ", 30000)) << run.output();
        ASSERT_EQ(run.output().find("service \"web\" could not be started"), std::string::npos)
            << "the web listener must run for the request to reach it\n"
            << run.output();
    } else {
        ASSERT_TRUE(run.start({"KickOff=0"}));
        ASSERT_TRUE(run.waitForOutput("start-up complete: ", 30000)) << run.output();
    }
    // The browser's request (its answer does not matter: the listener that
    // sees it is what confirms).
    run.netns().runInPeer("curl -s -o /dev/null -m 5 http://198.18.0.2/");
    if (c.servicesDead) {
        // The restart's orderly end, 10 s after the start-up.
        EXPECT_TRUE(exitedWithZero(run.wait(30000))) << run.output();
    } else {
        ASSERT_TRUE(run.waitForOutput("SYSTEM_BOOT_OK", 10000)) << run.output();
        EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
    }
    const std::string out = run.output();
    EXPECT_EQ(bootWord(run, "/dev/mtdblock0"), c.word0) << out;
    EXPECT_EQ(bootWord(run, "/dev/mtdblock1"), c.word1) << out;
    EXPECT_EQ(out.find("SYSTEM_BOOT_OK") != std::string::npos, c.confirmedLine) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootConfirmedWhenServicesRun,
    ::testing::Values(BootConfirmCase{"EveryServiceRuns", false, 0xA0FFF000u, 0xA0FF0000u, true},
                      BootConfirmCase{"UsbServerDead", true, 0xA0FFFF00u, 0xA0FFF000u, false}),
    [](const ::testing::TestParamInfo<BootConfirmCase>& info) { return std::string(info.param.name); });

// The simulated board's tick jump reaches the clock of the whole
// appliance, whose first reading came before the board's device opened:
// the hourly duties of the reload watcher, which wait for 61 minutes of
// ticks, can be tried at once.
struct TickJumpCase {
    const char* name;
    const char* params;  // "%d": the current hour
    int exitCode;        // -1: runs on
    const char* moniLine;
};

class SimTickJump : public ::testing::TestWithParam<TickJumpCase> {};

TEST_P(SimTickJump, ReachesTheHourlyDuties)
{
    const TickJumpCase& c = GetParam();
    // Not across an hour's end: the duty compares the hour (GMT: the zone
    // applies without NTP too).
    for (;;) {
        time_t now = time(nullptr);
        tm t{};
        gmtime_r(&now, &t);
        if (t.tm_min < 59)
            break;
        sleep(1);
    }
    time_t now = time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    char extra[256];
    std::snprintf(extra, sizeof extra, c.params, t.tm_hour);
    const std::string hourText = std::to_string(t.tm_hour);
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat",
              std::string(kParams) + "ntp = off\nntp_tzone = GMT\nmonitoring = on\nmoniflags = 2\n" + extra);
    ASSERT_TRUE(run.start({"KickOff=0"}));
    ASSERT_TRUE(run.waitForOutput("start-up complete")) << run.output();
    // Nothing before the jump: the process has run for seconds only.
    usleep(500000);
    EXPECT_EQ(moniText(run).find(c.moniLine), std::string::npos);
    std::string answer;
    ASSERT_EQ(simctl(run, "ticks +366100", &answer), 0) << answer;
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
        seen = moniText(run).find(c.moniLine) != std::string::npos;
        if (!seen)
            usleep(50000);
    }
    EXPECT_TRUE(seen) << moniText(run);
    EXPECT_NE(moniText(run).find("(=" + hourText + ") parameter..."), std::string::npos)
        << moniText(run);
    if (c.exitCode >= 0) {
        const int status = run.wait(20000);
        EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode)
            << status;
    } else {
        EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimTickJump,
    ::testing::Values(TickJumpCase{"DailyRestart", "dailyrestart = %d\n", 2,
                                   "System will reboot initialized by dailyrestart"},
                      TickJumpCase{"SnmpRestart", "snmpv1 = on\nsnmprestart = %d\n", -1,
                                   "Snmp daemon will restart initialized by snmprestart"}),
    [](const ::testing::TestParamInfo<TickJumpCase>& i) { return std::string(i.param.name); });

TEST(StartupFilesProcess, MissingHostFilesDoNotStopTheStart)
{
    ApplianceRun run;
    ASSERT_TRUE(run.ready());
    run.write("/etc/params.dat", kParams);
    std::system(("rm -rf '" + run.path("/proc/sys") + "' '" + run.path("/sys") + "'").c_str());
    ASSERT_TRUE(run.start());
    EXPECT_TRUE(run.waitForOutput("start-up complete")) << run.output();
    EXPECT_TRUE(exitedWithZero(run.stop(SIGTERM)));
}

}  // namespace
