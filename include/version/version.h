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
    // The firmware number as text.
    static const char* const linux_version_str;
    // Version number of the task and service library, and its build text.
    static const uint32_t nqzthreads_version;
    static const char* const nqzthreads_version_str;
    // The start-up program and the core library, in the layout of
    // sys_version, with their texts.
    static const uint32_t nqzinit_version;
    static const char* const nqzinit_version_str;
    static const uint32_t libnqz_version;
    static const char* const libnqz_version_str;
    // The libraries and programs the build is made for: OpenSSL (its own
    // version number), net-snmp and wpa_supplicant (major << 24, minor << 16,
    // patch), each with its version text.
    static const uint32_t openssl_version;
    static const char* const openssl_version_str;
    static const uint32_t snmp_version;
    static const char* const snmp_version_str;
    static const uint32_t wpa_version;
    static const char* const wpa_version_str;
    // Build time, seconds since the epoch.
    static const uint32_t creation_time;

    static int version() { return (int)(sys_version >> 24); }
    static int release() { return (int)((sys_version >> 16) & 0xff); }
    static int subrelease() { return (int)(sys_version & 0xffff); }
};
