#include "sd_mounter.h"
#include "fileutil.h"
#include "paths.h"
#include "simboard.h"
#include <sched.h>
#include <algorithm>
#include <sys/mount.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {
constexpr long kMaxDelayMs = 60000;
}

int SimSdMounter::mount(const char* source, const char* target, bool readOnly)
{
    long delay = 0;
    if (readIntFile(&delay, sysPath("/sim/sd/delay").c_str(), false) && delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(delay, kMaxDelayMs)));
    if (access(source, F_OK) != 0)
        return -ENOENT;
    char mode[8] = {};
    if (!readFirstLine(mode, sizeof mode, sysPath("/sim/sd/mode").c_str()) || std::strcmp(mode, "bad") == 0)
        return -EINVAL;
    bool ro = std::strcmp(mode, "ro") == 0;
    if (ro && !readOnly)
        return -EROFS;
    std::string card = sysPath("/sim/sd/card");
    if (::mount(card.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
        return -errno;
    if (readOnly && ::mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | mountFlags(true), nullptr) != 0) {
        int e = errno;
        umount2(target, MNT_DETACH);
        return -e;
    }
    return 0;
}

int SimSdMounter::forceUnmount(const char* target)
{
    return umount2(target, MNT_FORCE) == 0 ? 0 : -errno;
}

int SimSdMounter::detach(const char* target)
{
    return umount2(target, MNT_DETACH) == 0 ? 0 : -errno;
}

bool chooseSdMounter()
{
    if (!simBoard())
        return false;
    // Bind mounts of the simulation must never reach the host's table.
    if (unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    static SimSdMounter sim;
    setSdMounter(&sim);
    return true;
}
