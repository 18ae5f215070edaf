// The DHCP lease record kept across restarts.
#include "dhcp_kept_lease.h"
#include "fileutil.h"
#include "paths.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace dhcp {
namespace {
const char* const kRecord = "/var/dhcp_lease";
}  // namespace

std::string keptLeaseLine(const std::string& address, int64_t length, time_t now)
{
    char line[96];
    const int64_t end = length > 0 ? int64_t(now) + length : 0;
    std::snprintf(line, sizeof line, "%s %" PRId64 " %" PRId64 "\n", address.c_str(), end,
                  length > 0 ? length : 0);
    return line;
}

int64_t keptLeaseLeft(const std::string& line, const std::string& address, time_t now, int64_t* length)
{
    char addr[64];
    int64_t end = 0, granted = 0;
    if (std::sscanf(line.c_str(), "%63s %" SCNd64 " %" SCNd64, addr, &end, &granted) != 3 ||
        address != addr || granted < 0)
        return 0;
    if (length)
        *length = granted;
    if (granted == 0)
        return end == 0 ? -1 : 0;
    const int64_t left = end - int64_t(now);
    return left > 0 && left <= granted ? left : 0;
}

void saveKeptLease(const std::string& address, int64_t length, time_t now)
{
    const std::string path = sysPath(kRecord);
    const std::string tmp = path + ".new";
    if (!writeTextFile(tmp.c_str(), keptLeaseLine(address, length, now).c_str()) ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        unlink(path.c_str());
    }
}

int64_t keptLeaseLeft(const std::string& address, time_t now, int64_t* length)
{
    char line[96];
    if (!readFirstLine(line, sizeof line, sysPath(kRecord).c_str()))
        return 0;
    return keptLeaseLeft(std::string(line), address, now, length);
}

void forgetKeptLease()
{
    unlink(sysPath(kRecord).c_str());
}

}  // namespace dhcp
