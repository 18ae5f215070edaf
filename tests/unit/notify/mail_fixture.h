// The mail tests' appliance: a fresh root with one model's identity, the
// clock fixed in UTC, the ring empty and notifications on, and the mail
// settings at their defaults. Devices of the device list come from
// `devices`, which the fixture installs as the list's source.
#pragma once
#include "notify_fixture.h"

#include <ctime>
#include <string>
#include <vector>

struct MailUsbDevice;

// The devices the device list shows in these tests.
extern std::vector<MailUsbDevice> g_mailDevices;

class MailFixture : public RingFixture {
protected:
    // 2026-03-03 14:05:09 UTC
    static constexpr time_t kNow = 1772546709;

    void SetUp() override;
    void TearDown() override;

    // The identity of tests/fixtures/product/<model>, and sw_features.
    void useProduct(const std::string& model, unsigned features = 0x1000);
    // A file below the root (directories made).
    void rootFile(const std::string& rel, const std::string& text);
    static std::string readFile(const std::string& path);

    std::string root;
};

// The text with the "Uptime: ..." line's figures replaced by "X" (the tick
// clock runs).
std::string maskUptime(const std::string& text);
// A shell command's standard output.
std::string commandOutput(const std::string& cmd);
