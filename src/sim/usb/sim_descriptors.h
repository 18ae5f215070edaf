// Descriptor sets of simulated devices: the sysfs "descriptors" layout (the
// 18-byte device descriptor, then every configuration whole) and the parsed
// view the host controller needs to route requests and validate URBs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SimEndpoint {
    uint8_t addr = 0;
    uint8_t attr = 0;  // bmAttributes: transfer type in bits 0-1
    uint16_t maxPacket = 0;
    uint8_t interval = 0;
    int type() const { return attr & 3; }
};

struct SimAltSetting {
    uint8_t ifno = 0, alt = 0, cls = 0, sub = 0, proto = 0;
    std::vector<SimEndpoint> eps;
};

struct SimConfig {
    uint8_t value = 0;
    std::vector<uint8_t> raw;  // wTotalLength bytes as the device sends them
    std::vector<SimAltSetting> alts;
    // Interface numbers in order of first appearance.
    std::vector<uint8_t> interfaces() const;
    const SimAltSetting* find(uint8_t ifno, uint8_t alt) const;
};

struct SimDescriptors {
    std::vector<uint8_t> blob;    // sysfs layout, verbatim
    std::vector<uint8_t> device;  // up to 18 bytes
    std::vector<SimConfig> configs;

    // Tolerant of broken sets: what cannot be walked is left out of the
    // parsed view but stays in the blob.
    static SimDescriptors parse(const std::vector<uint8_t>& blob);
    unsigned word(size_t off) const;  // little-endian u16 of the device descriptor
    unsigned byte(size_t off) const;
    unsigned vid() const { return word(8); }
    unsigned pid() const { return word(10); }
    unsigned bcd() const { return word(12); }
};

// Builds a descriptor blob for the models that describe themselves.
class DescriptorBuilder {
public:
    void device(unsigned bcdUsb, uint8_t cls, uint8_t sub, uint8_t proto, uint8_t mps0,
                unsigned vid, unsigned pid, unsigned bcd, uint8_t iManu, uint8_t iProd,
                uint8_t iSerial);
    void config(uint8_t value, uint8_t attributes, uint8_t maxPower2mA);
    void interface(uint8_t ifno, uint8_t alt, uint8_t cls, uint8_t sub, uint8_t proto);
    void endpoint(uint8_t addr, uint8_t attr, uint16_t maxPacket, uint8_t interval);
    // A class-specific descriptor, verbatim, after the last one added.
    void extra(const std::vector<uint8_t>& bytes);
    // The finished blob (configuration lengths and counts filled in).
    std::vector<uint8_t> finish();

private:
    std::vector<uint8_t> dev_;
    std::vector<std::vector<uint8_t>> cfgs_;
};

// A string descriptor (UTF-16LE) of an ASCII text.
std::vector<uint8_t> stringDescriptor(const std::string& text);

// Bytes from readable hex text: pairs of hex digits, blanks and "#" comments
// ignored. False on anything else.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>* out);
