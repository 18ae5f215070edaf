// The text of one monitoring log line.
#pragma once
#include <cstdarg>
#include <ctime>

// Builds " DD hh:mm:ss | TAG TAG | text\r\n" into out (MoniLog::kLineMax
// bytes) and returns its length. time null gives zeros. Control characters
// of the formatted text become blanks, so a text cannot forge lines; the
// text is cut so that the line with its CR LF fits.
int formatMoniLine(char* out, const struct tm* time, unsigned categories, const char* format,
                   va_list ap);
