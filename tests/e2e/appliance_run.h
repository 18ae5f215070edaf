// One run of the appliance binary in a namespace of its own, under a
// temporary root with a model's product identity (default 295) and the
// host-global files the start-up writes (kernel write-back, usbfs limit).
#pragma once
#include "netns_harness.h"

#include <sys/types.h>
#include <string>
#include <vector>

class ApplianceRun {
public:
    // The root's etc/certs holds a ready device pair, so that no start
    // spends its time generating one; firstStart leaves it empty.
    explicit ApplianceRun(const std::string& model = "295", bool firstStart = false);
    ~ApplianceRun();
    ApplianceRun(const ApplianceRun&) = delete;
    ApplianceRun& operator=(const ApplianceRun&) = delete;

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
};

// The built appliance binary.
std::string applianceBinary();
