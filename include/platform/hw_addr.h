// Library: platform.
// Ethernet (MAC) address values.
#pragma once
#include <cstdint>
#include <cstdio>

class IpAddr;

class HwAddr {
public:
    HwAddr() = default;
    // From 6 raw bytes in transmission order.
    explicit HwAddr(const uint8_t* six);

    void copyTo(uint8_t* six) const;
    bool operator==(const HwAddr& o) const;
    bool operator!=(const HwAddr& o) const { return !(*this == o); }

    // The Ethernet group address of an IPv4 multicast group: 01:00:5e plus
    // the group's low 23 bits.
    static HwAddr fromMulticast(const IpAddr& group);
    // The interface's MAC ("eth0" when name is null); all zero on failure.
    static HwAddr ofInterface(const char* name);

    // "a-b-c-d-e-f" or "a:b:c:d:e:f" (hex); three values take the maker's
    // prefix in front. False, unchanged, for any other count; otherwise true
    // when a byte changed.
    bool parse(const char* text);
    // Upper-case text in a buffer of the calling thread, valid until that
    // thread's next call.
    const char* text() const;
    // Lower-case text (the parameter form) into 18 bytes; returns 17.
    int toText(char* buffer) const;
    void print(FILE* f) const;

    uint8_t b[6] = {};
};
