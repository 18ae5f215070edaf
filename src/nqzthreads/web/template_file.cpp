// The template reader: tokens in braces are replaced while the template
// is copied into the page buffer. The template is held in memory in its
// parsed form (template_parse.h): plain text is copied in runs, a token's
// name and a translation's text come from the parse, and a loop expands
// its body from memory once per element.
#include "applog.h"
#include "template_file.h"
#include "catalogue.h"
#include "custom.h"
#include "custom_logic.h"
#include "encode.h"
#include "http_request.h"
#include "page_var_index.h"
#include "param.h"
#include "paramdefs.h"
#include "strutil.h"
#include "paths.h"
#include "product.h"
#include "ptable.h"
#include "template_cache.h"
#include "web_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr int kTokenMax = kTemplateTokenMax;  // characters of a token kept
constexpr int kNestedMax = 127;     // characters of a nested token kept
constexpr int kWorkSize = 2048;     // a value or an operand
constexpr int kOverrunRoom = 64;    // the overrun line fits in this
constexpr int kMaxNesting = 40;     // conditions, loops and includes inside each other
constexpr int kMaxLoop = 0x10000;   // elements of one loop
constexpr int kMaxNestedTokens = 8; // tokens inside token names
constexpr long kMaxIterations = 1 << 18;  // loop elements of one page
// The work one page may cost, whatever its loops and includes multiply:
// includes looked up (found or not) and tokens expanded. A page that
// reaches either ends there, as at an overrun.
constexpr long kMaxIncludes = 4096;
constexpr long kMaxTokens = 1 << 21;
constexpr long kMaxPipeFile = 1 << 20;    // bytes read from a pipe
constexpr size_t kIncludedKept = 16;      // included templates a page remembers by name
const char* const kOverrun = "\n<br>ERROR BUFFER OVERRUN?! (%d) <br>\n";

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

// Characters that end a run of plain text: outside script mode '<', '\\',
// '{' and 'M'; in script mode '<' and 'M'.
struct TextStops {
    bool normal[256] = {};
    bool script[256] = {};
    TextStops()
    {
        for (unsigned char c : {'<', '\\', '{', 'M'})
            normal[c] = true;
        for (unsigned char c : {'<', 'M'})
            script[c] = true;
    }
};
const TextStops g_textStops;

// The stops of a run with its terminator added, for the terminators runs
// have: 0 (an include), 0xFF (a page), '}' (a loop or else-text) and '|'
// (a then-text, which a '}' ends too). [script][kind][character].
struct RunStops {
    bool stop[2][4][256] = {};
    RunStops()
    {
        const unsigned char terms[4] = {0, 0xFF, '}', '|'};
        for (int script = 0; script < 2; ++script)
            for (int kind = 0; kind < 4; ++kind) {
                bool* t = stop[script][kind];
                std::memcpy(t, script ? g_textStops.script : g_textStops.normal, 256);
                t[terms[kind]] = true;
                if (kind == 3)
                    t['}'] = true;
            }
    }
};
const RunStops g_runStops;

// The table of g_runStops for terminator, or null for another one.
const bool* runStops(int terminator, bool script)
{
    int kind;
    switch (terminator) {
    case 0:
        kind = 0;
        break;
    case 0xFF:
        kind = 1;
        break;
    case '}':
        kind = 2;
        break;
    case '|':
        kind = 3;
        break;
    default:
        return nullptr;
    }
    return g_runStops.stop[script ? 1 : 0][kind];
}

// Characters a skipped text cannot pass without a look: '\\' and braces.
struct SkipStops {
    bool stop[256] = {};
    SkipStops()
    {
        for (unsigned char c : {'\\', '{', '}'})
            stop[c] = true;
    }
};
const SkipStops g_skipStops;

// The translation of text into buffer (room bytes at most), in double
// quotes when quoted; the bytes written.
int writeTranslation(char* buffer, int room, const char* text, bool quoted)
{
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

// The text of a stream that is not a regular file (a pipe, a stream in
// memory), from its position.
std::string readStream(FILE* file, long most)
{
    std::string data;
    char buf[4096];
    size_t n;
    while (long(data.size()) < most && (n = std::fread(buf, 1, sizeof buf, file)) > 0)
        data.append(buf, n);
    if (long(data.size()) > most)
        data.resize(size_t(most));
    return data;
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
    long includes = 0;     // includes looked up so far
    long tokens = 0;       // tokens expanded so far
    char value[kWorkSize];
    char operand[kWorkSize];
    std::string root;      // sysPath(kTemplateRoot), once an include needs it
    std::string realRoot;  // the real path of the template root, once known
    PageVarIndex vars;     // the request's page variables
    // The template root, opened at the first include of the page, so that
    // each include's check walks its own name only.
    int rootFd = -1;
    // The templates included so far, by name: a name included again (in a
    // loop) is the same file for the rest of the page, found without a
    // look at the file system.
    std::vector<std::pair<std::string, std::shared_ptr<const ParsedTemplate>>> included;

    Page() = default;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    ~Page()
    {
        if (rootFd >= 0)
            ::close(rootFd);
    }
};

struct TemplateFile::Run {
    char* out;
    int limit;
    int cap;  // no value is written beyond this
    int pos;  // bytes written
    int elem;
    int terminator;
    bool script;
    bool done;
    int stop;  // the character that ended the run, once done

    void end(int c)
    {
        done = true;
        stop = c;
    }
};

TemplateFile::TemplateFile(HttpRequest* request, FILE* file, const char* path) : request_(request)
{
    page_ = new Page;
    ownPage_ = true;
    if (!file)
        return;
    const int fd = fileno(file);
    struct stat st{};
    off_t start = 0;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        start = ftello(file);
        tpl_ = templateLoad(path, fd, st);
    } else {
        // Loops and look-aheads work on the whole text: a pipe is read
        // into memory first.
        tpl_ = std::make_shared<const ParsedTemplate>(readStream(file, fd >= 0 ? kMaxPipeFile : kMaxTemplateFile));
    }
    std::fclose(file);
    useText(start);
}

TemplateFile::TemplateFile(HttpRequest* request, int fd, const struct stat& st, const char* path)
    : request_(request)
{
    page_ = new Page;
    ownPage_ = true;
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    tpl_ = templateLoad(path, fd, st);
    ::close(fd);
    useText(start);
}

void TemplateFile::useText(off_t start)
{
    if (!tpl_)
        return;
    data_ = tpl_->data();
    size_ = tpl_->size();
    at_ = start > 0 ? size_t(start) : 0;
    if (at_ > size_)
        at_ = size_;
}

TemplateFile::TemplateFile(HttpRequest* request, std::shared_ptr<const ParsedTemplate> tpl, Page* page, int depth)
    : request_(request), tpl_(std::move(tpl)), page_(page), depth_(depth)
{
    if (tpl_) {
        data_ = tpl_->data();
        size_ = tpl_->size();
    }
}

void TemplateFile::close()
{
    tpl_.reset();
    data_ = nullptr;
    size_ = at_ = 0;
    if (ownPage_)
        delete page_;
    page_ = nullptr;
    ownPage_ = false;
}

int TemplateFile::next()
{
    return at_ < size_ ? (unsigned char)data_[at_++] : EOF;
}

bool TemplateFile::peek(const char* word)
{
    if (!tpl_ || !word)
        return false;
    for (int i = 0; word[i] && i < 64; ++i) {
        if (at_ + size_t(i) >= size_ || data_[at_ + size_t(i)] != word[i])
            return false;
    }
    return true;
}

int TemplateFile::translate(char* buffer, int room, bool quoted)
{
    const std::string text = readTranslationText(data_, size_, &at_);
    return writeTranslation(buffer, room, text.c_str(), quoted);
}

int TemplateFile::scanML(char* output, int room, int c)
{
    if (room <= 0)
        return 0;
    if (c == 'M' && tpl_ && at_ > 0) {
        // The parse holds every "ML(" and "Ml(" of the text.
        if (const TemplateTranslation* t = tpl_->translationAt(at_ - 1)) {
            at_ = t->end;
            return writeTranslation(output, room, t->text.c_str(), t->quoted);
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
    while ((c = next()) != EOF && c != '}') {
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
        LOGF_ERROR("web", kLogConsole, "ill value -1 for element?! ...fixed");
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
    PageVarIndex* vars = page_ ? &page_->vars : nullptr;
    if (name[0] == '-')
        return request_ ? request_->varValue(name + 1, elem | 0x10000, buffer, size, escape, vars) : -1;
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
        return copyTruncated(text, buffer, size);
    }
    if (name[0] == '_' && name[1] != '_')
        return request_ ? request_->varValue(name + 1, kNoElement, buffer, size, escape, vars) : -1;
    return request_ ? request_->varValue(name, elem, buffer, size, escape, vars) : -1;
}

int TemplateFile::tokenValue(const char* token, int elem, char* buf, int size, bool* found, bool* escape)
{
    // A trailing "-N" names the element N (counted from 1).
    const size_t n = std::strlen(token);
    size_t d = n;
    while (d > 0 && token[d - 1] >= '0' && token[d - 1] <= '9')
        --d;
    char name[kTokenMax + 1];
    const char* key = token;
    if (d < n && d >= 2 && token[d - 1] == '-') {
        elem = smallNumber(token + d) - 1;
        const size_t m = d - 1 < sizeof name ? d - 1 : sizeof name - 1;
        std::memcpy(name, token, m);
        name[m] = 0;
        key = name;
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
        c = next();
        if (c == EOF || isTemplateStop(c) || (c == '?' && n > 0))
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
        // An entity is at most 6 bytes.
        const int room = (cap - pos < 6 * n ? cap - pos : 6 * n) + 1;
        if (text[n] == 0)  // a terminated text is escaped in place
            return pos + htmlAttrEscape(text, out + pos, room);
        std::string raw(text, size_t(n));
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

std::shared_ptr<const ParsedTemplate> TemplateFile::includedTemplate(const char* name)
{
    for (const auto& seen : page_->included)
        if (seen.first == name)
            return seen.second;
    std::shared_ptr<const ParsedTemplate> tpl = findIncluded(name);
    if (tpl && page_->included.size() < kIncludedKept)
        page_->included.emplace_back(name, tpl);
    return tpl;
}

std::shared_ptr<const ParsedTemplate> TemplateFile::findIncluded(const char* name)
{
    if (page_->root.empty())
        page_->root = sysPath(kTemplateRoot);
    const std::string& root = page_->root;
    std::string file;
    file.reserve(root.size() + std::strlen(name));
    file.append(root).append(name);
    // An include whose identity was checked within the last second is the
    // same file: no look at the file system for it.
    if (TemplatePtr recent = templateCacheRecent(file))
        return recent;
    // A name that continues the root's own last component is no name
    // inside it: that one goes by the whole path.
    const bool inside = name[0] == '/' || (!root.empty() && root.back() == '/');
    // The request's descriptor of the root when it has one.
    int rootFd = page_->rootFd;
    if (inside && rootFd < 0 && request_ && request_->rootFd >= 0)
        rootFd = request_->rootFd;
    else if (inside && rootFd < 0)
        rootFd = page_->rootFd = openRoot(root);
    const char* rest = name;
    while (*rest == '/')
        ++rest;
    struct stat st{};
    const int found = inside && rootFd >= 0 && *rest ? ::fstatat(rootFd, rest, &st, 0)
                                                     : ::stat(file.c_str(), &st);
    if (found != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    // A cached entry was checked to lie inside the root when it was read;
    // the same identity is the same file.
    if (TemplatePtr hit = templateCacheFind(file, st))
        return hit;
    if (page_->realRoot.empty()) {
        char real[PATH_MAX];
        if (!::realpath(root.c_str(), real))
            return nullptr;
        page_->realRoot = real;
    }
    char real[PATH_MAX];
    if (!::realpath(file.c_str(), real))
        return nullptr;
    const size_t n = page_->realRoot.size();
    if (std::strncmp(real, page_->realRoot.c_str(), n) != 0 || real[n] != '/')
        return nullptr;
    const int fd = ::open(real, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    TemplatePtr tpl;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        tpl = templateRead(fd, st);
        templateCacheStore(file, st, tpl);
    }
    ::close(fd);
    return tpl;
}

int TemplateFile::include(const char* name, char* out, int pos, int limit)
{
    if (std::strlen(name) > 239 || depth_ >= kMaxIncludeDepth || !plainPath(name))
        return pos;
    if (++page_->includes > kMaxIncludes) {
        stopPage("includes");
        return pos;
    }
    std::shared_ptr<const ParsedTemplate> tpl = includedTemplate(name);
    if (!tpl)
        return pos;
    TemplateFile child(request_, std::move(tpl), page_, depth_ + 1);
    pos += child.expandInto(out + pos, limit - pos, kNoElement, 0, false);
    return pos;
}

int TemplateFile::expand(char* output, int limit, int elementIndex, int terminator)
{
    if (!tpl_ || !page_)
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
    TemplateSkip known{};
    if (tpl_ && tpl_->skipAt(at_, terminator, &known)) {
        at_ = known.end;
        lastStop_ = known.stop;
        return 0;
    }
    const size_t start = at_;
    scanSkip(terminator);
    if (tpl_)
        tpl_->rememberSkip(start, terminator, TemplateSkip{at_, lastStop_});
    return 0;
}

void TemplateFile::scanSkip(int terminator)
{
    // Runs of characters that are neither '\\', a brace nor the
    // terminator are passed in one tight loop over the text in memory.
    const unsigned char term = (unsigned char)(terminator & 0xff);
    const bool* stops = g_skipStops.stop;
    int depth = 0;
    size_t i = at_;
    while (i < size_) {
        const unsigned char c = (unsigned char)data_[i++];
        if (!stops[c] && c != term)
            continue;
        if (c == '\\') {
            if (i >= size_)
                break;
            ++i;
            continue;
        }
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
            if (depth < 0) {
                at_ = i;
                lastStop_ = '}';
                return;
            }
            if (terminator == '}' && depth <= 0)
                continue;
        }
        if (c == term && depth <= 0) {
            at_ = i;
            lastStop_ = c;
            return;
        }
    }
    at_ = i;
    lastStop_ = EOF;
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
    while ((c = next()) != EOF && c != '?') {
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
        if (c == '\\' && (c = next()) == EOF)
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
    Run run{out, limit, limit + kTemplateReserve - kOverrunRoom, 0, elem, terminator, script, false, 0};
    while (!run.done) {
        if (pg.overrun) {
            run.end(EOF);
            break;
        }
        if (run.pos > limit) {
            const int n = std::snprintf(out + run.pos, size_t(kOverrunRoom), kOverrun, run.pos);
            run.pos += n < kOverrunRoom ? n : kOverrunRoom - 1;
            pg.overrun = true;
            run.end(EOF);
            break;
        }
        if (copyText(run))
            continue;
        int c = next();
        if (c == EOF || c == (terminator & 0xff) || (terminator == '|' && c == '}')) {
            run.end(c);
        } else if (c == '<' && scriptTag(run, c)) {
        } else if (run.script || (c != '\\' && c != '{')) {
            run.pos += scanML(out + run.pos, run.cap - run.pos, c);
        } else if (c == '\\') {
            c = next();
            if (c == EOF)
                run.end(EOF);
            else
                out[run.pos++] = char(c);
        } else {
            expandToken(run);
        }
    }
    lastStop_ = run.stop;
    --pg.nesting;
    return run.pos;
}

bool TemplateFile::copyText(Run& run)
{
    // Every character of the run is copied as it is; the limit is checked
    // before each, as for single characters.
    size_t room = size_t(run.limit - run.pos) + 1;
    size_t n = 0;
    if (const bool* all = runStops(run.terminator, run.script)) {
        const size_t left = at_ < size_ ? size_ - at_ : 0;
        const size_t end = room < left ? room : left;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data_ + at_);
        while (n + 4 <= end && !(all[p[n]] | all[p[n + 1]] | all[p[n + 2]] | all[p[n + 3]]))
            n += 4;
        while (n < end && !all[p[n]])
            ++n;
    } else {
        const bool* stops = run.script ? g_textStops.script : g_textStops.normal;
        const int term = run.terminator & 0xff;
        const bool braceEnds = run.terminator == '|';
        while (n < room && at_ + n < size_) {
            const unsigned char c = (unsigned char)data_[at_ + n];
            if (stops[c] || c == term || (braceEnds && c == '}'))
                break;
            ++n;
        }
    }
    if (n == 0)
        return false;
    std::memcpy(run.out + run.pos, data_ + at_, n);
    at_ += n;
    run.pos += int(n);
    return true;
}

bool TemplateFile::scriptTag(Run& run, int c)
{
    if (run.script && peek("/script")) {
        run.out[run.pos++] = char(c);
        run.script = false;
        return true;
    }
    if (!run.script && peek("script ")) {
        run.out[run.pos++] = char(c);
        run.script = true;
        return true;
    }
    return false;
}

void TemplateFile::readTokenAt(size_t brace, char* token, int size, int* stop)
{
    if (const TemplateToken* t = tpl_->tokenAt(brace)) {
        const size_t n = t->name.size() < size_t(size - 1) ? t->name.size() : size_t(size - 1);
        std::memcpy(token, t->name.data(), n);
        token[n] = 0;
        *stop = t->stop;
        at_ = t->end;
        return;
    }
    readToken(token, size, stop);  // a nested token inside
}

void TemplateFile::stopPage(const char* what)
{
    if (!page_->overrun)
        LOGF_ERROR("web", kLogConsole, "template: too many %s in one page, the rest left out", what);
    page_->overrun = true;
}

void TemplateFile::expandToken(Run& run)
{
    if (++page_->tokens > kMaxTokens) {
        stopPage("tokens");
        run.end(EOF);
        return;
    }
    const size_t brace = at_ - 1;
    const int after = next();
    if (after == EOF) {
        run.end(EOF);
        return;
    }
    if (isBlank(after)) {
        // Braces of style sheets and scripts.
        run.out[run.pos++] = '{';
        run.out[run.pos++] = char(after);
        return;
    }
    --at_;
    char token[kTokenMax + 1];
    int stop;
    readTokenAt(brace, token, sizeof token, &stop);
    if (token[0] == '.') {
        if (stop == '}')
            run.pos = include(token + 1, run.out, run.pos, run.limit);
        return;
    }
    if (token[0] == '[') {
        expandLoop(run, token);
        return;
    }
    bool found = true;
    bool escape = false;
    const int len = tokenText(token, run.elem, &found, &escape);
    if (stop == '}') {
        run.pos = putText(run.out, run.pos, run.limit, page_->value, len, escape);
        return;
    }
    if (stop == EOF) {
        run.end(EOF);
        return;
    }
    expandChoice(run, stop, token, found);
}

void TemplateFile::expandLoop(Run& run, const char* token)
{
    // A loop: "[count", "[count+start", "[count-start" or a name.
    Page& pg = *page_;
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
        return;
    }
    const size_t body = at_;
    for (int i = first; i < first + count; ++i) {
        at_ = body;
        if (++pg.iterations > kMaxIterations) {
            skip('}');  // the page's loops have done enough
            break;
        }
        run.pos += expandInto(run.out + run.pos, run.limit - run.pos, i, '}', false);
        if (pg.overrun) {
            run.end(EOF);
            return;
        }
    }
}

int TemplateFile::tokenText(const char* token, int elem, bool* found, bool* escape)
{
    char* val = page_->value;
    val[0] = 0;
    int len = 0;
    if (token[0] == '#') {
        len = std::snprintf(val, kWorkSize, "%d", token[1] ? count(token + 1) : (noElement(elem) ? 0 : elem + 1));
    } else if (token[0] == '?') {
        len = tokenValue(token + 1, elem, val, kWorkSize - 1, found, escape);
        if (!*found) {
            len = 0;
            val[0] = 0;
        }
    } else if (std::strcmp(token, "~") == 0) {
        len = std::snprintf(val, kWorkSize, "%d", noElement(elem) ? 0 : (elem & 1));
    } else {
        len = tokenValue(token, elem, val, kWorkSize - 1, found, escape);
        if (!*found) {
            len = std::snprintf(val, kWorkSize, "{%s}", token);
            *escape = true;
        }
    }
    if (len < 0)
        len = 0;
    if (len > kWorkSize - 1)
        len = kWorkSize - 1;
    val[len] = 0;
    return len;
}

void TemplateFile::expandChoice(Run& run, int stop, const char* token, bool found)
{
    // A test or comparison, then "then-text|else-text}".
    Page& pg = *page_;
    const bool truth = condition(stop, token, run.elem, found, pg.value);
    if (stop != '?' && lastStop_ == EOF) {
        run.end(EOF);  // the operand ran to the end of the template
        return;
    }
    if (truth) {
        run.pos += expandInto(run.out + run.pos, run.limit - run.pos, run.elem, '|', false);
        if (pg.overrun) {
            run.end(EOF);
            return;
        }
        if (lastStop_ == '|')
            skip('}');
    } else {
        skip('|');
        if (lastStop_ == '|')
            run.pos += expandInto(run.out + run.pos, run.limit - run.pos, run.elem, '}', false);
        if (pg.overrun)
            run.end(EOF);
    }
}
