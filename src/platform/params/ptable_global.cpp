#include "ptable.h"

// Filled by the parameter definitions before main runs.
PTable ptable;
