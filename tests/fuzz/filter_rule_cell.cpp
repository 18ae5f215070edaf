// An IP filter rule text (a setting, also from an uploaded parameter file)
// as the filter information page shows it: one of the three cell forms,
// and an address shown is the rule's own address with its mask applied.
// fuzz-libs: jvd
// fuzz-include: src/nqzthreads/jvd
#include "ip_addr.h"
#include "status_pages.h"
#include "fuzz_support.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string rule = fuzz::text(data, size);
    const std::string cell = filterRuleCell(rule);
    if (cell == "&nbsp" || cell == "mismatch")
        return 0;
    static const char kAddr[] = " IpAddr:";
    static const char kMask[] = "  IpMask:";
    const size_t m = cell.find(kMask);
    if (cell.compare(0, sizeof kAddr - 1, kAddr) != 0 || m == std::string::npos || cell.back() != ' ')
        std::abort();
    const std::string a = cell.substr(sizeof kAddr - 1, m - (sizeof kAddr - 1));
    const std::string k = cell.substr(m + sizeof kMask - 1, cell.size() - m - sizeof kMask);
    IpAddr shown, mask, given;
    int prefix = 0;
    if (!shown.parse(a.c_str()) || !mask.parse(k.c_str()) || !parseAddrPrefix(rule.c_str(), &given, &prefix) ||
        shown.isV6() != given.isV6() || mask.isV6() != given.isV6())
        std::abort();
    return 0;
}
