// STAND-IN until WPS exists: the button press starts nothing.
// Replaced in place by WPS and the soft access point.
#include "wps_start.h"

void startWlanWps() {}
