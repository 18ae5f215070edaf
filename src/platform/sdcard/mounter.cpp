// The card's mount operations on the device.
#include "sdcard.h"
#include <sys/mount.h>
#include <cerrno>

Mounter::~Mounter() = default;

unsigned long Mounter::mountFlags(bool readOnly)
{
    // A removable medium: nothing on it runs, no device nodes, no set-id.
    unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    return readOnly ? flags | MS_RDONLY : flags;
}

int Mounter::mount(const char* source, const char* target, bool readOnly)
{
    return ::mount(source, target, "vfat", mountFlags(readOnly), "utf8=1") == 0 ? 0 : -errno;
}

int Mounter::forceUnmount(const char* target)
{
    return umount2(target, MNT_FORCE) == 0 ? 0 : -errno;
}

int Mounter::detach(const char* target)
{
    return umount2(target, MNT_DETACH) == 0 ? 0 : -errno;
}
