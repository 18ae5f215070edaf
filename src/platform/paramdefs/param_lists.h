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

// The time-zone list: per UTC-offset group a heading row ("optgroup", the
// offset, "") followed by its zones. Built once, on first use.
ListRows timeZonesList();
