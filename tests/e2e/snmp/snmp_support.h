// The SNMP agent harness in a test namespace, driven by the real net-snmp
// clients from the peer namespace.
#pragma once
#include "../netns_harness.h"
#include "build_settings.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Starts Debian's snmptrapd in the network namespace nsName, listening on
// udp:ADDRESS:162, accepting every trap, with the extra configuration
// lines (createUser ...). Its persistent files go to dir, its output to
// dir/snmptrapd.out. Waits until it is up; its process id, or -1.
pid_t startSnmptrapd(const std::string& nsName, const std::string& address, const std::string& dir,
                     const std::vector<std::string>& lines = {});

// "1.3.6.1.4.1.<enterprise>": the maker's root, without a leading dot.
std::string vyrRoot();
std::string readText(const std::string& path);

class SnmpAgentRun {
public:
    struct Options {
        std::string product = "295";
        std::map<std::string, std::string> params;
        std::vector<std::string> env;  // extra "NAME=value" for the harness
        std::map<std::string, std::string> productLines;  // replace the fixture's lines
    };
    SnmpAgentRun() = default;
    ~SnmpAgentRun();

    // Namespaces, root and harness up, agent ready. False with a reason in
    // error().
    bool start(const Options& o);
    // One control command; its answer line.
    std::string ctl(const std::string& line);
    // Runs an SNMP client in the peer namespace: "snmpget -v2c ..." with the
    // agent's address appended after the options, then the arguments.
    // Output (stdout and stderr) is returned.
    std::string peer(const std::string& tool, const std::string& options, const std::string& args,
                     int* status = nullptr);
    // The same from inside the appliance namespace to 127.0.0.1.
    std::string loopback(const std::string& tool, const std::string& options, const std::string& args);
    // v2c options with the community of the parameters.
    std::string v2c(const std::string& community = APPLIANCE_SNMP_COMMUNITY) const;
    // Waits for the harness to end: its exit code, or -1 on time-out.
    int waitExit(int timeoutMs);
    std::string output() const { return readText(root_ + "/harness.out"); }
    const std::string& root() const { return root_; }
    const std::string& error() const { return error_; }
    NetnsHarness& ns() { return ns_; }

private:
    std::string run(const std::string& where, const std::string& command, int* status);

    NetnsHarness ns_;
    std::string root_;
    std::string error_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int seq_ = 0;
};
