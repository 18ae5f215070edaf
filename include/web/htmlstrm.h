// Library: web.
//
// Page streaming: a short-lived task that runs a page callback writing the
// body into a pipe, while the connection forwards what arrives to the
// client (state PIPE_READ). The end of the body is the streamer closing its
// end of the pipe.
//
// A page handler streams like this:
//     req->mimeOverride = "text/plain";           // optional
//     HtmlStreamer* s = new HtmlStreamer("NetInfo", 0);
//     s->callback = netInfoBody;
//     return s->launch();                          // readFd * 256 + PIPE_READ
// launch starts the task detached (0x8000-byte stack) and hands the read
// end to the connection; a streamer that cannot start or has no pipe
// gives a negative result, which the connection answers with 500.
//
// The streamer shares nothing with the connection but the pipe; its
// callback reads shared data under the owners' locks. A connection that
// stops reading makes each write time out (writeTimeoutMs, 60 s); a reader
// that is gone makes writes fail at once. Streamers count against the task
// table; the connection cap bounds them (one per connection).
#pragma once
#include "page_sink.h"
#include "task.h"

#include <cstddef>

class HtmlStreamer : public Task, public StatusSink {
public:
    enum : int {
        kReadBack = 0x2,  // the streamer reads its own pipe; write refuses
    };
    // Creates the pipe; when that fails prints "htmlstrm:<line> pipe
    // failed: <error>" and both descriptors are -1.
    HtmlStreamer(const char* taskName, int flags);
    ~HtmlStreamer() override;

    // Calls the callback, closes the write end and ends the task (which
    // deletes it).
    void run() override;
    // Returns the message flags unchanged.
    unsigned msgHdlr(PipeMsg* msg) override;

    // Writes all length bytes into the pipe, waiting at most
    // writeTimeoutMs for room before each part. 1 when all went; 0 in
    // read-back mode, on a time-out or an error.
    int write(const char* data, int length);
    // The status body's sink (usb_srv_status and other callbacks).
    void write(const char* text, size_t len) override;
    // Formats into text (at most 4095 characters, longer output cut) and
    // writes it; the formatted length.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Read-back mode only (else 0): waits at most 5 s for data; 0 on a
    // time-out, otherwise the bytes read, -1 for the end or an error.
    int read(char* buffer, int size);

    // Starts the task detached and hands the read end to the caller:
    // readFd * 256 + PIPE_READ, or a negative value (no pipe, no task; the
    // streamer is then gone).
    int launch();

    int bytesWritten = 0;
    int readFd = -1;
    int writeFd = -1;
    int flags = 0;
    void (*callback)(HtmlStreamer* streamer) = nullptr;
    char text[4096];
    // The longest wait for room in the pipe, per write.
    int writeTimeoutMs = 60000;
    // The longest wait for data in read-back mode.
    int readTimeoutMs = 5000;
};

// A streamer for a path (a directory or file to show, or a name): flags 1,
// an owned copy of path (null when none is given).
class HtmlPathStreamer : public HtmlStreamer {
public:
    HtmlPathStreamer(const char* taskName, const char* path);
    ~HtmlPathStreamer() override;
    char* path = nullptr;
};
