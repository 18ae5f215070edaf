// The head parser of a web connection (request_head.h).
#include "request_head.h"
#include "http_request.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Advances past spaces and tabs only; the string must be NUL-terminated, and the returned pointer
// may sit on the terminator.
char* skipBlanks(char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// "keep-alive" in any case, '-' and '_' alike.
bool isKeepAlive(const char* value)
{
    const char* want = "KEEP_ALIVE";
    // Compares only the first ten characters, so a value that merely begins with keep-alive
    // matches too; a shorter value stops at its NUL, which never equals a letter of want, so no
    // byte past it is read.
    for (size_t i = 0; want[i]; ++i) {
        char c = char(std::toupper(static_cast<unsigned char>(value[i])));
        if (c == '-')
            c = '_';
        if (c != want[i])
            return false;
    }
    return true;
}

// Returns a malloc'd NUL-terminated copy of the first n bytes, or null when allocation fails; the
// copy is released with free.
char* dupOwned(const char* from, size_t n)
{
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p) {
        std::memcpy(p, from, n);
        p[n] = 0;
    }
    return p;
}
}  // namespace

// Example: "120 \t" gives 120, while " 120", "12a" and "" give -1; leading blanks are refused
// because the digit loop stops at once and p stays equal to text.
long parseContentLength(const char* text)
{
    if (!text || !*text)
        return -1;
    long v = 0;
    const char* p = text;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + (*p - '0');
        // Tested after every digit, so v never grows more than one digit past INT_MAX before the
        // refusal.
        if (v > INT_MAX)
            return -1;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    return (*p || p == text) ? -1 : v;
}

// Turns a head name into the form parseHeader compares against: Content-Type becomes CONTENT_TYPE.
// A null pointer is accepted and left alone.
void headerNameUpper(char* name)
{
    for (; name && *name; ++name)
        *name = *name == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(*name)));
}

// Accepts a bracketed address of hex digits, ':' and '.', or a name of letters, digits, '.' and
// '-', then an optional ':' with at least one digit, and nothing after. Example: "[::1]:8080" and
// "web.local" pass; "[]", "host:" and "a b" fail.
bool hostAcceptable(const char* v)
{
    if (!v || !*v)
        return false;
    const char* p = v;
    if (*p == '[') {
        ++p;
        const char* start = p;
        while (std::isxdigit(static_cast<unsigned char>(*p)) || *p == ':' || *p == '.')
            ++p;
        if (*p != ']' || p == start)
            return false;
        ++p;
    } else {
        const char* start = p;
        while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-')
            ++p;
        if (p == start)
            return false;
    }
    if (*p == ':') {
        ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p;
    }
    return *p == 0;
}

// Scans input from scanPos to inLength one byte at a time; state and scanPos persist across calls,
// so when the bytes run out readMore takes over and a later call resumes mid-line. Each line end
// hands the line to lineDone; an empty line reaches BODY_READ and ends a head.
bool HttpRequest::readHeader()
{
    while (scanPos < inLength) {
        const char c = input[scanPos];
        switch (state) {
        case READ_HEADER:
            if (c == '\r' || c == '\n') {
                // lineEnd marks the first CR or LF; lineDone writes a NUL there, so the line and
                // every pointer parseHeader keeps into it live inside the input buffer.
                lineEnd = input + scanPos;
                state = c == '\r' ? ONE_CR : ONE_LF;
            }
            break;
        case ONE_CR:
            if (c == '\n')
                state = ONE_LF;
            else if (c != '\r')
                state = READ_HEADER;
            break;
        case ONE_LF:
            // After a line end, a second LF, or a CR and then LF, means an empty line: the end of
            // the head.
            state = c == '\r' ? TWO_CR : c == '\n' ? BODY_READ : READ_HEADER;
            break;
        case TWO_CR:
            if (c == '\n')
                state = BODY_READ;
            else if (c != '\r')
                state = READ_HEADER;
            break;
        default:
            break;
        }
        ++scanPos;

        // An empty line while a multipart boundary is known. For the request head itself the post
        // checks run first and may finish the request; then scanning restarts in skip mode, where
        // lines are only compared with the boundary until it is seen.
        if (state == BODY_READ && boundary && multipartPhase != 0) {
            // The end of the request head (or of a stretch being skipped):
            // the part head follows.
            if (multipartPhase == NO_MP) {
                consumed_ = scanPos;
                if (!postChecks())
                    return false;
                if (state == DONE)
                    return true;
            }
            lineStart = input + scanPos;
            state = READ_HEADER;
            multipartPhase = SKIP_MP;
            partStart = scanPos;
            continue;
        }
        if (state == ONE_LF) {
            // lineDone leaves state at ONE_LF when it only consumed the line; anything else means
            // an answer was started or the connection died.
            if (!lineDone())
                return false;
            if (state != ONE_LF)
                return state != DEAD;  // answered from the request line
            continue;
        }
        // The head ended with no boundary, or the part head after the boundary line ended:
        // headEnded decides what follows.
        if (state == BODY_READ)
            return headEnded();
    }
    return readMore();
}

// A complete line [lineStart, lineEnd) while reading heads.
bool HttpRequest::lineDone()
{
    *lineEnd = 0;
    // The line is taken before lineStart moves on to the byte after the line end.
    char* line = lineStart;
    lineStart = input + scanPos;
    switch (multipartPhase) {
    case NO_MP:
        // In a POST head, the first line containing boundary= is consumed here and not parsed as a
        // head line. Example: boundary="ab" gives n 2 once the quotes are dropped, and a stored
        // boundary "--ab" that is later matched against whole lines.
        if (method == POST && !boundary && requestLine) {
            if (char* b = std::strstr(line, "boundary=")) {
                b += 9;
                size_t n = std::strlen(b);
                if (n >= 2 && b[0] == '"' && b[n - 1] == '"') {
                    ++b;
                    n -= 2;
                }
                boundary = static_cast<char*>(std::malloc(n + 3));
                if (!boundary) {
                    state = DEAD;
                    return false;
                }
                boundary[0] = boundary[1] = '-';
                std::memcpy(boundary + 2, b, n);
                boundary[n + 2] = 0;
                return true;
            }
        }
        // requestLine stays null until the first line, which is the request line.
        if (requestLine)
            return parseHeader(line);
        if (!parseRequestLine(line))
            return false;
        if (simple) {
            // HTTP/0.9: no head lines; the request is complete.
            consumed_ = scanPos;
            mode = MODE_CLOSE;
            if (!dispatch())
                return false;
            if (state < BODY_READ)
                state = DONE;
        }
        return true;
    case SKIP_MP:
        // Skip mode ends only on a line exactly equal to the boundary; multipartPhase 0 then
        // routes the following part-head lines to the default case.
        if (boundary && std::strcmp(line, boundary) == 0)
            multipartPhase = 0;
        return true;
    default:
        // Keeps the first filename= seen in a part head. Example: filename="a b.txt"; x gives "a
        // b.txt"; an unquoted value runs to the end of the line.
        if (!uploadName) {
            if (char* f = std::strstr(line, "filename=")) {
                f += 9;
                size_t n = std::strlen(f);
                if (n >= 2 && f[0] == '"') {
                    ++f;
                    const char* q = std::strchr(f, '"');
                    n = q ? size_t(q - f) : std::strlen(f);
                }
                uploadName = dupOwned(f, n);
            }
        }
        return true;
    }
}

// Accepts GET, HEAD and POST in upper case followed by one space, and answers anything else with
// 501. The request starts as HTTP/0.9 and stays so when no version follows the URI.
bool HttpRequest::parseRequestLine(char* line)
{
    requestLine = line;
    char* p = line;
    if (std::strncmp(p, "GET ", 4) == 0) {
        method = GET;
        p += 4;
    } else if (std::strncmp(p, "HEAD ", 5) == 0) {
        method = HEAD;
        p += 5;
    } else if (std::strncmp(p, "POST ", 5) == 0) {
        method = POST;
        p += 5;
    } else {
        simple = 0;  // the answer carries its head
        send501();
        return false;
    }
    version = "HTTP/0.9";
    simple = 1;
    p = skipBlanks(p);
    char* end = p;
    while (*end && *end != ' ' && *end != '\t')
        ++end;
    const size_t n = size_t(end - p);
    // A URI longer than kUriMax is answered with 400 before anything is copied; simple is cleared
    // first so errorPage writes a status line and head.
    if (n > size_t(kUriMax)) {
        simple = 0;
        send400();
        return false;
    }
    std::memcpy(uri, p, n);
    uri[n] = 0;
    formEnd = uri + n;
    if (*end) {
        char* v = skipBlanks(end);
        unsigned major = 0, minor = 0;
        int used = 0;
        // The version must read HTTP/major.minor with only blanks after it. Example: "HTTP/1.1"
        // sets version and clears simple, "HTTP/0.9" stays simple, and "HTTP/2.0" or "HTTP/1.1x"
        // gives 400.
        if (*v && std::sscanf(v, "HTTP/%u.%u%n", &major, &minor, &used) == 2 &&
            *skipBlanks(v + used) == 0) {
            if (major == 1 && (minor == 0 || minor == 1)) {
                // version points into the line, so it shares the input buffer's lifetime.
                version = v;
                simple = 0;
            } else if (major != 0) {
                simple = 0;
                send400();
                return false;
            }
        } else if (*v) {
            simple = 0;
            send400();
            return false;
        }
    }
    // A HEAD request without a version is refused.
    if (method == HEAD && simple) {
        simple = 0;
        send400();
        return false;
    }
    return true;
}

// Splits a head line at its first ':', normalises the name and records a pointer to the value,
// after leading blanks, in the matching field. Most fields keep the first occurrence through
// first; REFERER and USER_AGENT take the last. A line with no colon kills the connection; every
// other line returns true, known or not.
bool HttpRequest::parseHeader(char* start)
{
    char* colon = std::strchr(start, ':');
    if (!colon) {
        state = DEAD;  // a line without ':' ends the connection
        return false;
    }
    *colon = 0;
    headerNameUpper(start);
    char* value = skipBlanks(colon + 1);
    const char* name = start;
    auto first = [&](char*& field) {
        if (!field)
            field = value;
    };
    if (std::strcmp(name, "IF_MODIFIED_SINCE") == 0) {
        first(ifModifiedSince);
    } else if (std::strcmp(name, "CONTENT_TYPE") == 0) {
        first(contentType);
    } else if (std::strcmp(name, "TRANSFER_ENCODING") == 0) {
        if (!transferEncoding) {
            transferEncoding = value;
            // Only six characters are compared, so any value beginning with chunke turns chunked
            // reading on.
            if (std::strncmp(value, "chunke", 6) == 0)
                chunkState = 1;
        }
    } else if (std::strcmp(name, "CONTENT_LENGTH") == 0) {
        first(contentLengthText);
    } else if (std::strncmp(name, "AUTHORIZATION", 13) == 0) {
        if (!authorization)
            authorization = std::strlen(value) > 6 ? value + 6 : value + std::strlen(value);
    } else if (std::strncmp(name, "COOKIE", 6) == 0) {
        first(cookie);
    } else if (std::strncmp(name, "HOST", 4) == 0) {
        if (!hostHeader) {
            hostHeader = value;
            // host is set only for a value hostAcceptable passes, as a heap copy without the port.
            // Example: "[::1]:8080" is cut at the ':' after ']' giving "[::1]"; "web.local:80"
            // gives "web.local".
            if (hostAcceptable(value)) {
                // The cut copy lives in the free space behind the value.
                char* cutFrom = value;
                if (*value == '[')
                    cutFrom = std::strchr(value, ']');
                char* c = std::strchr(cutFrom, ':');
                const size_t n = c ? size_t(c - value) : std::strlen(value);
                host = dupOwned(value, n);
            }
        }
    } else if (std::strcmp(name, "ORIGIN") == 0) {
        first(origin);
    } else if (std::strcmp(name, "SEC_FETCH_SITE") == 0) {
        first(secFetchSite);
    } else if (std::strcmp(name, "CONNECTION") == 0) {
        // Applied only when keep-alive is allowed at all and the mode is not already close, so
        // once close is chosen a later Connection line cannot undo it.
        if (ka_max != 0 && mode != MODE_CLOSE)
            mode = isKeepAlive(value) ? MODE_KEEPALIVE : MODE_CLOSE;
    } else if (std::strcmp(name, "REFERER") == 0) {
        referer = value;
    } else if (std::strcmp(name, "USER_AGENT") == 0) {
        userAgent = value;
    }
    return true;
}
