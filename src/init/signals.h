// Signal handling of the process.
#pragma once
#include <signal.h>

// Fatal signals end the process (status 0, "/var/alive" stays); SIGTERM
// asks for a shutdown.
void installSignalHandlers();
// After the link wait: stop signals, and the log-only signals.
void installStopHandlers();
void fatalSignalHandler(int sig, siginfo_t* info, void* context);
// Prints "sigXXX(N) <task> shutdowns:.. sigInts:.."; SIGINT and SIGTERM
// ask for the shutdown. SIGPIPE is counted, and printed only for the first
// of an episode (a run without a minute's pause between two).
void stopSignalHandler(int sig);
// SIGPIPEs received since the start.
long sigPipeCount();
// Turns the time of the last SIGINT/SIGTERM into `signalTick`; the handler
// itself only records a clock stamp.
void syncSignalTick();
