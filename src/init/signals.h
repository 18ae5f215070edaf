// Signal handling of the process.
#pragma once
#include <signal.h>

// Fatal signals end the process (status 0, "/var/alive" stays); SIGTERM
// asks for a shutdown.
void installSignalHandlers();
// After the link wait: stop signals, and the log-only signals.
void installStopHandlers();
void fatalSignalHandler(int sig, siginfo_t* info, void* context);
void stopSignalHandler(int sig);
// Turns the time of the last SIGINT/SIGTERM into `signalTick`; the handler
// itself only records a clock stamp.
void syncSignalTick();
