/*
 * Maps each product model to the files that feed the load channels and to the sensors and limits
 * the heat control watches, and reads such files. A row holds when the product's hw_project equals
 * the row's model and hw_major is at least the row's minimum. loadSensorsFor and samplesChannel
 * scan kLoadSensors in table order. heatSetFor takes the set of the first matching kHeatChoices
 * row and falls back to set 0. readSensor opens the path through sysPath and accepts only a
 * decimal integer, optionally followed by whitespace.
 */
#include "sensor_tables.h"
#include "load_history.h"
#include "paths.h"
#include "product.h"

#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {
constexpr const char* kThermalZone = "/sys/devices/virtual/thermal/thermal_zone0/temp";
constexpr const char* kHwmon0Temp = "/sys/class/hwmon/hwmon0/temp1_input";
constexpr const char* kHwmon1Temp = "/sys/class/hwmon/hwmon1/temp1_input";
constexpr const char* kHwmon2Temp = "/sys/class/hwmon/hwmon2/temp1_input";
constexpr const char* kHwmon3Temp = "/sys/class/hwmon/hwmon3/temp1_input";
constexpr const char* kHwmon1Current1 = "/sys/class/hwmon/hwmon1/current_c1";
constexpr const char* kHwmon1Current2 = "/sys/class/hwmon/hwmon1/current_c2";
constexpr const char* kHwmon4Current1 = "/sys/class/hwmon/hwmon4/current_c1";
constexpr const char* kHwmon4Current2 = "/sys/class/hwmon/hwmon4/current_c2";
constexpr const char* kHwmon5Current1 = "/sys/class/hwmon/hwmon5/current_c1";
constexpr const char* kHwmon5Current2 = "/sys/class/hwmon/hwmon5/current_c2";
// The PHY temperature of model 307, read in whole degrees.
constexpr const char* kPhy307 =
    "/sys/devices/platform/soc/soc:internal-regs/f1072004.mdio/mdio_bus/"
    "f1072004.mdio-mii/f1072004.mdio-mii:00/vyr_gpy211_temp";

using S = SensorScale;

// Models not listed sample only CPU, memory and USB.
const LoadSensor kLoadSensors[] = {
    {287, 0, LC_TEMP_MAIN, kThermalZone, S::TempMilli},
    {287, 0, LC_TEMP_SECOND, kHwmon0Temp, S::TempMilli},
    {287, 0, LC_CURRENT1, kHwmon4Current2, S::Current},
    {287, 0, LC_CURRENT2, kHwmon4Current1, S::Current},

    // The supply currents of this board are wired the other way round.
    {294, 0, LC_TEMP_MAIN, kHwmon3Temp, S::TempMilli},
    {294, 0, LC_TEMP_SECOND, kHwmon0Temp, S::TempMilli},
    {294, 0, LC_CURRENT2, kHwmon4Current2, S::Current},
    {294, 0, LC_CURRENT1, kHwmon4Current1, S::Current},

    {295, 0, LC_TEMP_MAIN, kHwmon3Temp, S::TempMilli},
    {295, 0, LC_TEMP_SECOND, kHwmon0Temp, S::TempMilli},
    {295, 0, LC_CURRENT1, kHwmon4Current2, S::Current},
    {295, 0, LC_CURRENT2, kHwmon4Current1, S::Current},
    {295, 0, LC_TEMP_THIRD, kHwmon1Temp, S::TempMilli},
    {295, 0, LC_TEMP_PHY, kHwmon2Temp, S::TempMilli},
    {295, 0, LC_CURRENT3, kHwmon5Current1, S::Current},
    {295, 0, LC_CURRENT4, kHwmon5Current2, S::Current},
    {295, 0, LC_FAN, nullptr, S::Fan},

    // Three ports share the second supply.
    {307, 0, LC_TEMP_MAIN, kHwmon0Temp, S::TempMilli},
    {307, 0, LC_TEMP_SECOND, kHwmon0Temp, S::TempMilli},
    {307, 0, LC_CURRENT1, kHwmon1Current1, S::Current},
    {307, 0, LC_CURRENT2, kHwmon1Current2, S::CurrentThird},
    {307, 0, LC_TEMP_PHY, kPhy307, S::TempWhole},

    {315, 0, LC_TEMP_MAIN, kThermalZone, S::TempMilli},
    {305, 3, LC_TEMP_MAIN, kThermalZone, S::TempMilli},

    // Sensors that read below freezing: the offset keeps them in range.
    {317, 0, LC_TEMP_SECOND, kHwmon0Temp, S::TempMilliPlus32},
    {317, 0, LC_TEMP_THIRD, kHwmon1Temp, S::TempMilliPlus32},
};

// Four slots each, in the order heatControl reads them; a slot with a null path is skipped, so set
// 1 watches two sensors and set 3 two.
const HeatSet kHeatSets[] = {
    // 0: every model not named below
    {{{kHwmon3Temp, false, 115}, {kHwmon0Temp, false, 70}, {kHwmon1Temp, false, 70},
      {kHwmon2Temp, false, 70}}},
    // 1
    {{{kHwmon0Temp, false, 115}, {nullptr, false, 70}, {nullptr, false, 70},
      {kPhy307, true, 115}}},
    // 2
    {{{kThermalZone, false, 115}, {kHwmon0Temp, false, 70}, {kHwmon1Temp, false, 70},
      {kHwmon2Temp, false, 70}}},
    // 3
    {{{nullptr, false, 115}, {kHwmon0Temp, false, 70}, {kHwmon1Temp, false, 70},
      {nullptr, false, 70}}},
};

// The set index for one model from a minimum hardware major on; the first matching row wins.
struct HeatChoice {
    uint32_t model;
    uint32_t minMajor;
    int set;
};
// Model 305 with a hardware major below 3 matches no row and gets set 0.
const HeatChoice kHeatChoices[] = {
    {307, 0, 1},
    {315, 0, 2},
    {305, 3, 2},
    {317, 0, 3},
};

// The model must match exactly; the major is a lower bound.
bool holds(uint32_t model, uint32_t minMajor, const ProductParams& p)
{
    return model == p.hw_project && p.hw_major >= minMajor;
}
}  // namespace

// Rows past max are dropped silently, so the count never exceeds max. Table order matters:
// sampleLoad writes rows in turn, so a later row for the same channel replaces an earlier one.
int loadSensorsFor(const ProductParams& p, const LoadSensor** out, int max)
{
    int n = 0;
    for (const LoadSensor& s : kLoadSensors)
        if (holds(s.model, s.minMajor, p) && n < max)
            out[n++] = &s;
    return n;
}

// Looks at every matching row, without the limit that loadSensorsFor applies.
bool samplesChannel(const ProductParams& p, int channel)
{
    for (const LoadSensor& s : kLoadSensors)
        if (holds(s.model, s.minMajor, p) && s.channel == channel)
            return true;
    return false;
}

const HeatSet& heatSetFor(const ProductParams& p)
{
    for (const HeatChoice& c : kHeatChoices)
        if (holds(c.model, c.minMajor, p))
            return kHeatSets[c.set];
    return kHeatSets[0];
}

// Model groups come from the FullFeatured feature flag, not from this file's tables.
bool hasSensorSet(uint32_t productId)
{
    return modelHas(productId, ModelFeature::FullFeatured);
}

// Reads at most 31 bytes. strtol skips leading whitespace, and trailing whitespace such as a
// newline is accepted: "45600\n" gives 45600. "abc", "12x" and an out-of-range number give false,
// and *value is written only on success.
bool readSensor(const char* path, long* value)
{
    int fd = open(sysPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    // The descriptor is closed right after the single read, so every failure path below leaves no
    // file open.
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(buf, &end, 10);
    if (end == buf || errno != 0)
        return false;
    while (*end && std::isspace((unsigned char)*end))
        ++end;
    if (*end)
        return false;
    *value = v;
    return true;
}
