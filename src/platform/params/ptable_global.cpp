#include "ptable.h"

// Filled from the definitions on first use (paramTable()).
PTable ptable;
