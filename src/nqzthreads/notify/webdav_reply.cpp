#include "webdav_reply.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

constexpr int kLineMax = 1024;  // a chunk size or trailer line

bool startsNoCase(const char* p, const char* end, const char* word)
{
    const size_t n = std::strlen(word);
    if (size_t(end - p) < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(p[i])) !=
            std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

// The value of a header line after its name: leading and trailing blanks
// removed.
void trimmed(const char*& p, const char*& end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r'))
        --end;
}

bool containsWordNoCase(const char* p, const char* end, const char* word)
{
    for (; p < end; ++p)
        if (startsNoCase(p, end, word))
            return true;
    return false;
}

// Decimal digits only, no sign, no overflow.
bool parseLength(const char* p, const char* end, long* out)
{
    if (p == end)
        return false;
    long v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        if (v > (LONG_MAX - 9) / 10)
            return false;
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

}  // namespace

int davHeadEnd(const char* data, int length)
{
    for (int i = 0; i + 3 < length; ++i)
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n')
            return i + 4;
    return 0;
}

DavReplyHead davParseHead(const char* data, int length)
{
    DavReplyHead h;
    const char* end = data + length;
    const char* eol = static_cast<const char*>(std::memchr(data, '\n', size_t(length)));
    if (!eol)
        return h;
    // "HTTP/<major>.<minor> <code>" and a blank (or the line's end) after
    // the three-digit code.
    const char* p = data;
    auto digits = [&](int most) {
        const char* from = p;
        while (p < eol && *p >= '0' && *p <= '9' && p - from < most)
            ++p;
        return int(p - from);
    };
    if (eol - p >= 5 && std::memcmp(p, "HTTP/", 5) == 0) {
        p += 5;
        if (digits(3) > 0 && p < eol && *p == '.' && (++p, digits(3) > 0) && p < eol && *p == ' ') {
            ++p;
            const char* code = p;
            if (digits(3) == 3 && (p == eol || *p == ' ' || *p == '\r') && code[0] >= '1')
                h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        }
    }
    for (const char* p = eol + 1; p < end;) {
        const char* next = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        const char* lineEnd = next ? next : end;
        const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(lineEnd - p)));
        if (colon) {
            const char* v = colon + 1;
            const char* vEnd = lineEnd;
            trimmed(v, vEnd);
            if (startsNoCase(p, colon + 1, "Connection:")) {
                if (vEnd - v == 5 && startsNoCase(v, vEnd, "close"))
                    h.close = true;
            } else if (startsNoCase(p, colon + 1, "Content-Length:")) {
                long n;
                if (parseLength(v, vEnd, &n))
                    h.contentLength = n;
            } else if (startsNoCase(p, colon + 1, "Transfer-Encoding:")) {
                if (containsWordNoCase(v, vEnd, "chunked"))
                    h.chunked = true;
            }
        }
        if (!next)
            break;
        p = next + 1;
    }
    return h;
}

DavBody::DavBody(const DavReplyHead& head, bool hasBody, int keep) : keepMax_(keep)
{
    if (!hasBody) {
        state_ = Done;
    } else if (head.chunked) {
        state_ = ChunkSize;
    } else if (head.contentLength >= 0) {
        left_ = head.contentLength;
        state_ = left_ == 0 ? Done : Length;
    } else {
        state_ = ToClose;
    }
}

void DavBody::keep(const char* data, int length)
{
    const int room = keepMax_ - int(kept_.size());
    if (room > 0)
        kept_.append(data, size_t(length < room ? length : room));
}

int DavBody::feed(const char* data, int length)
{
    int used = 0;
    while (used < length && state_ != Done && state_ != Broken) {
        const char* p = data + used;
        const int n = length - used;
        switch (state_) {
        case Length:
        case ChunkData: {
            const int take = left_ < n ? int(left_) : n;
            keep(p, take);
            used += take;
            left_ -= take;
            if (left_ == 0)
                state_ = state_ == Length ? Done : ChunkDataEnd;
            break;
        }
        case ToClose:
            keep(p, n);
            used += n;
            break;
        case ChunkSize:
        case ChunkDataEnd:
        case Trailer: {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(n)));
            const int take = nl ? int(nl - p) + 1 : n;
            if (int(line_.size()) + take > kLineMax) {
                state_ = Broken;
                break;
            }
            line_.append(p, size_t(take));
            used += take;
            if (!nl)
                break;
            std::string line;
            line.swap(line_);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            if (state_ == ChunkDataEnd) {
                state_ = line.empty() ? ChunkSize : Broken;
            } else if (state_ == Trailer) {
                if (line.empty())
                    state_ = Done;
            } else {
                // Hex size, then optional extensions after ';'.
                size_t i = 0;
                long size = 0;
                while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) {
                    if (size > (LONG_MAX >> 4)) {
                        state_ = Broken;
                        break;
                    }
                    const char c = char(std::tolower(static_cast<unsigned char>(line[i])));
                    size = size * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
                    ++i;
                }
                if (state_ == Broken)
                    break;
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                    ++i;
                if (i == 0 || (i < line.size() && line[i] != ';')) {
                    state_ = Broken;
                } else if (size == 0) {
                    state_ = Trailer;
                } else {
                    left_ = size;
                    state_ = ChunkData;
                }
            }
            break;
        }
        case Done:
        case Broken:
            break;
        }
    }
    return used;
}

int davIndexNumber(const char* body, int length)
{
    if (!body || length <= 128)
        return -1;
    const char* end = body + length;
    const char* mark = nullptr;
    for (const char* p = end - 2; p >= body; --p) {
        if (p[0] == '>' && p[1] == '>' && end - (p + 2) > 8) {
            mark = p;
            break;
        }
    }
    if (!mark)
        return -1;
    const char* colon = static_cast<const char*>(std::memchr(mark, ':', size_t(end - mark)));
    if (!colon)
        return -1;
    const char* under = static_cast<const char*>(std::memchr(colon, '_', size_t(end - colon)));
    if (!under)
        return -1;
    const char* d = under + 1;
    if (d >= end || *d < '0' || *d > '9')
        return -1;
    int v = 0;
    for (; d < end && *d >= '0' && *d <= '9'; ++d) {
        if (v > 100000)
            return v;  // far beyond any usable number
        v = v * 10 + (*d - '0');
    }
    return v;
}

int davNextFileNumber(const char* body, int length, int current)
{
    const int n = davIndexNumber(body, length);
    return n >= 0 && n <= 98 ? n + 1 : current;
}
