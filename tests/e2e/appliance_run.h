// One run of the appliance binary in a namespace of its own, under a
// temporary root from scripts/mkroot with a model's product identity
// (default 295): no SD card and no USB device at the start.
//
// The appliance sets its own address from its parameter file: unless the
// test writes one first (or asks for none), start() writes the harness's
// appliance address (198.18.0.2/24) into it.
#pragma once
#include "netns_harness.h"

#include <sys/types.h>
#include <string>
#include <vector>

class ApplianceRun {
public:
    // harnessAddresses: the harness also puts its addresses on eth0 (an
    // appliance that sets the same address then changes nothing). The
    // root's etc/certs holds a ready device pair, so that no start spends
    // its time generating one; firstStart leaves it empty.
    explicit ApplianceRun(const std::string& model = "295", bool harnessAddresses = true, bool firstStart = false);
    ~ApplianceRun();
    ApplianceRun(const ApplianceRun&) = delete;
    ApplianceRun& operator=(const ApplianceRun&) = delete;
    // No parameter file is written for the appliance.
    void noParamsFile() { defaultParams_ = false; }

    bool ready() const { return ready_; }
    const std::string& root() const { return root_; }
    std::string path(const char* appliancePath) const { return root_ + appliancePath; }
    // Starts the appliance (optionally wrapped, e.g. by strace); env adds
    // to APPLIANCE_ROOT and APPLIANCE_SIM=1.
    bool start(const std::vector<std::string>& env = {}, const std::vector<std::string>& wrapper = {});
    // Waits until the output holds text.
    bool waitForOutput(const std::string& text, int timeoutMs = 10000);
    std::string output() const;
    // Sends a signal; the wait status, or -1 when it did not end in time.
    int stop(int sig, int timeoutMs = 10000);
    int signal(int sig);
    // Waits for the process to end by itself: the wait status, or -1 when
    // it still runs after timeoutMs (it is left running).
    int wait(int timeoutMs);
    pid_t pid() const { return pid_; }
    NetnsHarness& netns() { return ns_; }

    // Writes an appliance file under the root (folders made).
    void write(const char* appliancePath, const std::string& text) const;

    static std::string readFile(const std::string& path);
    static bool exists(const std::string& path);

private:
    NetnsHarness ns_;
    std::string root_;
    pid_t pid_ = -1;
    bool ready_ = false;
    bool defaultParams_ = true;
};

// The built appliance binary.
std::string applianceBinary();
