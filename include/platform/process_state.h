// Library: platform.
// How the start scripts started the process: `KickOff`, declared and
// defined with the rest of the supervisor's state (supervisor.h).
#pragma once
#include "supervisor.h"
