#include "applog.h"
#include "moni.h"
#include <cerrno>
#include <cstdio>

int globErr(const char* path, int error)
{
    errno = error;
    LOGF_ERROR("moni", kLogConsole, "% 4d %s(%s,%d) %m", 528, "globErr", path, error);
    return 0;
}
