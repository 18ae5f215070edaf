// The template reader's copier.
#include "template_file.h"

#include <cstring>

TemplateFile::TemplateFile(HttpRequest* request, FILE* file) : request_(request), file_(file) {}

void TemplateFile::close()
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
}

int TemplateFile::expand(char* output, int limit, int elementIndex, int terminator)
{
    (void)request_;
    (void)elementIndex;
    if (!file_)
        return 0;
    int pos = 0;
    for (;;) {
        if (output && pos > limit) {
            pos += std::snprintf(output + pos, 64, "\n<br>ERROR BUFFER OVERRUN?! (%d) <br>\n", pos);
            return pos;
        }
        int c = std::getc(file_);
        if (c == EOF || c == (terminator & 0xff))
            return pos;
        if (output)
            output[pos++] = char(c);
    }
}
