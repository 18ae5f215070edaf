// Power limits of the models with current sensors: every minute the server
// reads the current of each port group; when a group draws too much, the
// ports of devices plugged in just before are switched off for good (until
// the user switches them on again).
#pragma once
#include <cstdint>

constexpr int kCurrentGroups = 4;

// The sensor groups of a model and their limits in milliamperes.
struct CurrentLimits {
    uint32_t product;
    int groups;
    int limitMa[kCurrentGroups];
};
// The row of a model, or null for a model without current sensors.
const CurrentLimits* currentLimits(uint32_t productId);

// Appliance path of the sensor file of group g; null outside 0..3.
const char* currentSensorPath(int g);

// One reading of every group of the product: arms, disarms or cuts, and
// fills the hourly record's buffers (current per group in the record's
// scale, ports in use per group). Any thread; checks never overlap.
void portCurrentCheck(int currents[kCurrentGroups], int counts[kCurrentGroups]);

// How many checks have run to the end since the start (for status and
// for tests that wait for the server's own check).
unsigned portCurrentChecksRun();

// Switches off the ports of group g whose devices were plugged 61 to 119
// seconds ago, with notice, log line, event, parameter and LED; beeps when
// any was cut and the board has a beeper. The number of devices cut.
int cutPowerGroup(int g);

// Clears the armed flags, as at start.
void resetPowerLimits();
// Armed flag of group g (false outside 0..3).
bool powerGroupArmed(int g);
