// Which sensor file feeds which load channel, and which sensors the heat
// control watches, by model.
#pragma once
#include <cstdint>

struct ProductParams;

enum class SensorScale : uint8_t {
    TempMilli,        // thousandths of a degree, stored as degrees - 22
    TempMilliPlus32,  // thousandths of a degree, stored as degrees + 32
    TempWhole,        // whole degrees, stored as degrees - 22
    Current,          // hwmon current reading, stored as (r + 5000) / 10000
    CurrentThird,     // the same divided by 3
    Fan,              // no file: the fan mode
};

struct LoadSensor {
    uint32_t model;
    uint32_t minMajor;  // the row holds from this hardware major version on
    int channel;
    const char* path;   // appliance path, null for the fan
    SensorScale scale;
};

// The rows that hold for the product, in table order; their count.
int loadSensorsFor(const ProductParams& p, const LoadSensor** out, int max);
// True when the product samples the channel.
bool samplesChannel(const ProductParams& p, int channel);

struct HeatSlot {
    const char* path;  // null: the slot is not read
    bool wholeDegrees; // else thousandths of a degree
    int limit;         // degrees C
};
constexpr int kHeatSlots = 4;
struct HeatSet {
    HeatSlot slots[kHeatSlots];
};

// The heat-control sensors and limits of the product.
const HeatSet& heatSetFor(const ProductParams& p);

// Raw sensor value of an appliance path; false when the file is missing or
// does not hold a number.
bool readSensor(const char* path, long* value);
