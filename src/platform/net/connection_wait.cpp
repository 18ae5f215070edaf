// Socket waits that keep the owner task's messages flowing, and the
// connect that waits the same way.
//
// The waits poll: descriptors above 1023 are normal in a process with many
// connections, and poll takes any descriptor number.
#include "applog.h"
#include "connection.h"
#include "fileutil.h"
#include "task.h"
#include "ticks.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Milliseconds left for poll: -1 for ever, 0 for a single look.
int pollTimeout(int64_t ticks, int64_t deadline)
{
    if (ticks < 0)
        return -1;
    if (ticks == 0)
        return 0;
    return int(std::max<int64_t>(0, std::min<int64_t>(deadline - monotonicMs(), 1 << 30)));
}
}  // namespace

void taskSleep(int64_t ticks)
{
    if (Task* t = Task::current()) {
        t->wait(ticks);
        return;
    }
    timespec ts{time_t(ticks / 100), long(ticks % 100) * 10000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int Connection::ownerPipe() const
{
    // Another thread reading the owner's pipe would take its messages, and
    // a PM_FIN there would end the wrong thread.
    if (owner && Task::current() == owner)
        return owner->pipeFd();
    return -1;
}

bool Connection::waitFor(short events, int64_t ticks, int* error, bool retryOnInterrupt, bool pollOk)
{
    int dummy = 0;
    if (!error)
        error = &dummy;
    if (fd < 0) {
        *error = -19;
        return false;
    }
    const int64_t deadline = ticks > 0 ? monotonicMs() + ticks * 10 : 0;
    const int pipe = ownerPipe();
    const short ready = events | POLLHUP | POLLERR;
    for (;;) {
        pollfd pfd[2] = {{fd, events, 0}, {pipe, POLLIN, 0}};
        int rc = poll(pfd, pipe >= 0 ? 2 : 1, pollTimeout(ticks, deadline));
        if (rc < 0) {
            int e = errno;
            LOGF_ERROR("net", kLogStderr, "%s: %s",
                       events == POLLIN ? "wait4read:" : "wait4write:", std::strerror(errno));
            if (retryOnInterrupt && e == EINTR)
                continue;
            *error = -e;
            return false;
        }
        if (rc == 0) {
            *error = kConnTimedOut;
            condition = TimedOut;
            return pollOk && ticks == 0;
        }
        const bool sockReady = pfd[0].revents & ready;
        if (pipe >= 0 && (pfd[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (owner->receive() & PM_HUP)
                return sockReady;
            if (!sockReady)
                continue;
        }
        return true;
    }
}

bool Connection::wait4read(int64_t ticks, int* error, bool retryOnInterrupt)
{
    return waitFor(POLLIN, ticks, error, retryOnInterrupt, false);
}

bool Connection::wait4write(int64_t ticks, int* error, bool retryOnInterrupt)
{
    return waitFor(POLLOUT, ticks, error, retryOnInterrupt, true);
}

bool Connection::connect(int ticks)
{
    if (!(type == SOCK_STREAM && (family == AF_INET || family == AF_INET6) && ticks >= 0)) {
        if (::connect(fd, peer.sockAddr(), peer.sockLen()) != 0)
            return false;
        state = Connected;
        return true;
    }

    // The attempt runs non-blocking: between looks at the socket the task
    // waits at most 10 ticks on it and on its pipe, instead of spinning
    // until the kernel gives up on the SYN.
    const bool wasBlocking = isBlocking(fd);
    if (wasBlocking)
        ::setNonBlocking(fd, true);
    const int64_t start = getTicks();
    const int pipe = ownerPipe();
    bool ok = false;
    int err = 0;
    if (::connect(fd, peer.sockAddr(), peer.sockLen()) == 0 || errno == EISCONN) {
        ok = true;
    } else if (errno == EINPROGRESS || errno == EALREADY) {
        for (;;) {
            int64_t left = 10;
            if (ticks > 0) {
                left = std::min<int64_t>(left, start + ticks - getTicks());
                if (left <= 0) {
                    err = ETIMEDOUT;
                    break;
                }
            }
            pollfd pfd[2] = {{fd, POLLOUT, 0}, {pipe, POLLIN, 0}};
            int rc = poll(pfd, pipe >= 0 ? 2 : 1, int(left * 10));
            if (rc < 0 && errno != EINTR) {
                err = errno;
                break;
            }
            if (rc > 0 && pipe >= 0 && (pfd[1].revents & POLLIN))
                owner->receive();
            if (rc > 0 && (pfd[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
                int soErr = 0;
                socklen_t len = sizeof soErr;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0)
                    soErr = errno;
                if (soErr == 0 || soErr == EISCONN) {
                    ok = true;
                } else {
                    err = soErr;
                }
                break;
            }
        }
    } else {
        err = errno;
    }
    if (wasBlocking)
        ::setNonBlocking(fd, false);
    if (!ok) {
        errno = err;
        return false;
    }
    state = Connected;
    return true;
}
