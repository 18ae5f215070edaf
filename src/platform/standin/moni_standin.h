// Controls of the stand-ins the monitoring log talks to, for tests.
#pragma once
#include "moni_forward.h"
#include <atomic>
#include <cstddef>
#include <vector>

// File indexes handed to the WebDAV upload, oldest first.
std::vector<int> webDavMoniStarts();
void clearWebDavMoniStarts();
