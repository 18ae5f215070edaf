#include "crash_accounting.h"
#include "paths.h"
#include "supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
void writeText(const std::string& path, const char* text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t n = write(fd, text, std::strlen(text));
    (void)n;
    close(fd);
}
}  // namespace

void accountCrashes()
{
    std::string crashesPath = sysPath("/var/crashes");
    std::string alivePath = sysPath("/var/alive");
    crashes = 0;
    if (FILE* f = std::fopen(crashesPath.c_str(), "r")) {
        if (std::fscanf(f, "%d", &crashes) != 1)
            crashes = 0;
        std::fclose(f);
    }
    if (access(alivePath.c_str(), F_OK) != 0) {
        shutdownOk = true;
        writeText(alivePath, "1");
    } else {
        shutdownOk = false;
        ++crashes;
        char num[16];
        std::snprintf(num, sizeof num, "%d", crashes);
        writeText(crashesPath, num);
    }
}

void markOrderlyEnd()
{
    unlink(sysPath("/var/alive").c_str());
}
