// Helpers of the mail texts: appending to a body that grows as needed, and
// the time zone's offset label.
#pragma once
#include "iobuffer.h"
#include <string>

// Appends formatted text, growing an owned (or empty) buffer so that
// nothing is cut; a buffer that cannot grow keeps what fits.
int mailf(ioBuffer& b, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends n bytes the same way; false when they did not all fit.
bool mailAppend(ioBuffer& b, const char* data, int n);
// Makes room for more bytes after the content (owned or empty buffers).
bool mailRoom(ioBuffer& b, int more);

// The value text of the selected `ntp_tzone` row ("UTC+1:00 (...)"); ""
// when none is selected.
std::string zoneOffsetLabel();
