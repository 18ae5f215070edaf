// The Wi-Fi tests' process: a short appliance root of its own (socket
// paths stay under 108 characters), the real parameter table with quiet
// side effects, and bodies run inside a task (control clients belong to
// the calling task).
#pragma once
#include "sim_supplicant.h"
#include "wifi.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wt {

// The process's root ($APPLIANCE_ROOT), made on the first call.
const std::string& root();
// Sets the Wi-Fi and 802.1X parameters back to their defaults, then the
// given ones, committed.
void setParams(const std::map<std::string, std::string>& values);
// Writes the simulated supplicant's site file (simPath("wifi/site")).
void writeSite(const std::string& text);
// Runs body in a task of its own and waits for it (at most ms); its result.
int inTask(std::function<int()> body, int ms = 10000);
// The socket files left under <root>/var.
std::vector<std::string> varSockets();

// A WiFi task object whose effects are recorded, not done.
class RecordingWiFi : public WiFi {
public:
    explicit RecordingWiFi(bool hw) : WiFi(hw) {}
    std::vector<int> leds;
    std::atomic<int> dhcpRestarts{0};
    std::atomic<int> announcements{0};
    std::atomic<int> restarts{0};
    std::string passphrase = "sapPass8";

protected:
    void setLed(int pattern) override { leds.push_back(pattern); }
    void restartDhcp() override { ++dhcpRestarts; }
    void announceAddress() override { ++announcements; }
    void restartAppliance() override { ++restarts; }
    std::string softApPassphrase() const override { return passphrase; }
};

}  // namespace wt
