#include "moni_dirs.h"
#include <sys/stat.h>
#include <cerrno>

const char* const moniDir = "/var/moni/monitor";
const char* const sysDir = "/var/moni/sys";

bool makeLogDir(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeLogDir(path.substr(0, slash)))
        return false;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    // The mode is set explicitly: the process mask is not ours to change.
    chmod(path.c_str(), 0755);
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
