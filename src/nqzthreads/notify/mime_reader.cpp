// The command mail's reader: lines of a POP3 answer, MIME parts and their
// headers, base64 and quoted-printable, and the two bodies a command reads
// (parameter lines, the update attachment).
#include "applog.h"
#include "login_guard.h"
#include "fileutil.h"
#include "mail.h"
#include "param.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "strutil.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The header value behind "name:" when line is that header (name in
// exact letter case, blanks around it allowed), else null.
const char* headerValue(const char* line, const char* name)
{
    const char* p = Mail::skipBlanks(line);
    const size_t n = std::strlen(name);
    if (std::strncmp(p, name, n) != 0)
        return nullptr;
    p = Mail::skipBlanks(p + n);
    return *p == ':' ? Mail::skipBlanks(p + 1) : nullptr;
}

// True when the word at p is word (any letter case) and ends there.
bool wordIs(const char* p, const char* word)
{
    const size_t n = std::strlen(word);
    return strncasecmp(p, word, n) == 0 && !std::isalnum(static_cast<unsigned char>(p[n])) && p[n] != '-';
}

// A "name = value" line: the name (up to "=", a blank or a TAB) and the
// value with blanks and TABs removed at both ends. False without "=" or
// without a value.
bool nameValue(const char* line, std::string* name, std::string* value)
{
    const char* p = Mail::skipBlanks(line);
    const char* e = p;
    while (*e && *e != '=' && !isBlank(*e))
        ++e;
    *name = std::string(p, size_t(e - p));
    const char* eq = std::strchr(e, '=');
    if (!eq || name->empty() || Mail::skipBlanks(e) != eq)
        return false;
    const char* v = Mail::skipBlanks(eq + 1);
    const char* ve = v + std::strlen(v);
    while (ve > v && isBlank(ve[-1]))
        --ve;
    *value = std::string(v, size_t(ve - v));
    return !value->empty();
}

// 1 when line is a TAN line with exactly tan, -1 with another value, 0
// when it is no TAN line.
int tanLine(const char* line, const char* tan)
{
    std::string name, value;
    if (!nameValue(line, &name, &value) || strcasecmp(name.c_str(), "tan") != 0)
        return 0;
    return value == tan ? 1 : -1;
}

int sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

const char* Mail::skipBlanks(const char* p)
{
    while (isBlank(*p))
        ++p;
    return p;
}

void Mail::beginData(int64_t budget)
{
    countDown = budget >= 0;
    bytesLeft = budget;
    lineStart_ = true;
    pushedBack_ = false;
    dataEnded_ = false;
    dataFailed_ = false;
    lastResult_ = 0;
    resetBase64();
}

int Mail::readLine(bool qp)
{
    if (pushedBack_) {
        pushedBack_ = false;
        return lastResult_;
    }
    if (dataEnded_)
        return lastResult_ = kLineEnd;
    if (dataFailed_)
        return lastResult_ = -1;
    MailLink& l = pop3Link;
    for (;;) {
        const bool start = lineStart_;
        int n = 0;
        bool afterCr = false;
        bool whole = false;
        while (n < 255) {
            if (l.rxStart >= l.rxEnd) {
                if (countDown && bytesLeft <= 0) {
                    dataFailed_ = true;
                    return lastResult_ = -1;
                }
                const int r = l.fill(lineTicks);
                if (r <= 0) {
                    dataFailed_ = true;
                    return lastResult_ = -1;
                }
                if (countDown)
                    bytesLeft -= r;
            }
            const char c = l.rx[l.rxStart++];
            if (afterCr) {
                afterCr = false;
                if (c == '\n') {
                    whole = true;
                    break;
                }
                // A bare CR stays in the line.
                line[n++] = '\r';
                if (n == 255) {
                    --l.rxStart;
                    break;
                }
            }
            if (c == '\r')
                afterCr = true;
            else
                line[n++] = c;
        }
        line[n] = 0;
        lineStart_ = whole;
        // The rest of a split line that was only its CR LF is no line.
        if (!start && whole && n == 0)
            continue;
        if (start && whole && n == 1 && line[0] == '.') {
            dataEnded_ = true;
            line[0] = 0;
            return lastResult_ = kLineEnd;
        }
        if (start && n >= 2 && line[0] == '.' && line[1] == '.') {
            std::memmove(line, line + 1, size_t(n));
            --n;
        }
        if (qp) {
            int w = 0;
            for (int i = 0; i < n; ++i) {
                if (line[i] == '=' && i + 2 < n &&
                    std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
                    line[w++] = char(hexByte(line + i + 1));
                    i += 2;
                } else if (line[i] == '=' && i == n - 1 && whole) {
                    // A soft line break.
                } else {
                    line[w++] = line[i];
                }
            }
            n = w;
            line[n] = 0;
        }
        lineLength = n;
        return lastResult_ = n;
    }
}

void Mail::skipToEnd()
{
    pushedBack_ = false;
    while (readLine() >= 0) {
    }
}

int Mail::matchBoundary(const char* text) const
{
    if (level < 0)
        return 0;
    const char* p = skipBlanks(text);
    const int n = boundaryLen[level];
    if (p[0] != '-' || p[1] != '-' || std::strncmp(p + 2, boundaries[level], size_t(n)) != 0)
        return 0;
    const char* after = p + 2 + n;
    if (after[0] == '-' && after[1] == '-')
        return 2;
    // A longer boundary that only begins like this one is another.
    return *skipBlanks(after) == 0 ? 1 : 0;
}

bool Mail::nextPart()
{
    while (level >= 0) {
        const int n = readLine();
        if (n < 0)
            return false;
        const int m = matchBoundary(line);
        if (m == 1)
            return true;
        if (m == 2)
            --level;
    }
    return false;
}

bool Mail::readPartHeaders()
{
    contentType = kMimeNone;
    transferEncoding = kMimeNone;
    for (;;) {
        const int n = readLine();
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (const char* v = headerValue(line, "Content-Type"))
            parseContentType(v);
        else if (const char* v = headerValue(line, "Content-Transfer-Encoding"))
            parseTransferEncoding(v);
    }
}

void Mail::parseTransferEncoding(const char* value)
{
    const char* p = skipBlanks(value);
    static const struct {
        const char* word;
        int code;
    } kEncodings[] = {{"7bit", kEnc7bit}, {"8bit", kEnc8bit}, {"base64", kEncBase64},
                      {"quoted-printable", kEncQuotedPrintable}};
    for (const auto& e : kEncodings)
        if (wordIs(p, e.word)) {
            transferEncoding = e.code;
            return;
        }
}

void Mail::parseContentType(const char* value)
{
    const char* p = skipBlanks(value);
    static const struct {
        const char* word;
        int code;
    } kTypes[] = {{"text", kMimeText}, {"application", kMimeApplication}, {"multipart", kMimeMultipart},
                  {"image", kMimeImage}};
    contentType = kMimeNone;
    for (const auto& t : kTypes)
        if (strncasecmp(p, t.word, std::strlen(t.word)) == 0 && p[std::strlen(t.word)] == '/') {
            contentType = t.code;
            break;
        }
    if (contentType == kMimeMultipart) {
        if (!parseBoundary(p))
            contentType = kMimeNone;
    } else if ((contentType == kMimeApplication || contentType == kMimeImage) && !std::strchr(p, ';')) {
        // Its parameters on the next line: that line is no header of its
        // own. Any other line is handed back.
        const int n = readLine();
        if (n < 0 || !isBlank(line[0]))
            unreadLine();
    }
}

bool Mail::parseBoundary(const char* text)
{
    std::string where = text;
    for (;;) {
        const char* b = strcasestr(where.c_str(), "boundary=");
        if (b) {
            const char* v = b + 9;
            const bool quoted = *v == '"';
            if (quoted)
                ++v;
            const char* e = v;
            while (*e == '!' || (*e >= '#' && *e <= '~'))
                ++e;
            const int n = int(e - v);
            if (n < 2 || n > 127 || level >= 2)
                return false;
            ++level;
            std::memcpy(boundaries[level], v, size_t(n));
            boundaries[level][n] = 0;
            boundaryLen[level] = n;
            return true;
        }
        // Only continuation lines can carry it.
        const int n = readLine();
        if (n < 0 || !isBlank(line[0])) {
            unreadLine();
            return false;
        }
        where = line;
    }
}

int Mail::decodeBase64(const char* in, int n, unsigned char* out, bool* end)
{
    int w = 0;
    *end = false;
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '-') {
            *end = true;
            if (b64Count_ == 1) {
                b64Count_ = 0;
                return -1;
            }
            if (b64Count_ >= 2)
                out[w++] = uint8_t((b64_[0] << 2) | (b64_[1] >> 4));
            if (b64Count_ == 3)
                out[w++] = uint8_t((b64_[1] << 4) | (b64_[2] >> 2));
            b64Count_ = 0;
            return w;
        }
        const int v = sextet(c);
        if (v < 0)
            continue;
        b64_[b64Count_++] = uint8_t(v);
        if (b64Count_ == 4) {
            out[w++] = uint8_t((b64_[0] << 2) | (b64_[1] >> 4));
            out[w++] = uint8_t((b64_[1] << 4) | (b64_[2] >> 2));
            out[w++] = uint8_t((b64_[2] << 6) | b64_[3]);
            b64Count_ = 0;
        }
    }
    return w;
}

bool Mail::setParameters(const char* const* allowedPrefixes, const char* tan)
{
    setRefused = 0;
    if (paramOn(pk::sessKeys)) {
        setRefused = kSetRefusedLogins;
        skipToEnd();
        return true;
    }
    bool qp = transferEncoding == kEncQuotedPrintable;
    if (contentType == kMimeMultipart) {
        bool found = false;
        while (!found && nextPart()) {
            if (!readPartHeaders())
                break;
            found = contentType == kMimeText;
        }
        if (!found) {
            setRefused = kSetRefusedTan;
            skipToEnd();
            return true;
        }
        qp = transferEncoding == kEncQuotedPrintable;
    }
    bool accepted = false;
    // The mail's lines are one batch: none may lock the administrator out.
    LoginGuard guard(paramTable(), "command mail");
    // IP-VLAN rows whose address or router did not parse stay off, as the
    // IP-VLAN page refuses such a row.
    std::vector<int> badVlanRows;
    for (;;) {
        const int n = readLine(qp);
        if (n < 0 || line[0] == '-' || line[0] == '.')
            break;
        if (n <= 4)
            continue;
        std::string name, value;
        if (!nameValue(line, &name, &value))
            continue;
        if (strcasecmp(name.c_str(), "tan") == 0) {
            if (value == tan) {
                accepted = true;
                newTan(nullptr);
            }
            continue;
        }
        if (!accepted)
            continue;
        bool allowed = !allowedPrefixes;
        for (const char* const* a = allowedPrefixes; a && *a && !allowed; ++a)
            allowed = name.compare(0, std::strlen(*a), *a) == 0;
        if (!allowed)
            continue;
        Param* p = paramTable().find(name.c_str());
        if (!p)
            continue;
        if (p->getFlags() & PF_RDONLY) {
            LOGF_ERROR("notify", kLogConsole, "command mail: %s is read-only, not set",
                       name.c_str());
            continue;
        }
        const int bits = p->setFromString(value.c_str());
        commitRequest |= uint32_t(bits);
        const int vlanRow = ipVlanAddressRow(p->name);
        if (!bits && vlanRow && !value.empty() && !p->check(value.c_str()))
            badVlanRows.push_back(vlanRow);
    }
    for (int row : badVlanRows)
        paramTable().keepIpVlanRowOff(row);
    guard.settle();
    if (!accepted)
        setRefused = kSetRefusedTan;
    skipToEnd();
    return true;
}

namespace {

// Decodes the base64 lines that follow into fd up to a "-" or the end of
// the message: 0 when complete with data, else kFetchCorrupt.
int decodeInto(Mail& m, int fd)
{
    m.resetBase64();
    unsigned char out[256];
    long total = 0;
    for (;;) {
        const int n = m.readLine();
        if (n == -1)
            return kFetchCorrupt;
        bool end = false;
        const int w = n == Mail::kLineEnd ? m.decodeBase64("-", 1, out, &end) : m.decodeBase64(m.line, n, out, &end);
        if (w < 0 || !writeAll(fd, out, size_t(w)))
            return kFetchCorrupt;
        total += w;
        if (end || n == Mail::kLineEnd)
            return total > 0 ? 0 : kFetchCorrupt;
    }
}

}  // namespace

int Mail::fetchBody(const char* tan)
{
    const bool restricted = paramOn(pk::sessKeys);
    int fd = -1;
    int result = kFetchCorrupt;
    // The file is made once the TAN was accepted.
    auto decode = [&]() {
        fd = tempFile();
        return fd < 0 ? kFetchNoFile : decodeInto(*this, fd);
    };
    if (contentType != kMimeMultipart) {
        // The first line with text must be "TAN = <tan>"; the data follows
        // after the next empty line.
        int n;
        while ((n = readLine()) == 0) {
        }
        if (n < 0)
            result = kFetchMultipart;
        else if (restricted || tanLine(line, tan) != 1)
            result = kFetchRefused;
        else {
            newTan(nullptr);
            while ((n = readLine()) > 0) {
            }
            result = n == 0 ? decode() : kFetchCorrupt;
        }
    } else {
        bool accepted = false;
        result = kFetchRefused;
        bool done = false;
        while (!done && nextPart()) {
            if (!readPartHeaders()) {
                result = kFetchMultipart;
                break;
            }
            if (contentType == kMimeText && !accepted) {
                const bool qp = transferEncoding == kEncQuotedPrintable;
                for (;;) {
                    const int n = readLine(qp);
                    if (n < 0) {
                        result = kFetchMultipart;
                        done = true;
                        break;
                    }
                    if (matchBoundary(line)) {
                        unreadLine();
                        break;
                    }
                    if (n > 8 && std::strncmp(line, "---", 3) == 0)
                        break;
                    const int t = tanLine(line, tan);
                    if (t != 0 && (restricted || t < 0)) {
                        result = kFetchRefused;
                        done = true;
                        break;
                    }
                    if (t > 0) {
                        accepted = true;
                        newTan(nullptr);
                        result = kFetchCorrupt;
                        break;
                    }
                }
            } else if (contentType == kMimeApplication && accepted) {
                result = decode();
                done = true;
            }
        }
    }
    skipToEnd();
    if (result < 0) {
        if (fd >= 0) {
            LOGF_ERROR("notify", kLogConsole, "%s close(%d) ->err:%d", "fetchBody", fd, result);
            close(fd);
        }
        return result;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return kFetchCorrupt;
    }
    return fd;
}
