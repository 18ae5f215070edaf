/*
 * Formats log lines and sends them to the console, stderr and the monitor sink, limiting repeats.
 * Each line is counted in a slot keyed by source name, destination bits and a hash of the text.
 * Within kLogRepeatWindowMs only kLogRepeatLimit copies are written and later ones are only
 * counted. When a window is found expired on a later call, or its slot is taken by a new line, a
 * "last message repeated" summary goes to the same destinations. Sinks, clock and console level
 * are atomics that can be swapped at any time, and null restores the defaults. errno is kept as
 * the caller had it.
 */
#include "applog.h"
#include "moni.h"
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

void consoleDefault(bool toStderr, const char* text)
{
    std::fputs(text, toStderr ? stderr : stdout);
}

void moniDefault(unsigned categories, const char* file, int line, const char* format, va_list ap)
{
    vmprintf(categories, file, line, format, ap);
}

// Milliseconds of CLOCK_MONOTONIC, the unit of kLogRepeatWindowMs.
int64_t clockDefault()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::atomic<LogConsoleSink> g_consoleSink{consoleDefault};
std::atomic<LogMoniSink> g_moniSink{moniDefault};
std::atomic<LogClock> g_clock{clockDefault};
// Only limits the console and stderr; the monitor sink gets every written line whatever its level.
std::atomic<LogLevel> g_consoleLevel{LogLevel::Debug};

// One line being counted.
struct Slot {
    const char* source = nullptr;  // null: free
    uint64_t hash = 0;             // of the formatted text
    int64_t start = 0;             // the window's first line, ms
    int count = 0;                 // lines in the window
    int dropped = 0;               // of them not written
    // Where the dropped lines would have gone, for the summary.
    LogLevel level = LogLevel::Info;
    unsigned to = 0;
    const char* file = nullptr;
    int line = 0;
};

std::mutex g_countMutex;
Slot g_slots[kLogSlots];  // under g_countMutex

// 64-bit FNV-1a of the formatted text; texts with equal hashes count as the same line.
uint64_t fnv1a(const char* text)
{
    uint64_t h = 14695981039346656037ull;
    for (; *text; ++text) {
        h ^= static_cast<unsigned char>(*text);
        h *= 1099511628211ull;
    }
    return h;
}

void writeMoni(unsigned to, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void writeMoni(unsigned to, const char* file, int line, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Only the monitor category bits reach the sink.
    g_moniSink.load()(to & kLogMoniMask, file, line, format, ap);
    va_end(ap);
}

void writeConsole(LogLevel level, unsigned to, const char* text)
{
    // Lines whose level compares above the console level are not printed.
    if (level > g_consoleLevel.load())
        return;
    if (to & kLogConsole)
        g_consoleSink.load()(false, text);
    if (to & kLogStderr)
        g_consoleSink.load()(true, text);
}

// The summary goes wherever the counted line went and with its level; a source name long enough to
// overflow 160 bytes is cut short.
void writeSummary(const Slot& s)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s: last message repeated %d times\n", s.source, s.dropped);
    writeConsole(s.level, s.to, text);
    if (s.to & kLogMoni)
        writeMoni(s.to, s.file, s.line, "%s: last message repeated %d times", s.source, s.dropped);
}

// Takes the summaries of the windows that are over (at most kLogSlots) and
// frees their slots; counts this line. False when the line is to be dropped.
bool countLine(LogLevel level, const LogSource& source, unsigned to, const char* text,
               Slot* summaries, int* nSummaries)
{
    const int64_t now = g_clock.load()();
    const uint64_t hash = fnv1a(text);
    std::lock_guard<std::mutex> lock(g_countMutex);
    Slot* mine = nullptr;
    Slot* spare = nullptr;
    Slot* oldest = nullptr;
    for (Slot& s : g_slots) {
        // Expired windows are summarised and freed during the scan, before matching, so a repeat
        // after its window starts a new window with a count of 1.
        if (s.source && now - s.start >= kLogRepeatWindowMs) {
            if (s.dropped > 0)
                summaries[(*nSummaries)++] = s;
            s = Slot{};
        }
        if (!s.source) {
            if (!spare)
                spare = &s;
        } else if (s.hash == hash && s.to == to && std::strcmp(s.source, source.name) == 0) {
            mine = &s;
        } else if (!oldest || s.start < oldest->start) {
            oldest = &s;
        }
    }
    if (mine) {
        // Copies 1 to kLogRepeatLimit in a window are written; every later one only adds to
        // dropped.
        if (++mine->count <= kLogRepeatLimit)
            return true;
        ++mine->dropped;
        return false;
    }
    if (!spare) {
        // Every slot holds an open window: the oldest gives way.
        spare = oldest;
        if (spare->dropped > 0)
            summaries[(*nSummaries)++] = *spare;
    }
    *spare = Slot{source.name, hash, now, 1, 0, level, to, source.file, source.line};
    return true;
}

}  // namespace

void vlogLine(LogLevel level, const LogSource& source, unsigned to, const char* format, va_list ap)
{
    // With no destination bit nothing is formatted or counted.
    if (!(to & (kLogConsole | kLogStderr | kLogMoni)))
        return;
    // A format's %m and the caller after the call see the caller's errno.
    const int callerErrno = errno;
    // The text with room for the console's newline.
    char small[512];
    std::string large;
    char* text = small;
    va_list counted;
    va_copy(counted, ap);
    // errno is restored before each formatting pass, since %m reads it and vsnprintf may change
    // it.
    errno = callerErrno;
    // One byte is kept back for the newline: text of up to 510 characters fits in small with '\n'
    // and '\0'.
    int n = std::vsnprintf(small, sizeof small - 1, format, counted);
    va_end(counted);
    if (n < 0) {
        n = 0;
        small[0] = '\0';
    } else if (n >= int(sizeof small) - 1) {
        // Example: 600 characters gives a 602-byte buffer, 601 of them written by vsnprintf and
        // one left for the newline.
        large.resize(size_t(n) + 2);
        va_copy(counted, ap);
        errno = callerErrno;
        std::vsnprintf(&large[0], size_t(n) + 1, format, counted);
        va_end(counted);
        text = &large[0];
    }

    // At most one summary per slot can come from expired windows. When none expired there is no
    // free slot, and the eviction adds one.
    Slot summaries[kLogSlots + 1];
    int nSummaries = 0;
    // kLogUnlimited skips counting entirely, so such lines neither count nor trigger summaries.
    bool write = (to & kLogUnlimited) || countLine(level, source, to, text, summaries, &nSummaries);
    // Summaries are written after the lock is released and before the line that found them.
    for (int i = 0; i < nSummaries; ++i)
        writeSummary(summaries[i]);
    if (write && (to & kLogMoni)) {
        va_list moni;
        va_copy(moni, ap);
        errno = callerErrno;
        // The monitor sink gets the format and arguments, not the formatted text.
        g_moniSink.load()(to & kLogMoniMask, source.file, source.line, format, moni);
        va_end(moni);
    }
    if (write) {
        text[n] = '\n';
        text[n + 1] = '\0';
        writeConsole(level, to, text);
    }
    errno = callerErrno;
}

void logLine(LogLevel level, const LogSource& source, unsigned to, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlogLine(level, source, to, format, ap);
    va_end(ap);
}

void setLogConsoleLevel(LogLevel level)
{
    g_consoleLevel.store(level);
}

LogLevel logConsoleLevel()
{
    return g_consoleLevel.load();
}

void setLogSinks(LogConsoleSink console, LogMoniSink moni)
{
    // A null sink restores the default.
    g_consoleSink.store(console ? console : consoleDefault);
    g_moniSink.store(moni ? moni : moniDefault);
}

void setLogClock(LogClock clock)
{
    g_clock.store(clock ? clock : clockDefault);
}

// Pending dropped counts are discarded without writing their summaries.
void resetLogCounts()
{
    std::lock_guard<std::mutex> lock(g_countMutex);
    for (Slot& s : g_slots)
        s = Slot{};
}
