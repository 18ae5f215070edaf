// The POSIX TZ text of a time-zone row of `ntp_tzone`.
//
// A zone row has its name as key ("CET/CEST (EU)": standard and daylight
// name) and as value text the group's UTC offset, optionally followed by a
// blank and a region ("UTC+1:00 EU"). The region's daylight-saving rule
// (dst_rules.def) makes the daylight part. Pure functions; thread-safe.
#pragma once
#include <string>

// Longest TZ text and zone name the builder makes.
constexpr size_t kMaxTzText = 127;
constexpr size_t kMaxZoneName = 63;

// The rule ("M3.5.0,M10.5.0") of the region, compared without regard to
// case; null for a region without one.
const char* dstRule(const char* region);

// The TZ text of a row: "CET-1CEST,M3.5.0,M10.5.0" for ("CET/CEST (EU)",
// "UTC+1:00 EU"), "IST-5:30" for ("IST", "UTC+5:30"). A name shorter than
// the three characters the C library requires is written as its UTC offset
// in angle brackets ("<+08>-8"). Text that does not parse gives name and
// offset 0 only; never more than kMaxTzText characters.
std::string zoneTz(const char* key, const char* zoneText);

// The TZ text of the current `ntp_tzone` row; "" when no row is selected.
std::string currentZoneTz();
