// Library: version.
// Version of this program, fixed at build time from the project version.
#pragma once
#include <cstdint>

struct NqzpSystemParams {
    // Byte 3 version, byte 2 release, low 16 bits subrelease.
    static const uint32_t sys_version;
    // The version as shown on the pages and in the banner.
    static const char* const sys_version_str;
    // Firmware number of the system image.
    static const uint32_t linux_version;
    // Version number of the task and service library.
    static const uint32_t nqzthreads_version;
    // Build time, seconds since the epoch.
    static const uint32_t creation_time;

    static int version() { return (int)(sys_version >> 24); }
    static int release() { return (int)((sys_version >> 16) & 0xff); }
    static int subrelease() { return (int)(sys_version & 0xffff); }
};
