// The sample ring and one sample of the appliance's load.
#include "applog.h"
#include "load_history.h"
#include "fileutil.h"
#include "gpio.h"
#include "moni.h"
#include "param.h"
#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include "sensor_tables.h"
#include "ticks.h"

#include <pthread.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps a ring of load samples and takes one sample per call of sampleLoad. The main thread calls
// sampleLoad repeatedly: the first call, or the first after forgetLoadReference, only clears the
// history and stores CPU counters as the reference. Later calls turn CPU counter deltas, memory
// figures, the model's sensors and the USB kibibytes counted in usbDtaIN/usbDtaOUT into bytes of
// at most 128. Each is written into the slot at ring.index, and then the index advances. Other
// threads read the ring only through copyLoadRing and latestSample, under ringMutex. latestSample
// converts the newest slot back into percentages, degrees and currents.
std::atomic<int> usbDtaIN{0};
std::atomic<int> usbDtaOUT{0};
std::atomic<int> usbDtaINMax{0};
std::atomic<int> usbDtaOUTMax{0};

namespace {
// Log positions that log readers and syslog filters key on.
constexpr const char* kLogFile = "utils.cpp";
constexpr int kCpuLine = 1572;
constexpr int kMemoryLine = 1574;

// With getTicks' hundredths of a second this is 60 seconds between status lines.
constexpr int64_t kStatusTicks = 6000;
constexpr int kMaxSensors = 16;

// Only the main thread writes; readers copy under the lock.
LoadRing ring;
pthread_mutex_t ringMutex = PTHREAD_MUTEX_INITIALIZER;
// Set on each CPU read, to whether the stat read gave a second CPU; latestSample reports -1 for it
// otherwise.
std::atomic<bool> secondCpu{false};

// Sampler state, main thread only.
long long lastBusy0 = 0, lastTotal0 = 0, lastBusy1 = 0, lastTotal1 = 0;
int64_t rateReference = 0;
int64_t lastStatusLine = 0;

// Null means getTicks; setLoadTickSource replaces it.
int64_t (*tickSource)() = nullptr;
const char* statFile = nullptr;
const char* meminfoFile = nullptr;

int64_t nowTicks() { return tickSource ? tickSource() : getTicks(); }

// Clamps to 0..hi; for example, -5 gives 0 and 300 with hi 127 gives 127.
uint8_t clampByte(long long v, long long hi)
{
    return uint8_t(std::min(std::max(v, 0LL), hi));
}

// Examples: TempMilli 45000 gives 23; TempMilliPlus32 -10000 gives 22; Current 123456 gives 12;
// CurrentThird of the same gives 4; Fan gives 0 or 1.
uint8_t scaled(SensorScale scale, long raw)
{
    switch (scale) {
    case SensorScale::TempMilli:
        return clampByte(raw / 1000 - 22, 127);
    case SensorScale::TempMilliPlus32:
        return clampByte(raw / 1000 + 32, 127);
    case SensorScale::TempWhole:
        return clampByte((long long)raw - 22, 127);
    case SensorScale::Current:
        return clampByte(((long long)raw + 5000) / 10000, 127);
    case SensorScale::CurrentThird:
        return clampByte(((long long)raw + 5000) / 10000 / 3, 127);
    case SensorScale::Fan:
        return fanMode.load() != 0;
    }
    return 0;
}

// Busy share of the ticks since the last sample, 0..128; 255 when no
// ticks passed.
uint8_t busyShare(long long busy, long long total)
{
    // Example: busy 50 of 200 ticks gives 50 * 128 / 200 = 32.
    if (total <= 0)
        return 255;
    return clampByte(busy * 128 / total, 128);
}

// Percent for the status line, -1 when no ticks passed.
int busyPercent(long long busy, long long total)
{
    // busy is clamped to 0..total first, so the result stays within 0..100.
    return total > 0 ? int(std::min(std::max(busy, 0LL), total) * 100 / total) : -1;
}

// With ticks in hundredths of a second the rate is in MiB/s: 2048 KiB over 100 ticks gives 2,
// stored as 2 * 128 / 200 = 1. 200 MiB/s would map to 128, which is clamped to 127. An elapsed
// time of 0 gives rate 0. The maximum keeps the highest unscaled rate.
int usbScaled(int kib, int64_t elapsed, std::atomic<int>& maximum)
{
    long long rate = elapsed > 0 ? (long long)kib * 100 / (elapsed * 1024) : 0;
    if (rate > maximum.load(std::memory_order_relaxed))
        maximum.store(int(std::min(rate, (long long)INT32_MAX)), std::memory_order_relaxed);
    return clampByte(rate * 128 / 200, 127);
}

bool statusLinesDue(int64_t now)
{
    // lastStatusLine moves on even when MONI_STA is off, so the monitor check runs at most once
    // per kStatusTicks.
    if (now - lastStatusLine <= kStatusTicks)
        return false;
    lastStatusLine = now;
    return moniEnabled(MONI_STA);
}
}  // namespace

// Clears all channels and the USB maxima, and restarts the USB rate interval at the current tick.
void resetLoadHistory()
{
    pthread_mutex_lock(&ringMutex);
    std::memset(ring.data, 0, sizeof ring.data);
    ring.index = 0;
    pthread_mutex_unlock(&ringMutex);
    rateReference = nowTicks();
    usbDtaIN.store(0, std::memory_order_relaxed);
    usbDtaOUT.store(0, std::memory_order_relaxed);
    usbDtaINMax.store(0, std::memory_order_relaxed);
    usbDtaOUTMax.store(0, std::memory_order_relaxed);
}

// exchange takes and zeroes each counter in one step, so kibibytes added meanwhile go into the
// next interval.
void takeUsbCounters(int* inKiB, int* outKiB)
{
    *inKiB = usbDtaIN.exchange(0, std::memory_order_relaxed);
    *outKiB = usbDtaOUT.exchange(0, std::memory_order_relaxed);
}

void sampleLoad()
{
    // total1 starts at -1; a negative value after the read is taken as no second CPU.
    long long busy0 = 0, total0 = 0, busy1 = 0, total1 = -1;
    bool cpuRead = readCpuStat(&busy0, &total0, &busy1, &total1, statFile);
    // A zero reference means no earlier sample. The ring is cleared and, if the read worked, the
    // counters become the reference, but no slot is written. If the read fails, the next call
    // takes this path again.
    if (lastTotal0 == 0) {
        resetLoadHistory();
        if (cpuRead) {
            lastBusy0 = busy0;
            lastTotal0 = total0;
            lastBusy1 = busy1;
            lastTotal1 = total1;
        }
        return;
    }

    // The new slot's values: -1 leaves the channel as it was.
    int value[kLoadChannels];
    std::fill(value, value + kLoadChannels, -1);

    long long dBusy0 = 0, dTotal0 = 0, dBusy1 = 0, dTotal1 = 0;
    int cpu0Percent = -1, cpu1Percent = -1;
    if (cpuRead) {
        dBusy0 = busy0 - lastBusy0;
        dTotal0 = total0 - lastTotal0;
        value[LC_CPU0] = busyShare(dBusy0, dTotal0);
        cpu0Percent = busyPercent(dBusy0, dTotal0);
        if (total1 < 0) {
            value[LC_CPU1] = 255;
            cpu1Percent = 0;
        } else {
            dBusy1 = busy1 - lastBusy1;
            dTotal1 = total1 - lastTotal1;
            value[LC_CPU1] = busyShare(dBusy1, dTotal1);
            cpu1Percent = busyPercent(dBusy1, dTotal1);
        }
        secondCpu.store(total1 >= 0, std::memory_order_relaxed);
    }

    unsigned long memFree = 0, memAvail = 0, memTotal = 0;
    bool memRead = readMemInfo(&memFree, &memAvail, &memTotal, meminfoFile) && memTotal > 0;
    if (memRead) {
        // Example: 256000 kB free of 1024000 gives 128 - 32 = 96.
        value[LC_MEM] = clampByte(128 - (long long)(memFree * 128 / memTotal), 128);
        value[LC_MEMNOCACHE] = clampByte(128 - (long long)(memAvail * 128 / memTotal), 128);
    }

    const LoadSensor* sensors[kMaxSensors];
    int count = loadSensorsFor(product_params, sensors, kMaxSensors);
    long mainRaw = 0;
    for (int i = 0; i < count; ++i) {
        long raw = 0;
        // A row with no path, the fan, is not read and goes to scaled with raw 0. A failed read
        // leaves the channel unset for this slot.
        if (sensors[i]->path && !readSensor(sensors[i]->path, &raw))
            continue;
        value[sensors[i]->channel] = scaled(sensors[i]->scale, raw);
        // Kept raw in thousandths for the status line: 45600 prints as 45.6.
        if (sensors[i]->channel == LC_TEMP_MAIN)
            mainRaw = raw;
    }

    int64_t now = nowTicks();
    int64_t elapsed = now - rateReference;
    int inKiB = 0, outKiB = 0;
    takeUsbCounters(&inKiB, &outKiB);
    value[LC_USB_IN] = usbScaled(inKiB, elapsed, usbDtaINMax);
    value[LC_USB_OUT] = usbScaled(outKiB, elapsed, usbDtaOUTMax);
    // The reference moves every sample, so the next rate covers exactly the next interval.
    rateReference = now;

    if (statusLinesDue(now)) {
        logLine(LogLevel::Info, LogSource{"loadhist", kLogFile, kCpuLine}, kLogMoni | MONI_STA,
                "System Status: CPU is %d%%,%d%% busy at %d.%d degrees C.", cpu0Percent,
                cpu1Percent, int(mainRaw / 1000), int(std::labs(mainRaw % 1000) / 100));
        if (memRead)
            logLine(LogLevel::Info, LogSource{"loadhist", kLogFile, kMemoryLine},
                    kLogMoni | MONI_STA,
                    "System Status: memory usage is %d%%. Total:%ldkB Free:%ldkB Available:%ldkB.",
                    int((memTotal - std::min(memAvail, memTotal)) * 100 / memTotal), long(memTotal),
                    long(memFree), long(memAvail));
    }

    // Only channels that got a value are written. The slot then becomes the newest, and the index
    // moves to the oldest slot, which the next sample overwrites.
    pthread_mutex_lock(&ringMutex);
    for (int c = 0; c < kLoadChannels; ++c)
        if (value[c] >= 0)
            ring.data[c * kLoadSlots + ring.index] = uint8_t(value[c]);
    ring.index = (ring.index + 1) % kLoadSlots;
    pthread_mutex_unlock(&ringMutex);

    // The reference moves only after a good read, so after a failed read the next delta spans both
    // intervals.
    if (cpuRead) {
        lastBusy0 = busy0;
        lastTotal0 = total0;
        lastBusy1 = busy1;
        lastTotal1 = total1;
    }
}

void copyLoadRing(LoadRing* out)
{
    pthread_mutex_lock(&ringMutex);
    std::memcpy(out, &ring, sizeof ring);
    pthread_mutex_unlock(&ringMutex);
}

void latestSample(LoadValues* out)
{
    uint8_t v[kLoadChannels];
    pthread_mutex_lock(&ringMutex);
    // The newest slot is the one before index: with index 0 it is kLoadSlots - 1.
    int slot = (ring.index + kLoadSlots - 1) % kLoadSlots;
    for (int c = 0; c < kLoadChannels; ++c)
        v[c] = ring.data[c * kLoadSlots + slot];
    pthread_mutex_unlock(&ringMutex);

    // Turns a 0..128 busy share into an idle percentage: 32 gives 75. The 255 used for no ticks
    // gives 100 - 199, clamped to 0.
    auto idle = [](uint8_t busy) { return std::max(0, 100 - busy * 100 / 128); };
    uint32_t model = product_params.hw_project;
    // Undoes the storing offsets: model 317's second and third sensors are stored as degrees + 32,
    // the others as degrees - 22.
    int tempOffset = model == 317 ? -32 : 22;
    out->idle0 = idle(v[LC_CPU0]);
    out->idle1 = secondCpu.load(std::memory_order_relaxed) ? idle(v[LC_CPU1]) : -1;
    out->memFree = idle(v[LC_MEM]);
    out->memAvail = idle(v[LC_MEMNOCACHE]);
    out->tempMain = v[LC_TEMP_MAIN] + 22;
    out->tempSecond = v[LC_TEMP_SECOND] + tempOffset;
    out->tempThird = v[LC_TEMP_THIRD] + tempOffset;
    out->tempPhy = v[LC_TEMP_PHY] + 22;
    out->current1 = v[LC_CURRENT1] * (model == 295 ? 20 : 10);
    // Model 307's second current is stored divided by 3 (CurrentThird), so it is multiplied back
    // by 3 × 10.
    out->current2 = v[LC_CURRENT2] * (model == 307 ? 30 : 10);
    out->current3 = v[LC_CURRENT3] * 10;
    out->current4 = v[LC_CURRENT4] * 10;
}

// False when the parameter is missing or has no current row. The key is cut to keySize - 1
// characters, and atoi gives 0 for a value that is not a number.
bool deltaLoadRow(char* key, int keySize, int* value)
{
    P3List* p = paramTable().ref(pk::deltaload);
    if (!p || p->current() == P3List::kNoRow)
        return false;
    if (key && keySize > 0)
        std::snprintf(key, size_t(keySize), "%s", p->key().c_str());
    if (value)
        *value = std::atoi(p->currentValue().c_str());
    return true;
}

void setLoadTickSource(int64_t (*ticks)()) { tickSource = ticks; }

void setLoadProcFiles(const char* stat, const char* meminfo)
{
    statFile = stat;
    meminfoFile = meminfo;
}

// The next sampleLoad acts as the first: it clears the ring and takes a new reference.
void forgetLoadReference()
{
    lastBusy0 = lastTotal0 = lastBusy1 = lastTotal1 = 0;
    lastStatusLine = 0;
    secondCpu.store(false);
}
