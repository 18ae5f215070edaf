// Library: platform.
// Where a page body goes: the pages' streamer implements write, printf
// formats into it; tests and mails collect the body in a StringSink.
// A sink is used by one thread at a time.
#pragma once
#include <cstddef>
#include <string>

class StatusSink {
public:
    virtual ~StatusSink() = default;
    // Appends len bytes of the body.
    virtual void write(const char* text, size_t len) = 0;
    // Formats and appends; the length written.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// A sink that collects the body in a string.
class StringSink : public StatusSink {
public:
    void write(const char* text, size_t len) override { body.append(text, len); }
    std::string body;
};
