// Network namespaces for tests that run whole processes.
//
// One harness = an appliance namespace whose interface "eth0" is one end of
// a veth pair, and a peer namespace with the other end. Names carry the
// test process id, so tests run in parallel. Addresses: peer 198.18.0.1/24
// and 2001:db8::1/64; the appliance side gets 198.18.0.2/24 and
// 2001:db8::2/64 unless asked not to (an appliance that sets its own).
#pragma once
#include <sys/types.h>
#include <string>
#include <vector>

#include "etc_files.h"
#include "net_addr.h"
#include "net_ns.h"

class NetnsHarness {
public:
    NetnsHarness();
    ~NetnsHarness();
    NetnsHarness(const NetnsHarness&) = delete;
    NetnsHarness& operator=(const NetnsHarness&) = delete;

    // Creates both namespaces and the veth pair; false (and nothing left
    // behind) on failure.
    bool up(bool addressAppliance = true);
    // Stops what is still running and removes both namespaces.
    void down();

    // Starts argv inside the appliance namespace with a private mount
    // namespace; env entries are "NAME=value" added to the environment,
    // output goes to outFile; binds are made in the child after its
    // private mount (e.g. th::HostsFixture::binds()). Returns the process
    // id, or -1.
    pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& outFile, const std::vector<th::EtcBind>& binds = {});
    // Runs a shell command in the peer namespace; its exit status.
    int runInPeer(const std::string& command);
    // Runs a shell command in the appliance namespace; its exit status.
    int runInAppliance(const std::string& command);

    // The addresses up() gives the two ends.
    static constexpr const char* kApplianceV4 = th::kAppliance4;
    static constexpr const char* kPeerV4 = th::kPeer4;

    const std::string& applianceNs() const { return app_; }
    const std::string& peerNs() const { return peer_; }
    const std::string& peerIfName() const { return veth_; }

private:
    th::VethPair pair(bool addressAppliance) const;

    std::string app_, peer_, veth_;
    bool upDone_ = false;
    std::vector<pid_t> started_;
};

// Starts argv in the network namespace at nsPath with a private mount
// namespace. The child refuses (exit 126, nothing run) when that namespace
// is the one of the calling process, so an appliance never runs in the
// host's network. Each bind is made after the private mount (exit 125 when
// one fails).
pid_t startInNamespace(const std::string& nsPath, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const std::string& outFile,
                       const std::vector<th::EtcBind>& binds = {});

// Waits up to timeoutMs for pid to end: its wait status, or -1 on time-out.
int waitForExit(pid_t pid, int timeoutMs);
// Sends sig and waits; on time-out kills it and returns -1.
int stopProcess(pid_t pid, int sig, int timeoutMs);
