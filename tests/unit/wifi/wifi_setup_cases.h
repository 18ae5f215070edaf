// The network set-up cases: parameters and the exact commands they yield.
// "S x" stands for "SET_NETWORK @ x", "@" for the id ADD_NETWORK returned,
// "#" for the soft AP's group network id, "$R" for the appliance root.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace wt {

struct SetupCase {
    const char* name;
    bool hw;                                   // the product has Wi-Fi hardware
    std::map<std::string, std::string> params;
    bool certs;                                // the device and imported pairs installed
    std::vector<std::string> expected;
    bool result = true;
    const char* failOn = nullptr;              // a command answered FAIL
};

std::vector<SetupCase> setupCases();
// The expected line with its marks filled in.
std::string expand(const std::string& line, int id, int groupId);
// Installs (or removes) the device and imported pairs under the root.
void installCerts(bool on);

}  // namespace wt
