// State of the process kept by the supervisor.
#pragma once

// How the start scripts started the process: "KickOff" of the environment
// (0 cold start), -1 when unset.
extern int KickOff;
