// Local datagram sockets (the Wi-Fi supplicant's control interface).
#include "connection.h"
#include "paths.h"
#include "task.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kMaxName = 107;         // sun_path holds 108 bytes with the terminator
constexpr int kMaxServerPath = 105;
constexpr int kClientTries = 15;
constexpr int kClientTryTicks = 50;

// Two tasks must never make the same name: a clash unlinks the other's
// socket.
std::atomic<int> g_nameCounter{0};

bool fillAddr(sockaddr_un& sun, const char* path)
{
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    if (std::strlen(path) > size_t(kMaxName))
        return false;
    std::strcpy(sun.sun_path, path);
    return true;
}
}  // namespace

bool Connection::openUnix(const char* path)
{
    char name[256];
    if (path) {
        std::snprintf(name, sizeof name, "%s", path);
    } else {
        int n = ++g_nameCounter;
        char rel[64];
        std::snprintf(rel, sizeof rel, "/var/unixsock_%d-%d", int(getpid()), n);
        std::snprintf(name, sizeof name, "%s", sysPath(rel).c_str());
    }
    if (path && std::strlen(path) >= sizeof name)
        return false;
    sockaddr_un sun;
    if (!fillAddr(sun, name))
        return false;
    if (!socket(AF_UNIX, SOCK_DGRAM, 0))
        return false;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
    if (!ok && errno == EADDRINUSE) {
        unlink(name);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
    }
    if (!ok) {
        close();
        return false;
    }
    std::memcpy(static_cast<void*>(&local), &sun, sizeof sun);
    return true;
}

bool Connection::connectUnix(const char* serverPath)
{
    if (!serverPath || std::strlen(serverPath) > size_t(kMaxServerPath))
        return false;
    sockaddr_un sun;
    fillAddr(sun, serverPath);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        // Only a file nobody listens on is stale; any other failure may
        // meet a live server, whose socket must stay.
        if (errno == ECONNREFUSED)
            unlink(serverPath);
        return false;
    }
    std::memcpy(static_cast<void*>(&peer), &sun, sizeof sun);
    state = Connected;
    return true;
}

Connection* Connection::newUnixClient(const char* serverPath)
{
    Task* t = Task::current();
    if (!t)
        return nullptr;
    Connection* c = new Connection(t, nullptr, -1);
    if (!c->openUnix(nullptr)) {
        delete c;
        return nullptr;
    }
    for (int i = 0; i < kClientTries; ++i) {
        if (c->connectUnix(serverPath))
            return c;
        if (i + 1 < kClientTries)
            t->wait(kClientTryTicks);
    }
    deleteUnix(c);
    return nullptr;
}

void Connection::deleteUnix(Connection* c)
{
    if (!c)
        return;
    // The client's own generated path goes with it; a path given by the
    // caller stays.
    if (c->fd >= 0 && c->family == AF_UNIX) {
        sockaddr_un sun;
        std::memcpy(&sun, static_cast<const void*>(&c->local), sizeof sun);
        sun.sun_path[sizeof sun.sun_path - 1] = 0;
        char rel[64];
        std::snprintf(rel, sizeof rel, "/var/unixsock_%d-", int(getpid()));
        const std::string prefix = sysPath(rel);
        if (sun.sun_family == AF_UNIX && std::strncmp(sun.sun_path, prefix.c_str(), prefix.size()) == 0)
            unlink(sun.sun_path);
    }
    c->close();
    c->reset();
    delete c;
}
