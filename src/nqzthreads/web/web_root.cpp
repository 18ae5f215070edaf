// Looking up files beneath the template root in one kernel call.
#include "web_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The real path of path lies under the real root (the lookup without
// openat2: every component read back).
bool realUnderRoot(const std::string& root, const std::string& path, bool* nothing)
{
    // realpath needs buffers of PATH_MAX bytes.
    char realRoot[PATH_MAX], realFile[PATH_MAX];
    *nothing = false;
    // If the root itself cannot be resolved, false is returned and the caller reports EXDEV.
    if (!::realpath(root.c_str(), realRoot))
        return false;
    // An unresolvable file, such as a missing one, is reported through *nothing, which the caller
    // turns into ENOENT.
    if (!::realpath(path.c_str(), realFile)) {
        *nothing = true;
        return true;
    }
    const size_t n = std::strlen(realRoot);
    // The match must end at a '/' or at the end of the string, so "/srv/www2/x" is not under the
    // root "/srv/www".
    return std::strncmp(realFile, realRoot, n) == 0 && (realFile[n] == '/' || realFile[n] == 0);
}

}  // namespace

int openRoot(const std::string& root)
{
    return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int openUnderRoot(const std::string& root, const std::string& path, int flags, int rootFd)
{
    // path must start with root at a component boundary: for root "/r", "/rx/a" is refused, while
    // "/r/a" and "/r" pass.
    if (root.empty() || path.compare(0, root.size(), root) != 0 ||
        (path.size() > root.size() && path[root.size()] != '/' && root.back() != '/')) {
        errno = EXDEV;
        return -1;
    }
    const char* rest = path.c_str() + root.size();
    while (*rest == '/')
        ++rest;
    const int dir = rootFd >= 0 ? rootFd : openRoot(root);
    if (dir < 0)
        return -1;
    open_how how{};
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = int(::syscall(SYS_openat2, dir, *rest ? rest : ".", &how, sizeof how));
    // errno is saved before close can overwrite it.
    const int err = errno;
    if (dir != rootFd)
        ::close(dir);
    // Only ENOSYS and EPERM fall back to the realpath check. Any other failure, including EXDEV
    // from RESOLVE_BENEATH, is returned as it is.
    if (fd >= 0 || (err != ENOSYS && err != EPERM)) {
        errno = err;
        return fd;
    }
    // No openat2 (an older kernel, or a filter that forbids it).
    bool nothing = false;
    if (!realUnderRoot(root, path, &nothing)) {
        errno = EXDEV;
        return -1;
    }
    if (nothing) {
        errno = ENOENT;
        return -1;
    }
    return ::open(path.c_str(), flags | O_CLOEXEC);
}

bool staysUnderRoot(const std::string& root, const std::string& path, int rootFd)
{
    const int fd = openUnderRoot(root, path, O_PATH, rootFd);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // A missing file counts as staying inside; every other failure, such as EXDEV, EACCES or
    // ELOOP, gives false.
    return errno == ENOENT || errno == ENOTDIR;
}
