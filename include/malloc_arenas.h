// Library: platform.
// The C library's allocator keeps one arena per thread that allocates at
// the same time, up to eight per core, and memory freed into an arena stays
// reserved by it. With a thread per client that grows the resident size
// for nothing: the process uses a few arenas only.
#pragma once

constexpr int kMallocArenas = 4;

// Limits the arenas to kMallocArenas; called first thing in main, before
// any thread starts. False when the C library refused.
bool limitMallocArenas();
