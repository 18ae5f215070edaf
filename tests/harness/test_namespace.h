// Whether a harness runs in a network namespace made for a test: one that
// "ip netns" names, never the host's, whatever process 1 runs in.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <string>

inline bool sameNamespace(const char* a, const char* b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

inline bool inTestNamespace()
{
    if (sameNamespace("/proc/self/ns/net", "/proc/1/ns/net"))
        return false;
    DIR* d = opendir("/run/netns");
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string path = std::string("/run/netns/") + e->d_name;
        if (sameNamespace("/proc/self/ns/net", path.c_str())) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}
