// Library: platform.
// Why a parameter refuses a text: the kind of fault and, for numbers and
// lengths, the range it wants, so that a form can tell the user what to
// type instead of dropping the value without a word.
//
// Stateless; callable from any thread (it reads the parameter's constant
// definition and calls its check, which takes the parameter's own lock).
#pragma once
#include <cstddef>

class Param;

enum class Refusal {
    None,        // the parameter takes the text
    Number,      // not a whole number, or outside min..max
    Length,      // a text shorter than min or longer than max bytes
    Characters,  // a control character, or bytes that are not UTF-8
    Address,     // not an address of the parameter's kind
    Value,       // any other text it does not take (a list key, on/off...)
};

struct ParamRefusal {
    Refusal why = Refusal::None;
    int min = 0;
    int max = 0;
};

// Refusal::None when p->check(text) takes the text.
ParamRefusal paramRefusal(Param* p, const char* text);

// A text a text parameter may hold: no C0 control character, no DEL, and
// well-formed UTF-8 (no stray or missing continuation byte, no overlong
// form, no surrogate, nothing above U+10FFFF).
bool textCharsOk(const char* s, size_t n);
