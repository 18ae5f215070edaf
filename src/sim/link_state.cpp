#include "simboard.h"
#include <cstdio>
#include <cstring>

bool simLinkState(const char* ifname, unsigned* flags)
{
    unsigned f = 0;
    char path[96];
    std::snprintf(path, sizeof path, "/sys/class/net/%s/carrier", ifname ? ifname : "");
    if (FILE* fp = std::fopen(path, "r")) {
        char c = 0;
        // A down interface refuses the read (EINVAL): no link.
        if (std::fread(&c, 1, 1, fp) == 1 && c == '1')
            f = 0x10;
        std::fclose(fp);
    }
    if (flags)
        *flags = f;
    return f != 0;
}
