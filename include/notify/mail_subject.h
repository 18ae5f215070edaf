// Library: notify.
// Subjects of the notification mails, expanded from their templates
// (`mailsub`, `monimailsub`); the notification page shows the web form as
// a preview.
#pragma once

// Expands tmpl into out (size bytes, always terminated): %% a percent
// sign, %1..%4 the symbols, %D date, %E eventText, %H host name, %I IPv4
// address, %M MAC, %N default name, %P product name, %p its short form,
// %T time with the zone's offset; "%" before anything else writes nothing.
// In mail form a template with a symbol or a byte above 0x7f becomes one
// RFC 2047 encoded word in which every character is encoded alike. The
// length written.
int expandSubject(const char* eventText, const char* tmpl, char* out, int size, bool mailForm);

// Characters before the first "-", blank or end of text.
int productPrefixLen(const char* text);
