// The template reader: tokens in braces are replaced while the file is
// copied into the page buffer, one character at a time through stdio.
// Loops re-read their body from the file for each element.
#include "template_file.h"
#include "catalogue.h"
#include "custom.h"
#include "custom_logic.h"
#include "encode.h"
#include "http_request.h"
#include "param.h"
#include "paramdefs.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr int kTokenMax = 254;      // characters of a token kept
constexpr int kNestedMax = 127;     // characters of a nested token kept
constexpr int kWorkSize = 2048;     // a value or an operand
constexpr int kOverrunRoom = 64;    // the overrun line fits in this
constexpr int kMaxNesting = 40;     // conditions, loops and includes inside each other
constexpr int kMaxLoop = 0x10000;   // elements of one loop
constexpr int kMaxNestedTokens = 8; // tokens inside token names
constexpr long kMaxIterations = 1 << 18;  // loop elements of one page
constexpr long kMaxMemoryFile = 1 << 20;
const char* const kOverrun = "\n<br>ERROR BUFFER OVERRUN?! (%d) <br>\n";

bool isStop(int c)
{
    switch (c) {
    case '}': case ']': case '<': case '>': case '=': case '!': case '%': case '&': case '\t': case '\n':
        return true;
    default:
        return false;
    }
}

bool isBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A decimal number of a token, held to 0..1000000.
int smallNumber(const char* text)
{
    const long v = std::strtol(text, nullptr, 10);
    return v < 0 ? 0 : v > 1000000 ? 1000000 : int(v);
}

bool noElement(int elem)
{
    return elem < 0;
}

// A path below the template root without a ".." segment.
bool plainPath(const char* p)
{
    for (const char* s = p; *s;) {
        const char* e = std::strchr(s, '/');
        const size_t n = e ? size_t(e - s) : std::strlen(s);
        if (n == 2 && s[0] == '.' && s[1] == '.')
            return false;
        if (!e)
            break;
        s = e + 1;
    }
    return true;
}

}  // namespace

long templatePageSize(long templateLength)
{
    const int ports = int(product_params.usb_ports_phy);
    long size = ports >= 7 ? templateLength + long(ports) * 10240 - 4096 : templateLength + 0xE000;
    return size < 2048 ? 2048 : size;
}

struct TemplateFile::Page {
    bool overrun = false;
    int nesting = 0;
    int nestedTokens = 0;  // nested token readers active
    long iterations = 0;   // loop elements expanded so far
    char value[kWorkSize];
    char operand[kWorkSize];
    std::string realRoot;  // the real path of the template root, once known
};

TemplateFile::TemplateFile(HttpRequest* request, FILE* file) : TemplateFile(request, file, nullptr, 0) {}

TemplateFile::TemplateFile(HttpRequest* request, FILE* file, Page* page, int depth)
    : request_(request), file_(file), page_(page), depth_(depth)
{
    if (!page_) {
        page_ = new Page;
        ownPage_ = true;
    }
    if (file_ && fseeko(file_, 0, SEEK_CUR) != 0) {
        // A pipe: loops and look-aheads need a file that can seek.
        std::string data;
        char buf[4096];
        size_t n;
        while (data.size() < size_t(kMaxMemoryFile) && (n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            data.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        if (!data.empty()) {
            memory_ = static_cast<char*>(std::malloc(data.size()));
            if (memory_) {
                std::memcpy(memory_, data.data(), data.size());
                file_ = fmemopen(memory_, data.size(), "r");
            }
        }
    }
}

void TemplateFile::close()
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
    std::free(memory_);
    memory_ = nullptr;
    if (ownPage_)
        delete page_;
    page_ = nullptr;
    ownPage_ = false;
}

bool TemplateFile::peek(const char* word)
{
    if (!file_ || !word)
        return false;
    const off_t at = ftello(file_);
    bool same = true;
    for (int i = 0; word[i] && i < 64; ++i) {
        if (getc_unlocked(file_) != (unsigned char)word[i]) {
            same = false;
            break;
        }
    }
    fseeko(file_, at, SEEK_SET);
    return same;
}

int TemplateFile::translate(char* buffer, int room, bool quoted)
{
    char text[kTokenMax + 1];
    int n = 0;
    int depth = 0;
    int c = getc_unlocked(file_);  // the opening quote
    bool closed = false;
    if (c == ')')
        closed = true;
    while (!closed && (c = getc_unlocked(file_)) != EOF) {
        if (c == '"')
            break;
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) {
                closed = true;
                break;
            }
            --depth;
        }
        if (n < kTokenMax)
            text[n++] = char(c);
    }
    text[n] = 0;
    if (!closed) {
        while ((c = getc_unlocked(file_)) != EOF && c != ')') {
        }
    }
    const char* t = getmuText(text);
    int w = 0;
    auto put = [&](const char* s, int len) {
        for (int i = 0; i < len && w < room; ++i)
            buffer[w++] = s[i];
    };
    if (quoted)
        put("\"", 1);
    put(t, int(std::strlen(t)));
    if (quoted)
        put("\"", 1);
    return w;
}

int TemplateFile::scanML(char* output, int room, int c)
{
    if (room <= 0)
        return 0;
    if (c == 'M') {
        const bool quoted = peek("L(");
        if (quoted || peek("l(")) {
            getc_unlocked(file_);
            getc_unlocked(file_);
            return translate(output, room, quoted);
        }
    }
    output[0] = char(c);
    return 1;
}

int TemplateFile::count(const char* name)
{
    const int n = request_ ? request_->varCount(name) : -1;
    return n != -1 ? n : Custom::paramCount(name);
}

int TemplateFile::nestedValue(char* buffer, int room)
{
    char token[kNestedMax + 1];
    int n = 0;
    int c;
    ++page_->nestedTokens;
    while ((c = getc_unlocked(file_)) != EOF && c != '}') {
        if (c == '{' && page_->nestedTokens < kMaxNestedTokens) {
            // A nested token inside: its value becomes part of the name.
            char inner[kNestedMax + 1];
            const int m = nestedValue(inner, kNestedMax - n);
            for (int i = 0; i < m && n < kNestedMax; ++i)
                token[n++] = inner[i];
            continue;
        }
        if (n < kNestedMax)
            token[n++] = char(c);
    }
    token[n] = 0;
    --page_->nestedTokens;
    if (room <= 0)
        return 0;
    const char* name = token;
    if (*name == '?')
        ++name;
    char* buf = buffer;
    int len;
    if (*name == '#') {
        len = std::snprintf(buf, size_t(room), "%d", name[1] ? count(name + 1) : 0);
        return len < room ? len : room - 1;
    }
    bool found = false;
    len = tokenValue(name, kNoElement, buf, room, &found, nullptr);
    if (!found)
        return 0;
    return len < room ? len : room;
}

int TemplateFile::value(const char* name, int elem, char* buffer, int size, bool* escape)
{
    if (escape)
        *escape = false;
    if (!name || !buffer || size <= 0)
        return -1;
    if (elem == -1) {
        std::printf("ill value -1 for element?! ...fixed\n");
        elem = kNoElement;
    }
    if (name[0] == '$' && name[1] == '_') {
        const char* r = name + 2;
        int n;
        if (*r >= '0' && *r <= '9') {
            int width = smallNumber(r);
            if (width > 64)
                width = 64;
            n = std::snprintf(buffer, size_t(size), "%*.*d", width, width, elem);
        } else if (*r == '+') {
            n = std::snprintf(buffer, size_t(size), "%ld", long(elem) + smallNumber(r + 1));
        } else {
            n = std::snprintf(buffer, size_t(size), "%d", elem);
        }
        return n < size ? n : size - 1;
    }
    if (name[0] == '-')
        return request_ ? request_->varValue(name + 1, elem | 0x10000, buffer, size, escape) : -1;
    const bool yes = std::strncmp(name, "YES", 3) == 0;
    if (yes || std::strncmp(name, "NO", 2) == 0) {
        const char* key = name + (yes ? 3 : 2);
        const bool attribute = *key == 'X';
        if (attribute)
            ++key;
        const size_t keyLength = std::strlen(key);
        Param* p;
        if (!noElement(elem) && keyLength > 0 && key[keyLength - 1] == '_') {
            char member[96];
            std::snprintf(member, sizeof member, "%s%d", key, elem & 0xffff);
            p = paramTable().find(member);
        } else {
            p = paramTable().find(key);
        }
        const bool truth = yes ? (p && p->isOn()) : (!p || p->isOff());
        const char* text = attribute ? (truth && size >= 18 ? "checked=\"checked\"" : "") : (truth ? "1" : "0");
        int n = int(std::strlen(text));
        if (n > size)
            n = size;
        std::memcpy(buffer, text, size_t(n));
        if (n < size)
            buffer[n] = 0;
        return n;
    }
    if (name[0] == '_' && name[1] != '_')
        return request_ ? request_->varValue(name + 1, kNoElement, buffer, size, escape) : -1;
    return request_ ? request_->varValue(name, elem, buffer, size, escape) : -1;
}

int TemplateFile::tokenValue(const char* token, int elem, char* buf, int size, bool* found, bool* escape)
{
    // A trailing "-N" names the element N (counted from 1).
    const size_t n = std::strlen(token);
    size_t d = n;
    while (d > 0 && token[d - 1] >= '0' && token[d - 1] <= '9')
        --d;
    std::string name;
    const char* key = token;
    if (d < n && d >= 2 && token[d - 1] == '-') {
        elem = smallNumber(token + d) - 1;
        name.assign(token, d - 1);
        key = name.c_str();
    }
    const int len = value(key, elem, buf, size, escape);
    *found = len >= 0;
    return len;
}

int TemplateFile::readToken(char* token, int size, int* stop)
{
    int n = 0;
    int c;
    for (;;) {
        c = getc_unlocked(file_);
        if (c == EOF || isStop(c) || (c == '?' && n > 0))
            break;
        if (c == '{') {
            char inner[kNestedMax + 1];
            const int m = nestedValue(inner, kNestedMax);
            for (int i = 0; i < m && n < size - 1; ++i)
                token[n++] = inner[i];
            continue;
        }
        if (n < size - 1)
            token[n++] = char(c);
    }
    token[n] = 0;
    *stop = c;
    return n;
}

int TemplateFile::putText(char* out, int pos, int limit, const char* text, int n, bool escape)
{
    const int cap = limit + kTemplateReserve - kOverrunRoom;
    if (pos >= cap || n <= 0)
        return pos;
    if (escape) {
        // htmlAttrEscape stops before an entity that would not fit.
        std::string raw(text, size_t(n));
        // An entity is at most 6 bytes.
        const int room = (cap - pos < 6 * n ? cap - pos : 6 * n) + 1;
        char* tmp = static_cast<char*>(std::malloc(size_t(room)));
        if (!tmp)
            return pos;
        const int m = htmlAttrEscape(raw.c_str(), tmp, room);
        std::memcpy(out + pos, tmp, size_t(m));
        std::free(tmp);
        return pos + m;
    }
    if (n > cap - pos)
        n = cap - pos;
    std::memcpy(out + pos, text, size_t(n));
    return pos + n;
}

int TemplateFile::include(const char* name, char* out, int pos, int limit)
{
    if (std::strlen(name) > 239 || depth_ >= kMaxIncludeDepth || !plainPath(name))
        return pos;
    const std::string root = sysPath(kTemplateRoot);
    if (page_->realRoot.empty()) {
        char real[PATH_MAX];
        if (!::realpath(root.c_str(), real))
            return pos;
        page_->realRoot = real;
    }
    const std::string file = root + name;
    char real[PATH_MAX];
    if (!::realpath(file.c_str(), real))
        return pos;
    const size_t n = page_->realRoot.size();
    if (std::strncmp(real, page_->realRoot.c_str(), n) != 0 || real[n] != '/')
        return pos;
    FILE* f = std::fopen(real, "re");
    if (!f)
        return pos;
    TemplateFile child(request_, f, page_, depth_ + 1);
    pos += child.expandInto(out + pos, limit - pos, kNoElement, 0, false);
    child.close();
    return pos;
}

int TemplateFile::expand(char* output, int limit, int elementIndex, int terminator)
{
    if (!file_ || !page_)
        return 0;
    if (!output)
        return skip(terminator);
    bool script = false;
    if (elementIndex < 0 && (elementIndex & kScriptMode)) {
        script = true;
        elementIndex = kNoElement;
    }
    return expandInto(output, limit, elementIndex, terminator, script);
}

int TemplateFile::skip(int terminator)
{
    int depth = 0;
    int c;
    while ((c = getc_unlocked(file_)) != EOF) {
        if (c == '\\') {
            if (getc_unlocked(file_) == EOF)
                break;
            continue;
        }
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
            if (depth < 0) {
                lastStop_ = '}';
                return 0;
            }
            if (terminator == '}' && depth <= 0)
                continue;
        }
        if (c == (terminator & 0xff) && depth <= 0) {
            lastStop_ = c;
            return 0;
        }
    }
    lastStop_ = EOF;
    return 0;
}

bool TemplateFile::condition(int stop, const char* token, int elem, bool found, const char* val)
{
    if (stop == '?') {
        if (std::strcmp(token, "~") == 0)
            return !noElement(elem) && (elem & 1);
        if (!found || !*val)
            return false;
        if ((std::strncmp(token, "YES", 3) == 0 && token[3] != 'X') ||
            (std::strncmp(token, "NO", 2) == 0 && token[2] != 'X'))
            return std::strcmp(val, "1") == 0;
        return true;
    }
    // A comparison: the operand runs to the next '?'.
    lastStop_ = 0;
    char* op = page_->operand;
    int n = 0;
    int c;
    while ((c = getc_unlocked(file_)) != EOF && c != '?') {
        if (c == '#') {
            n += std::snprintf(op + n, size_t(kWorkSize - n), "%d", noElement(elem) ? 0 : elem + 1);
            if (n >= kWorkSize - 1)
                n = kWorkSize - 1;
            continue;
        }
        if (c == '{') {
            n += nestedValue(op + n, kWorkSize - 1 - n);
            continue;
        }
        if (c == '\\' && (c = getc_unlocked(file_)) == EOF)
            break;
        if (n < kWorkSize - 1)
            op[n++] = char(c);
    }
    op[n] = 0;
    if (c == EOF) {
        lastStop_ = EOF;
        return false;
    }
    const long a = std::strtol(val, nullptr, 10);
    const long b = std::strtol(op, nullptr, 10);
    switch (stop) {
    case '=':
        return strcasecmp(val, op) == 0;
    case '!':
        return strcasecmp(val, op) != 0;
    case '<':
        return a < b;
    case '>':
        return a > b;
    case '%':
        return a != 0 && b != 0 && (b == -1 || a % b == 0);
    case '&':
        return (a & b) == 0;
    default:
        return true;
    }
}

int TemplateFile::expandInto(char* out, int limit, int elem, int terminator, bool script)
{
    Page& pg = *page_;
    if (++pg.nesting > kMaxNesting) {
        --pg.nesting;
        skip(terminator);
        return 0;
    }
    const int cap = limit + kTemplateReserve - kOverrunRoom;
    int pos = 0;
    int c;
    auto finish = [&](int stop) {
        lastStop_ = stop;
        --pg.nesting;
        return pos;
    };
    for (;;) {
        if (pg.overrun)
            return finish(EOF);
        if (pos > limit) {
            const int n = std::snprintf(out + pos, size_t(kOverrunRoom), kOverrun, pos);
            pos += n < kOverrunRoom ? n : kOverrunRoom - 1;
            pg.overrun = true;
            return finish(EOF);
        }
        c = getc_unlocked(file_);
        if (c == EOF)
            return finish(EOF);
        if (c == (terminator & 0xff) || (terminator == '|' && c == '}'))
            return finish(c);
        if (c == '<') {
            if (script && peek("/script")) {
                out[pos++] = '<';
                script = false;
                continue;
            }
            if (!script && peek("script ")) {
                out[pos++] = '<';
                script = true;
                continue;
            }
        }
        if (script) {
            pos += scanML(out + pos, cap - pos, c);
            continue;
        }
        if (c == '\\') {
            c = getc_unlocked(file_);
            if (c == EOF)
                return finish(EOF);
            out[pos++] = char(c);
            continue;
        }
        if (c != '{') {
            pos += scanML(out + pos, cap - pos, c);
            continue;
        }
        // A token.
        const int next = getc_unlocked(file_);
        if (next == EOF)
            return finish(EOF);
        if (isBlank(next)) {
            out[pos++] = '{';
            out[pos++] = char(next);
            continue;
        }
        ungetc(next, file_);
        char token[kTokenMax + 1];
        int stop;
        readToken(token, sizeof token, &stop);
        if (token[0] == '.') {
            if (stop == '}')
                pos = include(token + 1, out, pos, limit);
            continue;
        }
        if (token[0] == '[') {
            // A loop: "[count", "[count+start", "[count-start" or a name.
            const char* p = token + 1;
            int count;
            const char* sign;
            if (*p >= '0' && *p <= '9') {
                count = smallNumber(p);
                sign = p + std::strspn(p, "0123456789");
            } else {
                sign = p + std::strcspn(p, "+-");
                const std::string name(p, size_t(sign - p));
                count = this->count(name.c_str());
            }
            int first = 0;
            if (*sign == '+')
                first = smallNumber(sign + 1);
            else if (*sign == '-')
                first = -smallNumber(sign + 1);
            if (count > kMaxLoop)
                count = kMaxLoop;
            if (count < 1) {
                skip('}');
                continue;
            }
            const off_t body = ftello(file_);
            for (int i = first; i < first + count; ++i) {
                fseeko(file_, body, SEEK_SET);
                if (++pg.iterations > kMaxIterations) {
                    skip('}');  // the page's loops have done enough
                    break;
                }
                pos += expandInto(out + pos, limit - pos, i, '}', false);
                if (pg.overrun)
                    return finish(EOF);
            }
            continue;
        }
        char* val = pg.value;
        val[0] = 0;
        bool found = true;
        bool escape = false;
        int len = 0;
        if (token[0] == '#') {
            len = std::snprintf(val, kWorkSize, "%d",
                                token[1] ? count(token + 1) : (noElement(elem) ? 0 : elem + 1));
        } else if (token[0] == '?') {
            len = tokenValue(token + 1, elem, val, kWorkSize - 1, &found, &escape);
            if (!found) {
                len = 0;
                val[0] = 0;
            }
        } else if (std::strcmp(token, "~") == 0) {
            len = std::snprintf(val, kWorkSize, "%d", noElement(elem) ? 0 : (elem & 1));
        } else {
            len = tokenValue(token, elem, val, kWorkSize - 1, &found, &escape);
            if (!found) {
                len = std::snprintf(val, kWorkSize, "{%s}", token);
                escape = true;
            }
        }
        if (len < 0)
            len = 0;
        if (len > kWorkSize - 1)
            len = kWorkSize - 1;
        val[len] = 0;
        if (stop == '}') {
            pos = putText(out, pos, limit, val, len, escape);
            continue;
        }
        if (stop == EOF)
            return finish(EOF);
        const bool truth = condition(stop, token, elem, found, val);
        if (stop != '?' && lastStop_ == EOF)
            return finish(EOF);  // the operand ran to the end of the file
        if (truth) {
            pos += expandInto(out + pos, limit - pos, elem, '|', false);
            if (pg.overrun)
                return finish(EOF);
            if (lastStop_ == '|')
                skip('}');
        } else {
            skip('|');
            if (lastStop_ == '|')
                pos += expandInto(out + pos, limit - pos, elem, '}', false);
            if (pg.overrun)
                return finish(EOF);
        }
    }
}
