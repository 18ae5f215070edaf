// Whether the test runs in a network namespace of its own: such a namespace
// has nothing but loopback, the machine's has more.
#pragma once
#include <cstdio>
#include <cstring>

inline bool ownNetns()
{
    FILE* f = std::fopen("/proc/net/dev", "r");
    if (!f)
        return false;
    char line[256];
    int devices = 0;
    bool onlyLo = true;
    while (std::fgets(line, sizeof line, f)) {
        char name[64];
        if (std::strchr(line, ':') && std::sscanf(line, " %63[^:]:", name) == 1) {
            ++devices;
            onlyLo = onlyLo && std::strcmp(name, "lo") == 0;
        }
    }
    std::fclose(f);
    return devices == 1 && onlyLo;
}
