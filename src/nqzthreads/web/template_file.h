// Library: web.
//
// The reader of one page template: expands the template into a
// connection's page buffer. The file is read once into its parsed form
// (template_parse.h), kept for later requests by the template cache
// (template_cache.h) when its path is known; the expansion copies from
// memory in runs of text and re-enters a loop body in memory.
//
// Locking: a TemplateFile belongs to one connection thread and works on
// the request's own buffers; the parsed templates it reads are shared and
// read-only; the template cache has its own mutex; translations serialise
// on the catalogue mutex.
//
// Template language (tokens in braces):
//   {name}            the value of name (HttpRequest::varValue); a name
//                     not found shows as itself, braces included
//   {?name}           the value, nothing when not found
//   {name-3}          name with element index 2 (1-based in templates)
//   {$_} {$_2} {$_+1} the element index, zero-padded to 2, plus 1
//   {#} {#name}       element index + 1; the count of name
//   {-name}           a list parameter's display text
//   {_name}           name without the loop's element index
//   {YESkey} {NOkey}  "1"/"0" for a switch; {YESXkey} gives
//                     checked="checked" or nothing
//   {~?odd|even}      the parity of the element index
//   {name?then|else}  a test; {name=text?then|else} compares (= ! ignore
//                     case, < > decimal, % divisible, & no common bit);
//                     the operand may hold {nested} tokens and '#'
//   {[count+start body}  a loop: count a number or a name's count
//   {./file.inc}      an include from the template root (8 deep at most)
//   ML("text") Ml("text")  the translation, quoted / unquoted
//   \c                c copied as it is
// "<script " (with a blank) enters script mode, in which only translations
// work, up to "</script".
//
// Escaping: parameter texts (their values, names and display texts), the
// product, software and firmware identity texts, certificate texts and the
// product name of "ChoPro"/"ChopProd" are written HTML-escaped
// (htmlAttrEscape). Page variables are written as set: a handler escapes
// every outside string it puts into one. Tests and comparisons use the
// values unescaped.
//
// Limits: a token or operand that is too long is cut; a page that reaches
// the limit gets one overrun line and nothing more; no value is written
// beyond limit + kTemplateReserve. A page's loops, includes and tokens are
// counted: one that would cost more than a product page ever does ends
// where it is.
#pragma once
#include "template_parse.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

class HttpRequest;

// Bytes the caller keeps behind the limit of an expansion.
constexpr int kTemplateReserve = 1024;
// Element index "none".
constexpr int kNoElement = int(0x80000000u);
// Bit of the outermost element index that starts in script mode.
constexpr int kScriptMode = 0x40000000;
// Nested includes followed at most.
constexpr int kMaxIncludeDepth = 8;

// The page buffer for a template of templateLength bytes: the template
// plus 10 KiB per USB port on models of 7 ports or more, else plus 56 KiB.
long templatePageSize(long templateLength);

class TemplateFile {
public:
    // The reader takes the file and closes it once read; expansion starts
    // at the file's current position. path (optional): the file's path,
    // under which its parsed form is cached.
    TemplateFile(HttpRequest* request, FILE* file, const char* path = nullptr);
    // The same for the open regular file fd of stat st, without a stream.
    TemplateFile(HttpRequest* request, int fd, const struct stat& st, const char* path = nullptr);
    ~TemplateFile() { close(); }
    TemplateFile(const TemplateFile&) = delete;
    TemplateFile& operator=(const TemplateFile&) = delete;

    // Ends the reader; expand then gives 0.
    void close();
    // Expands from the current position to the end of the file or the
    // terminator character into output (null: skips, counting braces).
    // Once the output has passed limit, the overrun line is written and
    // every further output of this page stops. Bytes written.
    int expand(char* output, int limit, int elementIndex, int terminator);
    // The text of a token into buffer (terminated when it fits); its
    // length, or a negative value for a name that is not found. *escape
    // (optional): the text comes from outside and is escaped when written.
    int value(const char* name, int elementIndex, char* buffer, int size, bool* escape = nullptr);
    // varCount of name, or when there is none Custom::paramCount.
    int count(const char* name);
    // Reads a nested token up to its '}' (at most 127 characters) and
    // writes its value into buffer (room bytes at most); its length.
    int nestedValue(char* buffer, int room);
    // Reads a translatable text after "ML(" (quoted true) or "Ml(" and
    // writes its translation into buffer (room bytes at most); the length.
    int translate(char* buffer, int room, bool quoted);
    // True when the next characters of the template equal word (at most 64
    // compared); the position stays.
    bool peek(const char* word);
    // The translation filter: writes c into output, or the translation
    // when c starts "ML(" or "Ml("; the bytes written (room at most).
    int scanML(char* output, int room, int c);

private:
    struct Page;  // the state of one page's expansion, shared by includes
    struct Run;   // one expansion call: its output, limit and element
    TemplateFile(HttpRequest* request, std::shared_ptr<const ParsedTemplate> tpl, Page* page, int depth);
    int next();  // the next byte of the template, or EOF
    void useText(off_t start);  // the loaded text, from offset start on
    int expandInto(char* out, int limit, int elem, int terminator, bool script);
    bool copyText(Run& run);
    bool scriptTag(Run& run, int c);
    void expandToken(Run& run);
    void expandLoop(Run& run, const char* token);
    int tokenText(const char* token, int elem, bool* found, bool* escape);
    void expandChoice(Run& run, int stop, const char* token, bool found);
    void readTokenAt(size_t brace, char* token, int size, int* stop);
    // Passes the text up to terminator (or an unmatched '}') without
    // writing it; a skip the template remembers is not scanned again.
    int skip(int terminator);
    void scanSkip(int terminator);
    int readToken(char* token, int size, int* stop);
    int putText(char* out, int pos, int limit, const char* text, int n, bool escape);
    int include(const char* name, char* out, int pos, int limit);
    // Ends the page's expansion (as an overrun does, without its line) when
    // it has cost too much; one console line names what ran out.
    void stopPage(const char* what);
    // The template an include names: the page's own earlier answer for the
    // name, else findIncluded's (checked to lie under the template root).
    std::shared_ptr<const ParsedTemplate> includedTemplate(const char* name);
    std::shared_ptr<const ParsedTemplate> findIncluded(const char* name);
    bool condition(int stop, const char* token, int elem, bool found, const char* value);
    int tokenValue(const char* token, int elem, char* buf, int size, bool* found, bool* escape);

    HttpRequest* request_;
    std::shared_ptr<const ParsedTemplate> tpl_;
    const char* data_ = nullptr;  // tpl_'s bytes
    size_t size_ = 0;
    size_t at_ = 0;  // the read position
    Page* page_ = nullptr;
    bool ownPage_ = false;
    int depth_ = 0;
    int lastStop_ = 0;  // the character that ended the last expand
};
