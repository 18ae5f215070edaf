// Controls of the stand-ins the monitoring log talks to, for tests.
#pragma once
#include "moni_forward.h"
#include <atomic>
#include <cstddef>
#include <vector>

// File indexes handed to the WebDAV upload, oldest first.
std::vector<int> webDavMoniStarts();
void clearWebDavMoniStarts();

// The syslog forwarder stand-in: a thread that drains the forward queue
// into a list while it is alive and not stalled.
void forwarderStandinStart();
void forwarderStandinStop();
void forwarderStandinStall(bool stalled);
// Lines taken so far (waits up to timeoutMs for at least count lines).
std::vector<MoniForwardLine> forwarderStandinLines(size_t count = 0, int timeoutMs = 0);
void forwarderStandinClear();
