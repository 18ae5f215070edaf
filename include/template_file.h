// Library: web.
//
// The reader of one page template: copies the file into a connection's
// page buffer. This form copies the text as it stands; the template
// language replaces the body of expand and keeps its limit, terminator and
// overrun rules.
#pragma once
#include <cstdio>

class HttpRequest;

class TemplateFile {
public:
    TemplateFile(HttpRequest* request, FILE* file) : request_(request), file_(file) {}
    ~TemplateFile() { close(); }
    TemplateFile(const TemplateFile&) = delete;
    TemplateFile& operator=(const TemplateFile&) = delete;

    void close();
    // Expands from the current file position to the end of the file or the
    // terminator character into output (null: skips). Once the output has
    // reached limit, the overrun note is written and the expansion stops;
    // the caller keeps room behind limit for it. Bytes written.
    int expand(char* output, int limit, int elementIndex, int terminator);

private:
    HttpRequest* request_;
    FILE* file_;
};
