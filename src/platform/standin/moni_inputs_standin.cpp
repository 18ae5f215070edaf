// STAND-IN until the GPIO device and the crash accounting exist: the status
// bits, the fan failure count and the crash count are plain values that
// tests set. Replaced in place by calls into those parts.
#include "../moni/moni_inputs.h"
#include "moni_standin.h"

MoniBoardStandin moniBoard;

unsigned moniStatusBits() { return moniBoard.statusBits; }
int moniFanFailures() { return moniBoard.fanFailures; }
int moniCrashes() { return moniBoard.crashes; }
