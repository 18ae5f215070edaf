#include "applog.h"
#include "param.h"
#include "ptable.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

Param::Param()
{
    pthread_mutex_init(&mtx, nullptr);
}

Param::Param(const char* name_, int kind_, const void* table_, uint32_t flags_)
    : name(name_), flags(flags_), table(table_), kind(kind_)
{
    pthread_mutex_init(&mtx, nullptr);
}

// The mutex is left alone: a reader on another thread may still be about
// to release it when the table is torn down at the end of the process.
Param::~Param() = default;

void Param::lock()
{
    int rc = pthread_mutex_lock(&mtx);
    if (rc) {
        errno = rc;
        LOGF_ERROR("params", kLogStderr, "Param lock Mutex:: %s", std::strerror(errno));
    }
}

void Param::unlock()
{
    int rc = pthread_mutex_unlock(&mtx);
    if (rc) {
        errno = rc;
        LOGF_ERROR("params", kLogStderr, "Param unlock Mutex:: %s", std::strerror(errno));
    }
}

int Param::getText(uint32_t, char* buf, size_t size)
{
    return toString(buf, size, true);
}

int Param::setBySnmp(int, const void*, int, size_t)
{
    LOGF_ERROR("params", kLogConsole, "ERROR: Call base Param class setBySnmp function ?!");
    return psnmp::kNoAccess;
}

int Param::actionBits() const
{
    uint32_t f = getFlags();
    if (f & (PF_HIDDEN | PF_VOLATILE))
        return 0;
    if (f & PF_LIVE)
        return PA_LIVE;
    if (f & PF_NETRESTART)
        return PA_NETRESTART;
    return PA_REBOOT;
}

int Param::setFromString(const char* text, int length)
{
    if (!text)
        return 0;
    size_t len = length < 0 ? std::strlen(text) : size_t(length);
    if (len >= 1025) {
        LOGF_ERROR("params", kLogStderr, "!PARAMS SET ILLEGAL VALUES!: %s", std::strerror(errno));
        return 0;
    }
    // A NUL inside the given length would cut the text that check sees
    // from the one the caller meant.
    if (length >= 0 && std::memchr(text, 0, len))
        return 0;
    char small[65];
    std::vector<char> big;
    char* copy = small;
    if (len >= sizeof small) {
        big.resize(len + 1);
        copy = big.data();
    }
    std::memcpy(copy, text, len);
    copy[len] = 0;
    if (!check(copy) || !set(copy, -1))
        return 0;
    return actionBits();
}

int Param::count()
{
    return 1;
}

bool Param::isOn()
{
    return false;
}

bool Param::isOff()
{
    return true;
}

std::string Param::stored()
{
    char* data = nullptr;
    size_t size = 0;
    FILE* m = open_memstream(&data, &size);
    if (!m)
        return std::string();
    print(m);
    fclose(m);
    std::string s(data, size);
    free(data);
    return s;
}

int Param::snmpCommit()
{
    if (owner)
        owner->commitAndSave();
    return 0;
}
