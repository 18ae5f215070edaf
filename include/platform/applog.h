// Library: platform.
// The appliance's one logging call: a line with a level and a source, written
// to the console (standard output, or standard error where the line belongs
// there), to the monitoring log under its categories, or to both.
//
// A line is given without its trailing newline; the console gets it with one,
// the monitoring log formats it as its own lines (moni.h). Whether a
// monitoring log category is enabled is the caller's test (moniEnabled), as
// before; the call writes what it is asked to.
//
// Level: lines above the console level (default: Debug, everything) are not
// written to the console; the monitoring log takes every level.
//
// Rate limit: lines of one source with the same text (after formatting) and
// the same destinations are counted per window of kLogRepeatWindowMs, opened by the first of them.
// The first kLogRepeatLimit of a window are written, the rest are dropped. Once the window is over,
// one line "<source>: last message repeated <n> times" is written where the dropped lines would
// have gone, when the next line of any source is logged. Lines marked kLogUnlimited are never
// counted nor dropped.
//
// Locking: the call is thread safe. Its own mutex guards only the count
// table; the console and the monitoring log are written after it is
// released, so a sink that logs again does not deadlock.
#pragma once
#include <cstdarg>
#include <cstdint>

enum class LogLevel : unsigned char { Error, Warning, Info, Debug };

// Where a line goes: a set of these, with the line's monitoring log
// categories (MONI_*, the bits of kLogMoniMask) when it has kLogMoni.
enum : unsigned {
    kLogMoniMask = 0xffu,
    kLogConsole = 0x100u,    // standard output
    kLogStderr = 0x200u,     // standard error
    kLogMoni = 0x400u,       // the monitoring log
    kLogUnlimited = 0x800u,  // never rate limited (start-up lines read word for word)
};

constexpr int kLogRepeatLimit = 10;         // lines of one source and text per window
constexpr int kLogRepeatWindowMs = 10000;  // the window, opened by its first line
constexpr int kLogSlots = 32;               // distinct lines counted at a time

// Origin of a line: the source names the part of the system (the rate limit
// and the summary line use it); file and line are the position the
// monitoring log records.
struct LogSource {
    const char* name;
    const char* file;
    int line;
};

// Writes one line. `to` is a set of the bits above; 0 writes nothing.
void logLine(LogLevel level, const LogSource& source, unsigned to, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void vlogLine(LogLevel level, const LogSource& source, unsigned to, const char* format, va_list ap)
    __attribute__((format(printf, 4, 0)));

// The call with the caller's position.
#define LOGF_ERROR(source, to, ...)                                                                \
    logLine(LogLevel::Error, LogSource{source, __FILE__, __LINE__}, to, __VA_ARGS__)
#define LOGF_WARNING(source, to, ...)                                                              \
    logLine(LogLevel::Warning, LogSource{source, __FILE__, __LINE__}, to, __VA_ARGS__)
#define LOGF_INFO(source, to, ...)                                                                 \
    logLine(LogLevel::Info, LogSource{source, __FILE__, __LINE__}, to, __VA_ARGS__)
#define LOGF_DEBUG(source, to, ...)                                                                \
    logLine(LogLevel::Debug, LogSource{source, __FILE__, __LINE__}, to, __VA_ARGS__)

// Lines above this level are not written to the console.
void setLogConsoleLevel(LogLevel level);
LogLevel logConsoleLevel();

// Seams for tests; a null one restores the default. The console sink gets
// the text with its newline; the monitoring log sink gets what mprintf would
// (the default is vmprintf); the clock counts milliseconds, monotonic.
using LogConsoleSink = void (*)(bool toStderr, const char* text);
using LogMoniSink = void (*)(unsigned categories, const char* file, int line, const char* format,
                             va_list ap);
using LogClock = int64_t (*)();
void setLogSinks(LogConsoleSink console, LogMoniSink moni);
void setLogClock(LogClock clock);
// Forgets every count (tests start from an empty table).
void resetLogCounts();
