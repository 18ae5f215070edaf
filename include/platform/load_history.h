// Library: platform.
// The appliance's own load history: CPU, memory, temperatures, supply
// currents, USB throughput and fan, one byte per channel and sample, for
// the workload page and its picture.
//
// The main thread samples; web tasks read. Every read copies under the
// ring's lock, so a reader never sees a sample half written.
#pragma once
#include <atomic>
#include <cstdint>

struct ProductParams;

// Channels of a sample.
enum LoadChannel : int {
    LC_CPU0 = 0,
    LC_CPU1 = 1,
    LC_MEM = 2,        // memory in use
    LC_MEMNOCACHE = 3, // memory in use without cache
    LC_TEMP_MAIN = 4,
    LC_TEMP_SECOND = 5,
    LC_CURRENT1 = 6,
    LC_CURRENT2 = 7,
    LC_TEMP_THIRD = 8,
    LC_TEMP_PHY = 9,
    LC_CURRENT3 = 10,
    LC_CURRENT4 = 11,
    LC_USB_IN = 12,
    LC_USB_OUT = 13,
    LC_FAN = 14,
};
constexpr int kLoadChannels = 15;
constexpr int kLoadSlots = 768;

// One copy of the ring and its next write index.
struct LoadRing {
    uint8_t data[kLoadChannels * kLoadSlots];  // channel c, slot s at c * 768 + s
    int index;

    uint8_t at(int channel, int slot) const { return data[channel * kLoadSlots + slot]; }
};

// KiB received from and sent to devices since the last sample; added to by
// the USB client tasks, taken by sampleLoad.
extern std::atomic<int> usbDtaIN;
extern std::atomic<int> usbDtaOUT;
// Highest receive and send rates seen, MiB/s.
extern std::atomic<int> usbDtaINMax;
extern std::atomic<int> usbDtaOUTMax;

// Clears the ring and its index, takes now as the rate reference and zeroes
// the four USB counters.
void resetLoadHistory();
// Takes one sample into the next slot. The first call only resets the
// history and keeps the CPU counters as the reference.
void sampleLoad();

// The newest sample as the workload page shows it.
struct LoadValues {
    int idle0;      // CPU 0 idle percent
    int idle1;      // CPU 1 idle percent, -1 without a second CPU
    int memFree;    // memory free percent
    int memAvail;   // memory free with cache percent
    int tempMain;   // degrees C
    int tempSecond;
    int tempThird;
    int tempPhy;
    int current1;   // supply currents, mA
    int current2;
    int current3;
    int current4;
};
void latestSample(LoadValues* out);
// A consistent copy of the ring.
void copyLoadRing(LoadRing* out);

// True for the models with the extended sensor set.
bool hasSensorSet(uint32_t productId);

// The current row of `deltaload`: its key ("1h") and its value (the
// supervision periods left out between samples). False without a row.
bool deltaLoadRow(char* key, int keySize, int* value);

// Takes the two USB counters, leaving them at 0.
void takeUsbCounters(int* inKiB, int* outKiB);

// Tests only: the tick source (null = the process clock) and the files
// read instead of "/proc/stat" and "/proc/meminfo" (null = the host's).
void setLoadTickSource(int64_t (*ticks)());
void setLoadProcFiles(const char* stat, const char* meminfo);
// Tests only: forget the CPU reference and the status stamp.
void forgetLoadReference();
