// The supervision duties on a simulated appliance: one model's identity and
// parameters under a temporary root, the simulated GPIO board (ticks moved
// on by the test, its request log), a cable the test pulls behind the PHY
// registers, the real notification ring with a recording task as the
// notification task, the relay's call record, the monitoring log, and the
// load-history and beep hooks recorded.
#pragma once
#include "phy_access.h"
#include "recording_task.h"
#include "supervision_duties.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// Register 17 of every PHY address: the real-time link bit while the cable
// is in.
class Cable : public PhyAccess {
public:
    bool in = true;
    bool read(IFace&, int, int reg, uint16_t& value) override
    {
        value = reg == 17 && in ? 0x400 : 0;
        return true;
    }
    bool write(IFace&, int, int, uint16_t) override { return true; }
};

class DutiesFixture : public ::testing::Test {
protected:
    // model: a file of tests/fixtures/product.
    void start(const std::string& model, const std::vector<std::string>& params = {});
    void TearDown() override;

    // One period of the once-a-second duties.
    void period() { duties.periodicDuties(); }

    // What the duties did, oldest first.
    static std::vector<char> loadCalls;  // 'R' history cleared, 'S' sample
    static int beeps;
    // Values of the link events in the ring, in posting order.
    std::vector<int> linkEvents();
    // The link events' PM_NOTIFY messages the notification task received
    // (event, value), once at least atLeast came.
    std::vector<std::pair<uint32_t, int>> signals(size_t atLeast);
    // Monitoring log lines holding text, the line's text from it on.
    std::vector<std::string> logLines(const std::string& text);
    // Flags of "E5" in the display queue, -1 when it is not queued.
    static int e5Flags();

    std::string root;
    SupervisionDuties duties;
    Cable cable;
    SeenMessages seen;
};
