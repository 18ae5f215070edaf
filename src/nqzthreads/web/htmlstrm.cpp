// Page streaming tasks: a callback writes the body into a pipe that the
// connection forwards.
#include "applog.h"
#include "htmlstrm.h"
#include "http_request.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

HtmlStreamer::HtmlStreamer(const char* taskName, int streamerFlags) : Task(taskName), flags(streamerFlags)
{
    text[0] = 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        LOGF_ERROR("web", kLogConsole, "%s:%d pipe failed: %s", "htmlstrm", __LINE__,
                   std::strerror(errno));
        return;
    }
    readFd = fds[0];
    writeFd = fds[1];
    // Writes wait in poll, bounded; the descriptor itself never blocks.
    fcntl(writeFd, F_SETFL, fcntl(writeFd, F_GETFL) | O_NONBLOCK);
}

HtmlStreamer::~HtmlStreamer()
{
    if (writeFd >= 0)
        ::close(writeFd);
    if (readFd >= 0)
        ::close(readFd);
}

HtmlPathStreamer::HtmlPathStreamer(const char* taskName, const char* p) : HtmlStreamer(taskName, 1)
{
    if (p)
        path = strdup(p);
}

HtmlPathStreamer::~HtmlPathStreamer()
{
    std::free(path);
}

void HtmlStreamer::run()
{
    if (callback)
        callback(this);
    // Closing the write end lets the reader see the end of the body. Setting -1 afterwards keeps
    // the destructor and any later write off the closed descriptor.
    while (writeFd >= 0 && ::close(writeFd) != 0 && errno == EINTR) {
    }
    writeFd = -1;
    finish();
}

unsigned HtmlStreamer::msgHdlr(PipeMsg* msg)
{
    return msg ? msg->flags : 0;
}

// Returns 1 only once all length bytes are in the pipe. It returns 0 in read-back mode, on bad
// arguments or a closed end, on an error, or when a poll waits longer than writeTimeoutMs; bytes
// already sent by then stay counted in bytesWritten.
int HtmlStreamer::write(const char* data, int length)
{
    if ((flags & kReadBack) || writeFd < 0 || length < 0 || (!data && length > 0))
        return 0;
    int off = 0;
    while (off < length) {
        pollfd p{writeFd, POLLOUT, 0};
        const int r = ::poll(&p, 1, writeTimeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || (p.revents & (POLLERR | POLLNVAL)))
            return 0;
        const ssize_t n = ::write(writeFd, data + off, size_t(length - off));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return 0;
        }
        off += int(n);
        bytesWritten += int(n);
    }
    return 1;
}

void HtmlStreamer::write(const char* data, size_t len)
{
    write(data, int(len));
}

int HtmlStreamer::printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    // vsnprintf gives the full formatted length; a longer result is sent cut to the buffer less
    // its terminator, and that cut count is returned.
    if (n > int(sizeof text) - 1)
        n = int(sizeof text) - 1;
    write(text, n);
    return n;
}

int HtmlStreamer::read(char* buffer, int size)
{
    if (!(flags & kReadBack) || readFd < 0 || !buffer || size <= 0)
        return 0;
    pollfd p{readFd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, readTimeoutMs);
    } while (r < 0 && errno == EINTR);
    // Zero means the readTimeoutMs wait ran out; end of input gives -1, as an error does.
    if (r == 0)
        return 0;
    if (r < 0)
        return -1;
    const ssize_t n = ::read(readFd, buffer, size_t(size));
    return n > 0 ? int(n) : -1;
}

int HtmlStreamer::launch()
{
    if (readFd < 0 || writeFd < 0) {
        delete this;
        return -1;
    }
    const int fd = readFd;
    readFd = -1;  // the connection's from here on
    // On a failed start the read end comes back so that the delete closes it. Either failure
    // deletes the task, so the caller must drop its pointer.
    if (start(0x8000) < 0) {
        readFd = fd;
        delete this;
        return -1;
    }
    // The read end and its kind are packed into one int: fd 7 gives 7*256 + PIPE_READ.
    return fd * 256 + HttpRequest::PIPE_READ;
}
