// What every harness checks and sets up first: that it runs in a network
// namespace made for a test (one that "ip netns" names, never the host's,
// whatever process 1 runs in) on the simulated board, and its stop signals.
#pragma once
#include "simboard.h"

#include <dirent.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// True when the harness "name" may run: in a test namespace, with
// APPLIANCE_ROOT and the simulated board. Else says why on stderr.
inline bool harnessMayRun(const char* name)
{
    if (!inTestNamespace()) {
        std::fprintf(stderr, "%s: refusing to run in the host's network namespace\n", name);
        return false;
    }
    if (!std::getenv("APPLIANCE_ROOT") || !simBoard()) {
        std::fprintf(stderr, "%s: needs APPLIANCE_ROOT and APPLIANCE_SIM=1\n", name);
        return false;
    }
    return true;
}

// SIGTERM and SIGINT go to onStop; a closed peer is a write error, not a
// signal.
inline void catchStopSignals(void (*onStop)(int))
{
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
