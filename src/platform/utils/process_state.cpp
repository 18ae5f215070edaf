#include "process_state.h"

int KickOff = -1;
