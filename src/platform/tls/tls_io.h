// Waiting for a TLS session's socket, shared by the handshakes and the
// TCP reads and writes.
#pragma once
#include <cstdint>

// Waits up to ticks (negative: for ever) for fd to become ready in the
// direction TLS asked for (an SSL_ERROR_WANT_* value). Inside a task its
// messages are handled meanwhile; PM_FIN ends the task there.
void tlsPause(int fd, int want, int64_t ticks);

// Puts fd into non-blocking mode for the life of the object, so that a
// TLS call waiting for data returns instead of blocking.
class NonBlockingScope {
public:
    explicit NonBlockingScope(int fd);
    ~NonBlockingScope();
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
    int fd_;
    bool changed_;
};
