// The byte counters of the transfers, read and reset by the load history.
#include "urb.h"

std::atomic<int> usbDtaIN{0};
std::atomic<int> usbDtaOUT{0};
