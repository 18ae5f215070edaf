// Library: web.
//
// The parsed form of one page template: its bytes held in memory with the
// token and translation at every place where one can start, read once when
// the template is loaded. The expansion (template_file.h) walks the bytes
// and takes a token's name or a translation's text from here instead of
// reading it again for every use, every loop element and every page.
//
// A token or translation is recorded at every '{' and every "ML(" / "Ml("
// of the text, whatever surrounds it: the expansion can reach any of them
// (a skipped text ends where its braces balance), and what it reads there
// depends only on the text that follows. A token that holds a nested token
// has no record: its name depends on the nested value, read per expansion.
//
// Where a skipped text (a branch not taken) ends depends only on where it
// starts and on the character it runs to. The end of a skip that starts
// right after a '?' or a '|' is remembered the first time it is found, so
// that later expansions pass the branch without a look at its text.
//
// Locking: none needed. A ParsedTemplate is never changed after its
// constructor but for the remembered skips, which are atomic and hold the
// same value whichever thread writes them; any number of threads read one
// at the same time.
#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Characters of a token name or a translatable text kept.
constexpr int kTemplateTokenMax = 254;

struct TemplateToken {
    std::string name;  // up to the character that ended it
    int stop;          // that character, or -1 at the end of the text
    size_t end;        // the offset after it
};

struct TemplateTranslation {
    std::string text;  // the message to translate
    bool quoted;       // "ML(": the translation is written in double quotes
    size_t end;        // the offset after the closing ')'
};

// The end of a skipped text: the offset after its last character and the
// character that ended it ('}', the terminator, or -1 at the end).
struct TemplateSkip {
    size_t end;
    int stop;
};

// The character ending a token: one of "}]<>=!%&", a tab or a newline.
bool isTemplateStop(int c);

// Reads the text of a translation from data[*pos] (just after "ML(" or
// "Ml("): the opening quote is dropped, the text runs to the next double
// quote or the matching ')', the rest up to the ')' is passed over.
// *pos ends after the ')' (or at size).
std::string readTranslationText(const char* data, size_t size, size_t* pos);

class ParsedTemplate {
public:
    explicit ParsedTemplate(std::string text);

    const char* data() const { return text_.data(); }
    size_t size() const { return text_.size(); }
    // The token whose '{' is at offset, or null (no '{' there, or a
    // nested token inside).
    const TemplateToken* tokenAt(size_t offset) const;
    // The translation whose 'M' is at offset, or null.
    const TemplateTranslation* translationAt(size_t offset) const;
    // The remembered end of the skip from offset to terminator ('|' or
    // '}'); false when none is known.
    bool skipAt(size_t offset, int terminator, TemplateSkip* out) const;
    // Remembers the end of a skip from offset (after a '?' or '|') to
    // terminator ('|' or '}'); other skips are not kept.
    void rememberSkip(size_t offset, int terminator, const TemplateSkip& skip) const;

private:
    std::string text_;
    std::vector<uint32_t> tokenOffsets_;  // ascending, parallel to tokens_
    std::vector<TemplateToken> tokens_;
    std::vector<uint32_t> translationOffsets_;
    std::vector<TemplateTranslation> translations_;
    std::vector<uint32_t> skipOffsets_;  // ascending: every offset after a '?' or '|'
    // Two per skip offset (to '|', to '}'): 0 unknown, else
    // ((end << 2) | stop code) + 1.
    std::unique_ptr<std::atomic<uint32_t>[]> skipEnds_;
    // The slot of a skip from offset to terminator, or null.
    std::atomic<uint32_t>* skipSlot(size_t offset, int terminator) const;
};
