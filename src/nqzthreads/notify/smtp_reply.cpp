// The SMTP reply reader and the DATA writer.
#include "mail.h"

int SmtpReplyReader::feed(const char* data, int n)
{
    for (int i = 0; i < n; ++i) {
        const char c = data[i];
        const bool digit = c >= '0' && c <= '9';
        if (state_ == InCode && digits_ == 3) {
            if (c == '-') {
                state_ = SkipLine;
                continue;
            }
            return value_;
        }
        if (c == '\r') {
            state_ = AfterCr;
            continue;
        }
        switch (state_) {
        case AfterCr:
            state_ = c == '\n' ? LineStart : SkipLine;
            break;
        case LineStart:
            if (digit) {
                digits_ = 1;
                value_ = c - '0';
                state_ = InCode;
            } else {
                state_ = SkipLine;
            }
            break;
        case InCode:
            if (digit) {
                ++digits_;
                value_ = value_ * 10 + (c - '0');
            } else {
                state_ = SkipLine;
            }
            break;
        case SkipLine:
            break;
        }
    }
    return -1;
}

bool SmtpDataWriter::put(const char* text)
{
    int n = 0;
    while (text[n])
        ++n;
    return put(text, n);
}

bool SmtpDataWriter::put(const char* data, int n)
{
    for (int i = 0; i < n && ok_; ++i) {
        // Room for the longest expansion of one byte (".." or CR LF).
        if (used_ > int(sizeof out_) - 2)
            flush();
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            if (c == '\n' && afterCr_) {
                afterCr_ = false;
                continue;
            }
            out_[used_++] = '\r';
            out_[used_++] = '\n';
            afterCr_ = c == '\r';
            lineStart_ = true;
            continue;
        }
        afterCr_ = false;
        if (lineStart_ && c == '.')
            out_[used_++] = '.';
        out_[used_++] = c;
        lineStart_ = false;
    }
    return ok_;
}

bool SmtpDataWriter::flush()
{
    if (ok_ && used_ > 0)
        ok_ = link_.send(out_, used_);
    used_ = 0;
    return ok_;
}
