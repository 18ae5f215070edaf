// Bringing the appliance up after the crash accounting.
#pragma once
#include <cstdint>

// Starts the board and the services; returns the reference tick of the
// supervision loop's periodic duties.
int64_t startUp();
