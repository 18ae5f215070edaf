#include "snmp_support.h"
#include "line_client.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

std::string vyrRoot() { return "1.3.6.1.4.1." + std::to_string(APPLIANCE_SNMP_ENTERPRISE); }

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

pid_t startSnmptrapd(const std::string& nsName, const std::string& address, const std::string& dir,
                     const std::vector<std::string>& lines)
{
    mkdir(dir.c_str(), 0755);
    std::string conf = dir + "/snmptrapd.conf";
    {
        std::ofstream f(conf);
        f << "disableAuthorization yes\n";
        for (const std::string& l : lines)
            f << l << "\n";
    }
    std::string out = dir + "/snmptrapd.out";
    pid_t pid = startInNamespace("/run/netns/" + nsName,
                                 {"snmptrapd", "-f", "-Lo", "-On", "-C", "-c", conf, "udp:" + address + ":162"},
                                 {"SNMP_PERSISTENT_DIR=" + dir}, out);
    if (pid <= 0)
        return -1;
    for (int i = 0; i < 250; ++i) {
        if (readText(out).find("NET-SNMP version") != std::string::npos)
            return pid;
        usleep(20000);
    }
    stopProcess(pid, SIGTERM, 2000);
    return -1;
}

SnmpAgentRun::~SnmpAgentRun()
{
    if (pid_ > 0 && !exited_)
        stopProcess(pid_, SIGTERM, 5000);
    ns_.down();
    if (!root_.empty())
        std::system(("rm -rf '" + root_ + "'").c_str());
}

bool SnmpAgentRun::start(const Options& o)
{
    if (!ns_.up()) {
        error_ = "namespaces";
        return false;
    }
    char tmpl[] = "/tmp/snmpe2eXXXXXX";
    root_ = mkdtemp(tmpl);
    mkdir((root_ + "/proc").c_str(), 0755);
    mkdir((root_ + "/etc").c_str(), 0755);
    mkdir((root_ + "/var").c_str(), 0755);
    mkdir((root_ + "/var/slot1").c_str(), 0755);
    std::string product = readText(std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/product/" + o.product);
    if (!o.productLines.empty()) {
        std::stringstream in(product), out;
        std::string line;
        while (std::getline(in, line)) {
            auto it = o.productLines.find(line.substr(0, line.find('=')));
            out << (it != o.productLines.end() ? it->first + "=" + it->second : line) << "\n";
        }
        product = out.str();
    }
    std::ofstream(root_ + "/proc/product_params") << product;
    if (!o.params.empty()) {
        std::ofstream f(root_ + "/etc/params.dat");
        for (const auto& kv : o.params)
            f << kv.first << " = " << kv.second << "\n";
    }
    std::vector<std::string> env = {"APPLIANCE_ROOT=" + root_, "APPLIANCE_SIM=1", "TZ=UTC"};
    env.insert(env.end(), o.env.begin(), o.env.end());
    // Leaks inside net-snmp's own start-up are not ours to fix.
    const char* lsan = std::getenv("LSAN_OPTIONS");
    env.push_back(std::string("LSAN_OPTIONS=") + (lsan && *lsan ? std::string(lsan) + ":" : "") +
                  "suppressions=" + APPLIANCE_SOURCE_DIR + "/tests/e2e/snmp/lsan.supp");
    pid_ = ns_.start({SNMP_HARNESS}, env, root_ + "/harness.out");
    if (pid_ <= 0) {
        error_ = "harness did not start";
        return false;
    }
    for (int i = 0; i < 400; ++i) {
        std::string out = output();
        if (out.find("ready up=1") != std::string::npos)
            return true;
        if (out.find("ready up=0") != std::string::npos || waitForExit(pid_, 0) != -1)
            break;
        usleep(25000);
    }
    error_ = "harness not ready:\n" + output();
    return false;
}

std::string SnmpAgentRun::ctl(const std::string& line)
{
    LineClient c(root_ + "/sim/harness.ctl");
    if (!c.ok())
        return "err connect";
    return c.command(line, 10000);
}

std::string SnmpAgentRun::run(const std::string& where, const std::string& command, int* status)
{
    std::string base = root_ + "/cmd" + std::to_string(++seq_);
    std::ofstream(base + ".sh") << command << "\n";
    int rc = std::system(("ip netns exec " + where + " sh " + base + ".sh >" + base + ".out 2>&1").c_str());
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return readText(base + ".out");
}

std::string SnmpAgentRun::peer(const std::string& tool, const std::string& options, const std::string& args,
                               int* status)
{
    return run(ns_.peerNs(), tool + " -On -t 1 -r 1 " + options + " " + NetnsHarness::kApplianceV4 + " " + args,
               status);
}

std::string SnmpAgentRun::loopback(const std::string& tool, const std::string& options, const std::string& args)
{
    return run(ns_.applianceNs(), tool + " -On -t 1 -r 0 " + options + " 127.0.0.1 " + args, nullptr);
}

std::string SnmpAgentRun::v2c(const std::string& community) const { return "-v2c -c '" + community + "'"; }

int SnmpAgentRun::waitExit(int timeoutMs)
{
    int st = waitForExit(pid_, timeoutMs);
    if (st == -1)
        return -1;
    exited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
