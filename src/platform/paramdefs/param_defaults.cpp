#include "param_defaults.h"

namespace {
bool odd(int index) { return index % 2 != 0; }
}  // namespace

const char* ipFilterDefault(int index) { return odd(index) ? "::" : ""; }

int32_t ipvlanIdDefault(int index) { return 100 + index; }

const char* ipvlanAddrDefault(int index) { return odd(index) ? "::" : "192.168.0.0"; }

int32_t ipvlanPrefixDefault(int index) { return odd(index) ? 64 : 24; }

const char* ipvlanRouterDefault(int index) { return odd(index) ? "::" : "0.0.0.0"; }
