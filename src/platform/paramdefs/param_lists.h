// Row tables of the list parameters.
#pragma once
#include "paramdefs.h"

// One accessor per list of paramlists.def: accessControlList(), ...
#define LIST(name) ListRows name##List();
#define ROW(key, text, value)
#define END_LIST(name)
#include "../paramlists.def"
#undef LIST
#undef ROW
#undef END_LIST

// The time-zone list: per UTC-offset group a heading row (no key, the
// offset, "": shown as the group's label, never chosen) followed by its
// zones. Every zone row has a key of its own: a name that an earlier group
// has too is keyed with its group's offset ("CST (UTC+8:00)"). Built once,
// on first use.
ListRows timeZonesList();
