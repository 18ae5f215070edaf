#include "moni.h"
#include <cerrno>
#include <cstdio>

int globErr(const char* path, int error)
{
    errno = error;
    std::printf("% 4d %s(%s,%d) %m\n", 528, "globErr", path, error);
    return 0;
}
