// File helpers of the certificate store.
#include "cert_files.h"
#include "cert.h"
#include "param_access.h"
#include "param_effects.h"
#include "paths.h"
#include "sdslot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>

namespace {
// This is the bit of sw_features that certCardInUse tests.
constexpr long kSdCardFeature = 0x200000;
}

int certTempFile(const std::string& target, int mode, std::string& tmp)
{
    // dir keeps its trailing slash. A target without any slash gives an empty dir, because rfind
    // returns npos and npos+1 is 0.
    std::string dir = target.substr(0, target.rfind('/') + 1);
    static std::atomic<unsigned> counter{0};
    for (int tries = 0; tries < 100; ++tries) {
        char name[64];
        // The name combines the pid with a process-wide counter. O_EXCL turns a name clash into a
        // retry, for up to 100 tries. Any other open error gives up at once.
        std::snprintf(name, sizeof name, ".tmp-%d-%u", int(getpid()), counter.fetch_add(1));
        tmp = dir + name;
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            // The process mask must not narrow the mode the file is meant to have.
            if (fchmod(fd, mode_t(mode)) != 0) {
                close(fd);
                unlink(tmp.c_str());
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

bool certCardInUse()
{
    // All three conditions must hold.
    return (paramInt(pk::sw_features) & kSdCardFeature) && paramOn(pk::autoSync) && sdSlotState() == SD_WRITABLE;
}

std::string certCaPath(const char* name, bool eap)
{
    return sysPath(std::string(certDir) + (eap ? "/802.1x/" : "/") + name);
}

bool certCaName(const char* name)
{
    // The name must be exactly ten characters: eight hex digits followed by ".0". "a1b2c3d4.0"
    // passes; "A1B2C3D4.0" fails on case.
    if (!name || std::strlen(name) != 10 || std::strcmp(name + 8, ".0") != 0)
        return false;
    for (int i = 0; i < 8; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

void certBackupHook()
{
    // The backup starts only when wdav_bupauto is on.
    if (paramOn(pk::wdav_bupauto))
        Cert::fx().startWebDavBackup();
}
