// Library: platform.
// Texts of uptime and date, the millisecond clock and the RTC writer.
#pragma once
#include <cstdint>
#include <ctime>

// "%3d/%02d/%02d" days/hours/minutes of a count of 1/100-s ticks, with
// ".%02d" seconds when asked; buf holds at least 24 bytes. Returns the length.
int uptimeText(int64_t ticks, char* buf, bool withSeconds);

// Local time of t as "%04d-%02d-%02d %02d:%02d:%02d" into buf (20 bytes).
// A clock still before 2016 (never set) prints the fields as offsets from
// the epoch. Returns the length, 0 when t cannot be broken down.
int dateTimeText(time_t t, char* buf);

// Milliseconds since the reference second; reset makes the current second
// the reference first.
int64_t msClock(int reset);

// Writes the broken-down time to the RTC; nothing when there is none.
void setRtc(const struct tm* t);
