// Library: platform.
// The message catalogue: every text a user sees passes through getmuText.
// Translations come from the gettext domain "jvd"; the language is the one
// the last web request chose (LANGUAGE of the process environment).
#pragma once
#include <pthread.h>

// Serialises every catalogue lookup and every language change.
extern pthread_mutex_t muTextMutex;

// The translation of msgid in the current language, or msgid itself (the
// same pointer) when there is none. Owned by gettext; never freed. The
// answers are kept by language and text until the catalogue is bound
// again, so a page's repeated texts cost a table look-up.
const char* getmuText(const char* msgid);

// Binds the domain "jvd" (codeset UTF-8) to dir, by default the appliance's
// "/romfs/locale". Call once at start, before any thread exists.
bool bindCatalogue(const char* dir = nullptr);

// The language of lookups in the calling thread (a web request's): while
// set, getmuText in this thread translates into it, switching the process's
// language when another thread left a different one. null forgets it; the
// thread then uses whatever language is current.
void setThreadLanguage(const char* localeName);

// Makes localeName (a value text of the language list, "" for none) the
// language of later lookups. True when the language changed.
bool setCatalogueLanguage(const char* localeName);
