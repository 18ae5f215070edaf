// Response heads, complete responses and error pages of a web connection.
#include "http_request.h"
#include "tcp.h"
#include "wallclock.h"

#include <sys/uio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Indexed by tm_wday and tm_mon in httpDate.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The three error writers added beside the classic four share their form.
struct ErrorText {
    // The full status line with its CR LF, written as it stands; statusOf reads the code from it.
    const char* statusLine;
    // Serves both as the page title and as its heading.
    const char* title;
    const char* text;
};
const ErrorText k400 = {"HTTP/1.1 400 Bad Request\r\n", "400 Bad Request",
                        "Your client has issued a malformed or illegal request."};
const ErrorText k403 = {"HTTP/1.1 403 Forbidden\r\n", "403 Forbidden", "The request was refused."};
const ErrorText k411 = {"HTTP/1.1 411 Length Required\r\n", "411 Length Required",
                        "A request body needs a Content-Length."};
const ErrorText k413 = {"HTTP/1.1 413 Request Entity Too Large\r\n", "413 Request Entity Too Large",
                        "The request body is too large."};
const ErrorText k500 = {"HTTP/1.1 500 Server Error\r\n", "500 Server Error",
                        "The server encountered an internal error and could not complete your request."};
const ErrorText k501 = {"HTTP/1.1 501 Not Implemented\r\n", "501 Not Implemented",
                        "POST to non-script is not supported."};

// Reads the code after the nine characters of "HTTP/1.1 ": "HTTP/1.1 404 Not Found\r\n" gives 404.
int statusOf(const char* statusLine)
{
    return std::atoi(statusLine + 9);
}
}  // namespace

// Writes a GMT date into out, which must hold 30 bytes: the text is 29 characters plus the NUL.
// The modulo steps keep both table indexes in range and the year at four digits.
void httpDate(time_t t, char* out)
{
    struct tm tm{};
    gmtime_r(&t, &tm);
    std::snprintf(out, 30, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], (tm.tm_year + 1900) % 10000, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Copies text into the output buffer; a negative len means strlen. Null or empty text, or a dead
// connection, change nothing and return the current length. Text that would not fit marks the
// connection dead and returns -1 with nothing copied, and later appends are then ignored, so a
// head built by many calls is either whole or abandoned.
int HttpRequest::append(const char* text, int len)
{
    if (!text)
        return outLength;
    if (len < 0)
        len = int(std::strlen(text));
    if (len < 1 || state == DEAD)
        return outLength;
    if (len > kOutputSize - outLength) {
        state = DEAD;
        return -1;
    }
    std::memcpy(output + outLength, text, size_t(len));
    outLength += len;
    return outLength;
}

namespace {
// The most of a page written in one step.
constexpr int kPagePiece = 16384;
}  // namespace

// Sends everything between outSent and outLength in one write; a count short of that, or no
// client, kills the connection and drops the buffer. On success the buffer is emptied for the next
// head.
int HttpRequest::flush()
{
    if (state == DEAD)
        return FLUSH_DEAD;
    if (outLength > outSent) {
        int r = client
            ? client->write(output + outSent, outLength - outSent, int(kWriteTicks), false)
            : kConnNoConnection;
        if (r != outLength - outSent) {
            outLength = outSent = 0;
            state = DEAD;
            return FLUSH_DEAD;
        }
    }
    outLength = outSent = 0;
    return FLUSH_OK;
}

// Sends at most kPagePiece bytes of the page per call and returns how many remain, so the caller
// repeats while the result is positive. Example: a 40000-byte page returns 23616, then 7232, then
// 0.
int HttpRequest::flushPage()
{
    if (state == DEAD || !page)
        return FLUSH_DEAD;
    if (pageLength > pageSent) {
        // One bounded piece per step, so that messages keep being handled.
        int n = pageLength - pageSent;
        if (n > kPagePiece)
            n = kPagePiece;
        int r =
            client ? client->write(page + pageSent, n, int(kWriteTicks), false) : kConnNoConnection;
        if (r != n) {
            state = DEAD;
            return FLUSH_DEAD;
        }
        pageSent += n;
    }
    return pageLength - pageSent;
}

// The head lines shared by every full response. hdrConnection reads status, so status must be set
// before this is called.
int HttpRequest::hdrCommon()
{
    char date[32];
    httpDate(wallNow(), date);
    append("Date: ");
    append(date);
    append("\r\nServer: Vyr HTTP Server\r\n");
    hdrConnection();
    return append("Accept-Charset: UTF-8\r\n");
}

int HttpRequest::hdrConnection()
{
    // Keep-alive is offered only while requests remain, the client asked for it and the status is
    // below 500; otherwise the connection is announced as closing.
    if (keepAliveLeft > 0 && mode == MODE_KEEPALIVE && status < 500) {
        char line[96];
        std::snprintf(line, sizeof line, "Connection: Keep-Alive\r\nKeep-Alive: timeout=%d, max=%d\r\n", ka_timeout,
                      keepAliveLeft);
        return append(line);
    }
    return append("Connection: close\r\n");
}

int HttpRequest::hdrContentLength(long value)
{
    char line[48];
    std::snprintf(line, sizeof line, "Content-Length: %ld\r\n", value);
    return append(line);
}

int HttpRequest::hdrLastModified()
{
    char date[32];
    httpDate(mtime, date);
    append("Last-Modified: ");
    append(date);
    return append("\r\n");
}

int HttpRequest::hdrContentType()
{
    append("Content-Type: ");
    // An explicit type may carry an attachment name, which is freed here so it serves one response
    // only; otherwise the type comes from the URI.
    if (mimeOverride) {
        append(mimeOverride);
        if (attachmentName) {
            append("\r\nContent-disposition: attachment; filename=");
            append(attachmentName);
            std::free(attachmentName);
            attachmentName = nullptr;
        }
    } else {
        append(mimeType(uri));
    }
    // The charset is appended to whatever line came last.
    return append("; charset=UTF-8\r\n");
}

int HttpRequest::hdrCacheControl()
{
    return append("Cache-Control: no-cache\r\n");
}

int HttpRequest::hdrFrameOptions()
{
    return append("X-Frame-Options: deny\r\n");
}

int HttpRequest::hdrPragma()
{
    return append("Pragma: No-cache\r\n");
}

// Builds a 200 head, and for text the body too, in the output buffer without sending it. For
// HTTP/0.9 only the status is recorded and nothing is appended.
void HttpRequest::send200(const char* text)
{
    status = 200;
    if (simple)
        return;
    // A text or a pipe is made for this request: never from a cache.
    const bool file = fileAnswer_ && !text;
    append("HTTP/1.1 200 OK\r\n");
    hdrCommon();
    if (!file)
        hdrCacheControl();
    if (text)
        hdrContentLength(long(std::strlen(text)) + 4);
    else if (length != 0)
        hdrContentLength(length);
    if (file)
        hdrLastModified();
    hdrContentType();
    if (!file)
        hdrPragma();
    append("\r\n");
    if (text && method != HEAD) {
        append(text);
        append("\r\n\r\n");
    }
}

// The first call builds the head and sends it; later calls send further page pieces. Returns true
// while page bytes remain, false once all are sent or the connection died, and true for HEAD after
// setting DONE.
bool HttpRequest::sendPage()
{
    if (!pageHeadSent_) {
        pageHeadSent_ = true;
        mtime = wallNow();
        length = pageLength;
        status = 200;
        if (client)
            holdLastTail();
        append("HTTP/1.1 200 OK\r\n");
        hdrCommon();
        hdrCacheControl();
        hdrFrameOptions();
        if (pageLength != 0)
            hdrContentLength(pageLength);
        hdrLastModified();
        hdrContentType();
        hdrPragma();
        append("\r\n");
        // writev is used only on a plain socket, and only while a page piece and a head are both
        // pending.
        if (method != HEAD && client && !client->ssl && page && pageLength > pageSent && outLength > outSent) {
            // The head and the first piece of the page in one call (and
            // mostly one segment); what it leaves goes the usual way.
            const int n = pageLength - pageSent < kPagePiece ? pageLength - pageSent : kPagePiece;
            const int head = outLength - outSent;
            iovec iov[2] = {{output + outSent, size_t(head)}, {page + pageSent, size_t(n)}};
            const int r = client->writev(iov, 2);
            if (r == head + n) {
                outLength = outSent = 0;
                pageSent += n;
                return pageLength > pageSent;
            }
            // A partial writev: if the whole head went out, the page carries on from the last byte
            // written; if only part of the head went, outSent moves so flush sends the rest.
            // Example: a 300-byte head and r 1000 advance pageSent by 700.
            if (r >= head) {
                outLength = outSent = 0;
                pageSent += r - head;
            } else if (r > 0) {
                outSent += r;
            }
        }
        // flush also covers the cases where writev was skipped or wrote nothing.
        if (flush() < 0)
            return false;
        if (method == HEAD) {
            state = DONE;
            return true;
        }
    }
    return flushPage() > 0;
}

// Redirects to location, "/" when it is null, and closes the connection afterwards. extraLine is
// one more head line given without its CR LF. The HTML body is written even for HTTP/0.9, where
// the head is left out, and everything is sent at once.
void HttpRequest::send302(const char* location, const char* extraLine)
{
    mode = MODE_CLOSE;
    status = 302;
    if (!location)
        location = "/";
    if (!simple) {
        append("HTTP/1.1 302 Moved Temporarily\r\n");
        hdrCommon();
        append("Content-Type: text/html; charset=UTF-8\r\nLocation: ");
        append(location);
        if (extraLine) {
            append("\r\n");
            append(extraLine);
        }
        append("\r\n\r\n");
    }
    if (method != HEAD) {
        append("<HTML><HEAD><TITLE>302 Moved Temporarily</TITLE></HEAD>\n<BODY>\n<H1>302 Moved</H1>The document "
               "has moved\n<A HREF=\"");
        append(location);
        append("\">here</A>.\n</BODY></HTML>\n");
    }
    flush();
}

// Closes after answering, like send302: the head unless HTTP/0.9, the HTML body unless HEAD, then
// an immediate flush.
void HttpRequest::errorPage(const char* statusLine, const char* title, const char* text)
{
    mode = MODE_CLOSE;
    status = statusOf(statusLine);
    if (!simple) {
        append(statusLine);
        hdrCommon();
        append("Content-Type: text/html; charset=UTF-8\r\n\r\n");
    }
    if (method != HEAD) {
        append("<HTML><HEAD><TITLE>");
        append(title);
        append("</TITLE></HEAD>\n<BODY><H1>");
        append(title);
        append("</H1>\n");
        append(text);
        append("\n</BODY></HTML>\n");
    }
    flush();
}

void HttpRequest::send400()
{
    errorPage(k400.statusLine, k400.title, k400.text);
}

void HttpRequest::send403()
{
    errorPage(k403.statusLine, k403.title, k403.text);
}

void HttpRequest::send411()
{
    errorPage(k411.statusLine, k411.title, k411.text);
}

void HttpRequest::send413()
{
    errorPage(k413.statusLine, k413.title, k413.text);
}

void HttpRequest::send500()
{
    errorPage(k500.statusLine, k500.title, k500.text);
}

void HttpRequest::send501()
{
    errorPage(k501.statusLine, k501.title, k501.text);
}

void HttpRequest::send404()
{
    // The URI is echoed only up to its first '<' or '?'.
    char text[kUriMax + 64];
    // Example: a URI "/x?y=1" is shown as "/x"; snprintf also cuts the sentence to the buffer.
    const size_t cut = std::strcspn(uri, "<?");
    std::snprintf(text, sizeof text, "The requested URL %.*s was not found on this server.", int(cut), uri);
    errorPage("HTTP/1.1 404 Not Found\r\n", "404 Not Found", text);
}
