// Private to the web library.
// The head parser of a web connection: the scan of the bytes received for
// the ends of the head's lines (CR LF, a lone LF or CR alike), the request
// line, the head lines the engine and the pages use, and the part heads of a
// multipart upload. Its steps are HttpRequest's own (readHeader, lineDone,
// parseRequestLine, parseHeader in request_head.cpp); the connection's
// machine (request.cpp) calls readHeader while the head is not whole.
//
// Threads: the connection's task only, like the rest of HttpRequest.
#pragma once

// The value of a Content-Length line: decimal digits, optionally followed
// by blanks, up to INT_MAX; -1 for anything else (none, empty, too large).
long parseContentLength(const char* text);
