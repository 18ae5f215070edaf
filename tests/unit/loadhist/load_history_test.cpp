/*
 * Exercises the load sampler through LoadFixture. Each test builds a root for one product and
 * takes a reference sample. It then changes sensor files, proc files, the tick clock or the USB
 * counters and calls sampleLoad. Checks read the scaled byte in the newest ring slot, the
 * LoadValues from latestSample, the USB counters and maxima, or the System Status lines in the
 * monitoring log. Parameterised suites cover per-model channel mapping, reading scaling and
 * unreadable input. Threaded tests check that counters and ring copies stay whole while the main
 * thread samples.
 */
#include "load_fixture.h"
#include "gpio.h"
#include "moni.h"
#include "param_access.h"

#include <gtest/gtest.h>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

namespace {
constexpr const char* kThermal = "/sys/devices/virtual/thermal/thermal_zone0/temp";
constexpr const char* kHwmon0 = "/sys/class/hwmon/hwmon0/temp1_input";
constexpr const char* kHwmon3 = "/sys/class/hwmon/hwmon3/temp1_input";
constexpr const char* kCurrentC2 = "/sys/class/hwmon/hwmon4/current_c2";
constexpr const char* kPhy307 =
    "/sys/devices/platform/soc/soc:internal-regs/f1072004.mdio/mdio_bus/"
    "f1072004.mdio-mii/f1072004.mdio-mii:00/vyr_gpy211_temp";

// Every sensor channel the model test walks, so a value on the wrong channel fails both where it
// lands and where it is missing.
const int kSensorChannels[] = {LC_TEMP_MAIN, LC_TEMP_SECOND, LC_CURRENT1, LC_CURRENT2,
                               LC_TEMP_THIRD, LC_TEMP_PHY, LC_CURRENT3, LC_CURRENT4};

// ---- Channel scaling: each model's sensor tree into its channels ----

struct ModelCase {
    const char* product;
    const char* tree;
    std::map<int, int> expected;  // sensor channels not named stay 0
};

// Lets gtest print a case by its product instead of dumping the struct.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.product; }

class LoadHistoryModels : public LoadFixture, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(LoadHistoryModels, SensorFilesGoToTheirChannels)
{
    const ModelCase& c = GetParam();
    start(c.product, c.tree);
    // The reference call only resets, so the second call is the one that fills a slot with the
    // tree's readings.
    referenceSample();
    sampleLoad();
    for (int ch : kSensorChannels) {
        auto it = c.expected.find(ch);
        EXPECT_EQ(newest(ch), it == c.expected.end() ? 0 : it->second) << "channel " << ch;
    }
}

// Tree values: thermal zone 44 °C, hwmon0 41, hwmon1 47, hwmon2 53, hwmon3
// 36; hwmon4 currents c1 300000 and c2 200000, hwmon5 400000 and 500000;
// model 307: hwmon1 currents 600000 and 1200000, PHY 57 whole degrees;
// model 317: hwmon0 5 °C, hwmon1 -10 °C.
INSTANTIATE_TEST_SUITE_P(
    Trees, LoadHistoryModels,
    ::testing::Values(
        ModelCase{"287", "287", {{4, 22}, {5, 19}, {6, 20}, {7, 30}}},
        ModelCase{"294", "294", {{4, 14}, {5, 19}, {6, 30}, {7, 20}}},
        ModelCase{"295", "295", {{4, 14}, {5, 19}, {6, 20}, {7, 30}, {8, 25}, {9, 31}, {10, 40}, {11, 50}}},
        ModelCase{"307", "307", {{4, 19}, {5, 19}, {6, 60}, {7, 40}, {9, 35}}},
        ModelCase{"315", "315", {{4, 22}}},
        ModelCase{"305-hw3", "315", {{4, 22}}},
        ModelCase{"305", "315", {}},
        ModelCase{"317", "317", {{5, 37}, {8, 22}}},
        ModelCase{"296", "296", {}}),
    [](const ::testing::TestParamInfo<ModelCase>& i) {
        // gtest test names must be identifiers, so the dash in "305-hw3" becomes an underscore,
        // giving Model305_hw3.
        std::string n = i.param.product;
        for (char& ch : n)
            if (ch == '-')
                ch = '_';
        return "Model" + n;
    });

struct ReadingCase {
    const char* name;
    const char* product;
    const char* path;
    const char* earlier;  // stored as 99
    const char* text;     // null: the file is missing
    int channel;
    int expected;
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class LoadHistoryReadings : public LoadFixture, public ::testing::WithParamInterface<ReadingCase> {};

// The channel holds 99 from an earlier sample; the new reading replaces it
// or, when it cannot be read, leaves it.
TEST_P(LoadHistoryReadings, ScaledOrLeftAsItWas)
{
    const ReadingCase& c = GetParam();
    // The product name doubles as the sensor tree folder, so each case's product needs a tree of
    // that name.
    start(c.product, c.product);
    referenceSample();
    // Every slot of the ring holds the earlier value.
    setSensor(c.path, c.earlier);
    // After kLoadSlots samples every slot holds 99, so an unreadable case expects 99 whichever
    // slot the next sample writes.
    for (int i = 0; i < kLoadSlots; ++i)
        sampleLoad();
    ASSERT_EQ(newest(c.channel), 99);
    if (c.text)
        setSensor(c.path, c.text);
    else
        removeSensor(c.path);
    sampleLoad();
    // Boundaries in the cases: on model 295, 22999 still gives 0 and 23000 gives 1, while 150000
    // caps at 127. Empty, non-numeric or trailing-garbage text counts as unreadable and keeps 99.
    EXPECT_EQ(newest(c.channel), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LoadHistoryReadings,
    ::testing::Values(
        ReadingCase{"Temp21IsZero", "295", kHwmon3, "121000", "21000\n", LC_TEMP_MAIN, 0},
        ReadingCase{"Temp22IsZero", "295", kHwmon3, "121000", "22999", LC_TEMP_MAIN, 0},
        ReadingCase{"Temp23IsOne", "295", kHwmon3, "121000", "23000", LC_TEMP_MAIN, 1},
        ReadingCase{"Temp150IsCapped", "295", kHwmon3, "121000", "150000", LC_TEMP_MAIN, 127},
        ReadingCase{"FreezingIsZero", "295", kHwmon3, "121000", "-5000", LC_TEMP_MAIN, 0},
        ReadingCase{"Model317Plus32", "317", kHwmon0, "67000", "0", LC_TEMP_SECOND, 32},
        ReadingCase{"Model317Cold", "317", kHwmon0, "67000", "-40000", LC_TEMP_SECOND, 0},
        ReadingCase{"Model317Capped", "317", kHwmon0, "67000", "96000", LC_TEMP_SECOND, 127},
        ReadingCase{"CurrentRoundsDown", "295", kCurrentC2, "990000", "4999", LC_CURRENT1, 0},
        ReadingCase{"CurrentRoundsUp", "295", kCurrentC2, "990000", "15000", LC_CURRENT1, 2},
        ReadingCase{"CurrentCapped", "295", kCurrentC2, "990000", "5000000", LC_CURRENT1, 127},
        ReadingCase{"Model307SecondThird", "307", "/sys/class/hwmon/hwmon1/current_c2", "2970000", "905000",
                    LC_CURRENT2, 30},
        ReadingCase{"Model307PhyWholeDegrees", "307", kPhy307, "121", "60", LC_TEMP_PHY, 38},
        ReadingCase{"Model287Thermal", "287", kThermal, "121000", "30000", LC_TEMP_MAIN, 8},
        ReadingCase{"Missing", "295", kHwmon3, "121000", nullptr, LC_TEMP_MAIN, 99},
        ReadingCase{"Empty", "295", kHwmon3, "121000", "", LC_TEMP_MAIN, 99},
        ReadingCase{"Garbage", "295", kHwmon3, "121000", "hot\n", LC_TEMP_MAIN, 99},
        ReadingCase{"TrailingGarbage", "295", kHwmon3, "121000", "40000x", LC_TEMP_MAIN, 99},
        ReadingCase{"CurrentGarbage", "295", kCurrentC2, "990000", "n/a", LC_CURRENT1, 99}),
    [](const ::testing::TestParamInfo<ReadingCase>& i) { return std::string(i.param.name); });

class LoadHistoryProc : public LoadFixture {};

TEST_F(LoadHistoryProc, CpuShareOfTheTicksSinceTheLastSample)
{
    // Product 296 with no sensor tree isolates the proc channels.
    start("296", "");
    writeStat(1000, 1000, 1000, 1000);
    sampleLoad();
    // CPU0 moves 50 busy and 50 idle ticks, half of 128 giving 64; CPU1 moves 100 busy and none
    // idle, the full 128.
    writeStat(1050, 1050, 1100, 1000);  // half busy, all busy
    sampleLoad();
    EXPECT_EQ(newest(LC_CPU0), 64);
    EXPECT_EQ(newest(LC_CPU1), 128);
    // Nothing moved: no ticks passed.
    sampleLoad();
    // With zero ticks on a CPU since the last sample, its channel gets 255 rather than a share.
    EXPECT_EQ(newest(LC_CPU0), 255);
    EXPECT_EQ(newest(LC_CPU1), 255);
}

TEST_F(LoadHistoryProc, OneCpuLeavesTheSecondAt255)
{
    start("296", "");
    writeStat(1000, 1000, 0, -1);
    sampleLoad();
    // 25 busy and 75 idle ticks: 25 / 100 of 128 is 32, and the idle percentage shown is 75.
    writeStat(1025, 1075, 0, -1);
    sampleLoad();
    EXPECT_EQ(newest(LC_CPU0), 32);
    EXPECT_EQ(newest(LC_CPU1), 255);
    LoadValues v;
    latestSample(&v);
    EXPECT_EQ(v.idle0, 75);
    // The missing second CPU shows as idle1 -1 in LoadValues while its ring byte is 255.
    EXPECT_EQ(v.idle1, -1);
}

TEST_F(LoadHistoryProc, MemoryInUseWithAndWithoutCache)
{
    start("296", "");
    referenceSample();
    // Total 1000, free 250, cached 250: 750 in use is 96 of 128 and 500 in use without cache is
    // 64. memFree is 25 % free and memAvail 50 % free plus cached.
    writeMeminfo(1000, 250, 250);
    sampleLoad();
    EXPECT_EQ(newest(LC_MEM), 96);
    EXPECT_EQ(newest(LC_MEMNOCACHE), 64);
    LoadValues v;
    latestSample(&v);
    EXPECT_EQ(v.memFree, 25);
    EXPECT_EQ(v.memAvail, 50);
}

struct UnreadableCase {
    const char* name;
    bool stat;          // else meminfo
    const char* text;   // null: removed
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class LoadHistoryUnreadable : public LoadFixture, public ::testing::WithParamInterface<UnreadableCase> {};

// An unreadable file leaves its channels as they were; the other channels
// and the index go on.
TEST_P(LoadHistoryUnreadable, LeavesItsChannels)
{
    const UnreadableCase& c = GetParam();
    start("296", "");
    referenceSample();
    writeMeminfo(1000, 250, 250);
    writeStat(1000, 1000, 1000, 1000);
    // Each step moves CPU0 by 10 busy and 30 idle (25 %, byte 32) and CPU1 by 20 and 20 (50 %,
    // byte 64), so the channels hold known values before the bad file.
    for (int i = 0; i < kLoadSlots; ++i) {
        writeStat(1000 + 10 * (i + 1), 1000 + 30 * (i + 1), 1000 + 20 * (i + 1), 1000 + 20 * (i + 1));
        sampleLoad();
    }
    ASSERT_EQ(newest(LC_CPU0), 32);
    ASSERT_EQ(newest(LC_CPU1), 64);
    ASSERT_EQ(newest(LC_MEM), 96);
    // One second after the reference tick, 20 MiB gives 12, showing that the other channels are
    // still sampled.
    usbDtaIN = 1024 * 20;
    ticks = 100;
    if (c.text)
        std::ofstream(c.stat ? statPath : meminfoPath) << c.text;
    else
        removeProcFile(c.stat ? statPath : meminfoPath);
    // A stat with only the aggregate cpu line and a meminfo with MemTotal 0 count as unreadable,
    // as do a missing or empty file.
    sampleLoad();
    // When meminfo is the bad file, stat is unchanged since the loop, so no ticks passed and the
    // CPU channels read 255. When stat is bad they keep 32 and 64.
    EXPECT_EQ(newest(LC_CPU0), c.stat ? 32 : 255);
    EXPECT_EQ(newest(LC_CPU1), c.stat ? 64 : 255);
    // Memory stays 96 and 64 either way: kept when meminfo is bad, reread from the unchanged file
    // when stat is bad.
    EXPECT_EQ(newest(LC_MEM), 96);
    EXPECT_EQ(newest(LC_MEMNOCACHE), 64);
    EXPECT_EQ(newest(LC_USB_IN), 12) << "the other channels are sampled";
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadHistoryUnreadable,
    ::testing::Values(UnreadableCase{"StatMissing", true, nullptr},
                      UnreadableCase{"StatWithoutCpuLines", true, "cpu  1 2 3 4 5 6 7\nintr 1\n"},
                      UnreadableCase{"MeminfoMissing", false, nullptr},
                      UnreadableCase{"MeminfoEmpty", false, ""},
                      UnreadableCase{"MeminfoTotalZero", false,
                                     "MemTotal: 0 kB\nMemFree: 0 kB\nMemAvailable: 0 kB\n"
                                     "Buffers: 0 kB\nCached: 0 kB\n"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& i) { return std::string(i.param.name); });

// ---- USB rates ----

class LoadHistoryUsb : public LoadFixture {};

TEST_F(LoadHistoryUsb, RateScaledMaximumKeptCountersZeroed)
{
    start("296", "");
    referenceSample();
    // 20 MiB in one second: 20 * 128 / 200 = 12.
    ticks = 100;
    usbDtaIN = 20 * 1024;
    usbDtaOUT = 5 * 1024;
    sampleLoad();
    EXPECT_EQ(newest(LC_USB_IN), 12);
    // 5 MiB in one second: 5 * 128 / 200 is 3.2, truncated to 3.
    EXPECT_EQ(newest(LC_USB_OUT), 3);
    EXPECT_EQ(usbDtaIN.load(), 0);
    EXPECT_EQ(usbDtaOUT.load(), 0);
    EXPECT_EQ(usbDtaINMax.load(), 20);
    EXPECT_EQ(usbDtaOUTMax.load(), 5);

    // 40 MiB over two seconds is the same rate; 10 MiB over one less.
    ticks = 300;
    usbDtaIN = 40 * 1024;
    usbDtaOUT = 1024;
    sampleLoad();
    EXPECT_EQ(newest(LC_USB_IN), 12);
    // 1 MiB over two seconds is 0.5 MiB/s, which scales below 1 and reads 0.
    EXPECT_EQ(newest(LC_USB_OUT), 0);
    // The maxima hold peak MiB per second, 20 and 5 from the first second, not the 40 MiB total.
    EXPECT_EQ(usbDtaINMax.load(), 20);
    EXPECT_EQ(usbDtaOUTMax.load(), 5);

    // 400 MiB/s is beyond the scale.
    ticks = 400;
    usbDtaIN = 400 * 1024;
    sampleLoad();
    // 400 * 128 / 200 is 256, past the cap of 127; the maximum records 400.
    EXPECT_EQ(newest(LC_USB_IN), 127);
    EXPECT_EQ(usbDtaINMax.load(), 400);

    // No time passed: rate 0, the counter still taken.
    usbDtaIN = 4096;
    sampleLoad();
    // ticks is still 400, so no time passed; the rate is 0 yet the 4096 added is consumed.
    EXPECT_EQ(newest(LC_USB_IN), 0);
    EXPECT_EQ(usbDtaIN.load(), 0);

    // resetLoadHistory also clears the USB maxima.
    resetLoadHistory();
    EXPECT_EQ(usbDtaINMax.load(), 0);
    EXPECT_EQ(usbDtaOUTMax.load(), 0);
}

class LoadHistoryConcurrency : public LoadFixture {};

// The USB client tasks add without a lock while the main thread takes the
// counters for a sample: nothing added may get lost.
TEST_F(LoadHistoryConcurrency, CountersLoseNothingUnderConcurrentAdds)
{
    start("296", "");
    referenceSample();
    constexpr int kThreads = 8;
    constexpr int kAdds = 20000;
    // Counts adders still running; the main loop keeps taking counters until it reaches 0.
    std::atomic<int> running{kThreads};
    std::atomic<int> samples{0};
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([&, t] {
            for (int i = 0; i < kAdds; ++i) {
                usbDtaIN.fetch_add(1, std::memory_order_relaxed);
                usbDtaOUT.fetch_add(t + 1, std::memory_order_relaxed);
                // Halfway, each adder waits for a sample, so that at least
                // one is taken while the adds go on.
                if (i == kAdds / 2)
                    while (samples.load() == 0)
                        std::this_thread::yield();
            }
            --running;
        });
    long long in = 0, out = 0;
    // Each take returns what was added since the previous one and zeroes the counters, so the sum
    // of all takes must equal all adds.
    while (running.load() > 0) {
        int i = 0, o = 0;
        takeUsbCounters(&i, &o);
        in += i;
        out += o;
        ++samples;
    }
    for (std::thread& t : adders)
        t.join();
    // A last take after the joins collects adds made after the loop's final take.
    int i = 0, o = 0;
    takeUsbCounters(&i, &o);
    in += i;
    out += o;
    EXPECT_GT(samples.load(), 0);
    EXPECT_EQ(in, (long long)kThreads * kAdds);
    EXPECT_EQ(out, (long long)kAdds * (kThreads * (kThreads + 1) / 2));
}

// Pages read the ring while the main thread samples: every copy is a
// whole sample (TSan checks the access itself).
TEST_F(LoadHistoryConcurrency, ReadersSeeWholeSamples)
{
    start("296", "");
    referenceSample();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // With cached 0, both memory channels match, as do memFree and memAvail, for every meminfo
    // written, so any mismatch means a copy mixed two samples.
    std::thread reader([&] {
        LoadRing r;
        while (!stop.load()) {
            copyLoadRing(&r);
            int s = (r.index + kLoadSlots - 1) % kLoadSlots;
            // Both memory channels of one sample come from the same file.
            if (r.at(LC_MEM, s) != r.at(LC_MEMNOCACHE, s))
                ++torn;
            LoadValues v;
            latestSample(&v);
            if (v.memFree != v.memAvail)
                ++torn;
        }
    });
    for (int i = 0; i < 400; ++i) {
        // Free steps down from 128 to 29 and repeats, so successive samples differ.
        writeMeminfo(128, 128 - (i % 100), 0);
        sampleLoad();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// ---- Ring and cadence ----

class LoadHistoryRing : public LoadFixture {};

TEST_F(LoadHistoryRing, FirstCallOnlyResets)
{
    start("295", "295");
    // A count set before the reference call must be zeroed by it.
    usbDtaIN = 1000;
    referenceSample();
    LoadRing r;
    copyLoadRing(&r);
    EXPECT_EQ(r.index, 0);
    for (uint8_t b : r.data)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(usbDtaIN.load(), 0);
    sampleLoad();
    copyLoadRing(&r);
    EXPECT_EQ(r.index, 1);
    // The first real sample fills slot 0 and moves the index to 1; model 295's tree gives 14 on
    // the main temperature.
    EXPECT_EQ(r.at(LC_TEMP_MAIN, 0), 14);
}

TEST_F(LoadHistoryRing, IndexWrapsAfterTheLastSlot)
{
    start("296", "");
    referenceSample();
    LoadRing r;
    for (int i = 0; i < kLoadSlots - 1; ++i)
        sampleLoad();
    copyLoadRing(&r);
    EXPECT_EQ(r.index, kLoadSlots - 1);
    // Free 0 puts 128 on the memory channel in the slot written now, the last one, while slot 0
    // still holds 0 from meminfo with everything free.
    writeMeminfo(1000, 0, 0);
    sampleLoad();
    copyLoadRing(&r);
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.at(LC_MEM, kLoadSlots - 1), 128);
    EXPECT_EQ(r.at(LC_MEM, 0), 0);
    // The newest is the last slot until the next sample.
    EXPECT_EQ(newest(LC_MEM), 128);
}

struct DisplayCase {
    const char* product;
    LoadValues expected;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.product; }

class LoadHistoryDisplay : public LoadFixture, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(LoadHistoryDisplay, NewestSampleAsThePageShowsIt)
{
    const DisplayCase& c = GetParam();
    start(c.product, c.product);
    referenceSample();
    // CPU0 moves 32 busy and 96 idle (75 % idle), CPU1 64 and 64 (50 %), and meminfo gives 50 %
    // free and 75 % free plus cached.
    writeStat(1032, 1096, 1064, 1064);  // 25 % and 50 % busy
    writeMeminfo(1000, 500, 250);
    sampleLoad();
    LoadValues v;
    latestSample(&v);
    const LoadValues& e = c.expected;
    EXPECT_EQ(v.idle0, e.idle0);
    EXPECT_EQ(v.idle1, e.idle1);
    EXPECT_EQ(v.memFree, e.memFree);
    EXPECT_EQ(v.memAvail, e.memAvail);
    EXPECT_EQ(v.tempMain, e.tempMain);
    EXPECT_EQ(v.tempSecond, e.tempSecond);
    EXPECT_EQ(v.tempThird, e.tempThird);
    EXPECT_EQ(v.tempPhy, e.tempPhy);
    EXPECT_EQ(v.current1, e.current1);
    EXPECT_EQ(v.current2, e.current2);
    EXPECT_EQ(v.current3, e.current3);
    EXPECT_EQ(v.current4, e.current4);
}

INSTANTIATE_TEST_SUITE_P(
    Models, LoadHistoryDisplay,
    ::testing::Values(DisplayCase{"295", {75, 50, 50, 75, 36, 41, 47, 53, 400, 300, 400, 500}},
                      DisplayCase{"307", {75, 50, 50, 75, 41, 41, 22, 57, 600, 1200, 0, 0}},
                      DisplayCase{"317", {75, 50, 50, 75, 22, 5, -10, 22, 0, 0, 0, 0}},
                      DisplayCase{"287", {75, 50, 50, 75, 44, 41, 22, 22, 200, 300, 0, 0}}),
    [](const ::testing::TestParamInfo<DisplayCase>& i) {
        return std::string("Model") + i.param.product;
    });

TEST_F(LoadHistoryRing, FanStateOnModel295)
{
    start("295", "295");
    referenceSample();
    // fanMode is read at sample time into the fan channel.
    fanMode = 1;
    sampleLoad();
    EXPECT_EQ(newest(LC_FAN), 1);
    fanMode = 0;
    sampleLoad();
    EXPECT_EQ(newest(LC_FAN), 0);
}

// ---- Status lines ----

class LoadHistoryStatus : public LoadFixture {
protected:
    std::vector<std::string> statusLines()
    {
        std::vector<std::string> out;
        // Only status lines are kept, since the log can hold other entries.
        for (const std::string& l : logLines())
            if (l.find("System Status: ") != std::string::npos)
                out.push_back(l);
        return out;
    }
};

TEST_F(LoadHistoryStatus, TwoLinesOnceMoreThan6000TicksPassed)
{
    start("295", "295", {"monitoring = on", "moniflags = 2"});
    setSensor(kHwmon3, "36750");
    writeStat(1000, 1000, 1000, 1000);
    sampleLoad();
    writeStat(1050, 1050, 1100, 1000);
    writeMeminfo(2000, 500, 300);
    // At tick 6000 no line is written and at 6001 two are, so the gap must exceed 6000 ticks.
    ticks = 6000;
    sampleLoad();
    EXPECT_TRUE(statusLines().empty());
    ticks = 6001;
    sampleLoad();
    std::vector<std::string> lines = statusLines();
    ASSERT_EQ(lines.size(), 2u);
    // The second sample saw no ticks on either CPU.
    EXPECT_NE(lines[0].find("System Status: CPU is -1%,-1% busy at 36.7 degrees C."), std::string::npos)
        << lines[0];
    // 36750 prints as 36.7. Memory 60 % is (2000 - 800) / 2000, with Available being free plus
    // cached.
    EXPECT_NE(lines[1].find("System Status: memory usage is 60%. Total:2000kB Free:500kB Available:800kB."),
              std::string::npos)
        << lines[1];
    // 12000 is only 5999 after the line at 6001, so nothing new; 12002 is 6001 after it.
    ticks = 12000;
    sampleLoad();
    EXPECT_EQ(statusLines().size(), 2u);
    ticks = 12002;
    // Since the sample at 12000, CPU0 moved 50 busy and 50 idle and CPU1 100 busy, giving 50% and
    // 100%.
    writeStat(1100, 1100, 1200, 1000);
    sampleLoad();
    lines = statusLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find("CPU is 50%,100% busy"), std::string::npos) << lines[2];
}

TEST_F(LoadHistoryStatus, OneCpuPrintsZeroForTheSecond)
{
    start("296", "", {"monitoring = on", "moniflags = 2"});
    writeStat(1000, 1000, 0, -1);
    sampleLoad();
    // 10 busy and 90 idle ticks give 10 %; the absent second CPU prints 0, and with no sensor tree
    // the temperature prints 0.0.
    writeStat(1010, 1090, 0, -1);
    ticks = 7000;
    sampleLoad();
    std::vector<std::string> lines = statusLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("CPU is 10%,0% busy at 0.0 degrees C."), std::string::npos) << lines[0];
}

TEST_F(LoadHistoryStatus, StampMovesOnWhileLoggingIsOff)
{
    start("295", "295", {"monitoring = off", "moniflags = 2"});
    referenceSample();
    // With monitoring off, the due line is skipped but its stamp still moves to 7000.
    ticks = 7000;
    sampleLoad();
    EXPECT_TRUE(statusLines().empty());
    paramSet(pk::monitoring, "on");
    ticks = 9000;
    sampleLoad();
    EXPECT_TRUE(statusLines().empty()) << "the line was due at 7000, not now";
    // 13001 is 6001 after 7000, the first tick past the moved stamp.
    ticks = 13001;
    sampleLoad();
    EXPECT_EQ(statusLines().size(), 2u);
}

TEST_F(LoadHistoryStatus, OtherCategoriesOnlyLogNothing)
{
    // With moniflags 29 instead of 2, no status line is written.
    start("295", "295", {"monitoring = on", "moniflags = 29"});
    referenceSample();
    ticks = 7000;
    sampleLoad();
    EXPECT_TRUE(statusLines().empty());
}

TEST_F(LoadHistoryStatus, UnreadableMeminfoGivesNoMemoryLine)
{
    start("295", "295", {"monitoring = on", "moniflags = 2"});
    referenceSample();
    // MemTotal 0 at tick 7000 and a missing meminfo at 14000 each leave only the CPU line, so both
    // lines found are CPU lines.
    writeMeminfo(0, 0, 0);
    ticks = 7000;
    sampleLoad();
    removeProcFile(meminfoPath);
    ticks = 14000;
    sampleLoad();
    std::vector<std::string> lines = statusLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("CPU is"), std::string::npos);
    EXPECT_NE(lines[1].find("CPU is"), std::string::npos);
}

}  // namespace
