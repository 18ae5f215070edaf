// An appliance root with one model's identity and fake sensor tree, proc
// files of our own, an injected tick clock and the monitoring log.
#pragma once
#include "load_history.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>

class LoadFixture : public ::testing::Test {
public:
    // The injected tick clock.
    static int64_t ticks;

protected:
    // product: a file of tests/fixtures/product; tree: a folder of
    // tests/fixtures/sensors ("" for none).
    void start(const std::string& product, const std::string& tree,
               const std::vector<std::string>& params = {});
    void TearDown() override;

    // Sensor files by appliance path.
    void setSensor(const std::string& path, const std::string& text);
    void removeSensor(const std::string& path);
    // "/proc/stat" with busy and idle jiffies per CPU; idle1 < 0: one CPU.
    void writeStat(long long busy0, long long idle0, long long busy1, long long idle1);
    void writeMeminfo(unsigned long total, unsigned long free, unsigned long cached);
    void removeProcFile(const std::string& path);
    // Every line the monitoring log holds.
    std::vector<std::string> logLines();
    // Slot of the newest sample.
    static uint8_t newest(int channel);
    // Takes the first (reference) sample at tick 0.
    void referenceSample();

    std::string root;
    std::string statPath;
    std::string meminfoPath;
};

std::string fixturePath(const std::string& rel);
