// The parsed form of a template: the tokens and translations of its text,
// found once.
#include "template_parse.h"

#include <algorithm>

bool isTemplateStop(int c)
{
    switch (c) {
    case '}': case ']': case '<': case '>': case '=': case '!': case '%': case '&': case '\t': case '\n':
        return true;
    default:
        return false;
    }
}

std::string readTranslationText(const char* data, size_t size, size_t* pos)
{
    size_t p = *pos;
    auto next = [&]() { return p < size ? int((unsigned char)data[p++]) : -1; };
    std::string text;
    int depth = 0;
    int c = next();  // the opening quote
    bool closed = c == ')';
    while (!closed && (c = next()) != -1) {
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
        if (int(text.size()) < kTemplateTokenMax)
            text.push_back(char(c));
    }
    if (!closed) {
        while ((c = next()) != -1 && c != ')') {
        }
    }
    *pos = p;
    return text;
}

namespace {

// The token after the '{' at offset; false when a nested token is inside.
bool readPlainToken(const char* data, size_t size, size_t offset, TemplateToken* token)
{
    size_t p = offset + 1;
    int c = -1;
    while (p < size) {
        c = (unsigned char)data[p++];
        if (isTemplateStop(c) || (c == '?' && !token->name.empty())) {
            token->stop = c;
            token->end = p;
            return true;
        }
        if (c == '{')
            return false;
        if (int(token->name.size()) < kTemplateTokenMax)
            token->name.push_back(char(c));
    }
    token->stop = -1;
    token->end = size;
    return true;
}

}  // namespace

ParsedTemplate::ParsedTemplate(std::string text) : text_(std::move(text))
{
    const char* d = text_.data();
    const size_t n = text_.size();
    for (size_t i = 0; i < n; ++i) {
        if (d[i] == '{') {
            TemplateToken t;
            if (readPlainToken(d, n, i, &t)) {
                tokenOffsets_.push_back(uint32_t(i));
                tokens_.push_back(std::move(t));
            }
        } else if (d[i] == 'M' && i + 2 < n && (d[i + 1] == 'L' || d[i + 1] == 'l') && d[i + 2] == '(') {
            TemplateTranslation t;
            t.quoted = d[i + 1] == 'L';
            size_t p = i + 3;
            t.text = readTranslationText(d, n, &p);
            t.end = p;
            translationOffsets_.push_back(uint32_t(i));
            translations_.push_back(std::move(t));
        }
        if (d[i] == '?' || d[i] == '|')
            skipOffsets_.push_back(uint32_t(i + 1));
    }
    skipEnds_.reset(new std::atomic<uint32_t>[skipOffsets_.size() * 2]);
    for (size_t i = 0; i < skipOffsets_.size() * 2; ++i)
        skipEnds_[i].store(0, std::memory_order_relaxed);
}

std::atomic<uint32_t>* ParsedTemplate::skipSlot(size_t offset, int terminator) const
{
    if ((terminator != '|' && terminator != '}') || text_.size() >= (size_t(1) << 29))
        return nullptr;
    const auto it = std::lower_bound(skipOffsets_.begin(), skipOffsets_.end(), uint32_t(offset));
    if (it == skipOffsets_.end() || *it != offset)
        return nullptr;
    return &skipEnds_[size_t(it - skipOffsets_.begin()) * 2 + (terminator == '|' ? 0 : 1)];
}

bool ParsedTemplate::skipAt(size_t offset, int terminator, TemplateSkip* out) const
{
    const std::atomic<uint32_t>* slot = skipSlot(offset, terminator);
    const uint32_t v = slot ? slot->load(std::memory_order_relaxed) : 0;
    if (v == 0)
        return false;
    const uint32_t code = (v - 1) & 3;
    out->end = size_t((v - 1) >> 2);
    out->stop = code == 0 ? '}' : code == 1 ? '|' : -1;
    return true;
}

void ParsedTemplate::rememberSkip(size_t offset, int terminator, const TemplateSkip& skip) const
{
    std::atomic<uint32_t>* slot = skipSlot(offset, terminator);
    if (!slot || skip.end > text_.size())
        return;
    const uint32_t code = skip.stop == '}' ? 0 : skip.stop == '|' ? 1 : 2;
    slot->store((uint32_t(skip.end) << 2 | code) + 1, std::memory_order_relaxed);
}

const TemplateToken* ParsedTemplate::tokenAt(size_t offset) const
{
    const auto it = std::lower_bound(tokenOffsets_.begin(), tokenOffsets_.end(), uint32_t(offset));
    if (it == tokenOffsets_.end() || *it != offset)
        return nullptr;
    return &tokens_[size_t(it - tokenOffsets_.begin())];
}

const TemplateTranslation* ParsedTemplate::translationAt(size_t offset) const
{
    const auto it = std::lower_bound(translationOffsets_.begin(), translationOffsets_.end(), uint32_t(offset));
    if (it == translationOffsets_.end() || *it != offset)
        return nullptr;
    return &translations_[size_t(it - translationOffsets_.begin())];
}
