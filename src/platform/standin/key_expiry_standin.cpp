// STAND-IN until the access keys exist: there is no key to expire.
// Replaced in place by the device list and access keys.
#include "key_expiry.h"

void expireKeys() {}
