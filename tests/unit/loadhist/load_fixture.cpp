/*
 * Builds a throwaway appliance root for the load-history tests and points the sampler's inputs
 * into it. start() makes the root and optionally copies a sensor tree. It restarts the monitoring
 * log, writes readable proc files and installs the fake tick clock and those proc paths before
 * resetting history and heat control. Tests then rewrite files and assign ticks between sampleLoad
 * calls. TearDown unhooks the clock and proc paths before removing the root.
 */
#include "load_fixture.h"
#include "../platform/board_fixture.h"
#include "heat_control.h"
#include "moni.h"
#include "wallclock.h"

#include <glob.h>
#include <fstream>
#include <sstream>

int64_t LoadFixture::ticks = 0;

namespace {
// Tick source handed to the sampler; tests move time by assigning LoadFixture::ticks, which
// start() sets to 0.
int64_t fakeTicks() { return LoadFixture::ticks; }
}  // namespace

std::string fixturePath(const std::string& rel)
{
    return std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/" + rel;
}

void LoadFixture::start(const std::string& product, const std::string& tree,
                        const std::vector<std::string>& params)
{
    root = boardtest::makeRoot(product, params);
    if (!tree.empty()) {
        // Only the tree's sys folder is copied, so sensor paths resolve as root + "/sys/..."; a
        // failing copy ends start() early through ASSERT_EQ.
        std::string cp = "cp -r '" + fixturePath("sensors/" + tree) + "/sys' '" + root + "/'";
        ASSERT_EQ(std::system(cp.c_str()), 0);
    }
    boardtest::startBoard();
    monilog.close();
    monilog.disable();
    ASSERT_TRUE(monilog.init());
    statPath = root + "/proc/stat";
    meminfoPath = root + "/proc/meminfo";
    writeStat(0, 0, 0, 0);
    writeMeminfo(1000, 1000, 0);
    ticks = 0;
    setLoadTickSource(fakeTicks);
    setLoadProcFiles(statPath.c_str(), meminfoPath.c_str());
    // With the reference forgotten, the next sampleLoad is the reference call that only resets the
    // ring.
    forgetLoadReference();
    resetLoadHistory();
    resetHeatControl();
    fanMode = 0;
}

void LoadFixture::TearDown()
{
    setLoadTickSource(nullptr);
    setLoadProcFiles(nullptr, nullptr);
    monilog.close();
    monilog.disable();
    boardtest::removeRoot(root);
}

void LoadFixture::setSensor(const std::string& path, const std::string& text)
{
    std::string full = root + path;
    std::ofstream f(full);
    if (!f) {
        std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
        f.open(full);
    }
    f << text;
}

void LoadFixture::removeSensor(const std::string& path) { ::unlink((root + path).c_str()); }

void LoadFixture::writeStat(long long busy0, long long idle0, long long busy1, long long idle1)
{
    std::ofstream f(statPath);
    f << "cpu  " << busy0 + busy1 << " 0 0 " << idle0 + idle1 << " 0 0 0 0 0 0\n";
    // busy spread over user, system and softirq, idle over idle and iowait
    f << "cpu0 " << busy0 - busy0 / 2 << " 0 " << busy0 / 2 << " " << idle0 << " 0 0 0 0 0 0\n";
    // A negative idle1 writes no cpu1 line, so the sampler sees one CPU; busy1 1100 splits into
    // 366 user and 734 softirq.
    if (idle1 >= 0)
        f << "cpu1 " << busy1 / 3 << " 0 0 " << idle1 / 2 << " " << idle1 - idle1 / 2 << " 0 "
          << busy1 - busy1 / 3 << " 0 0 0\n";
    f << "intr 12345\nctxt 6789\n";
}

void LoadFixture::writeMeminfo(unsigned long total, unsigned long free, unsigned long cached)
{
    std::ofstream f(meminfoPath);
    f << "MemTotal:       " << total << " kB\n"
      << "MemFree:        " << free << " kB\n"
      << "MemAvailable:   " << free + cached << " kB\n"
      << "Buffers:        0 kB\n"
      << "Cached:         " << cached << " kB\n"
      << "SwapCached:     0 kB\n";
}

void LoadFixture::removeProcFile(const std::string& path) { ::unlink(path.c_str()); }

std::vector<std::string> LoadFixture::logLines()
{
    std::vector<std::string> lines;
    glob_t g;
    // Any glob failure, including no matching log file, yields an empty list.
    if (glob((root + "/var/moni/monitor/*.log").c_str(), 0, nullptr, &g) != 0)
        return lines;
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        std::ifstream f(g.gl_pathv[i]);
        std::string l;
        while (std::getline(f, l))
            lines.push_back(l);
    }
    globfree(&g);
    return lines;
}

uint8_t LoadFixture::newest(int channel)
{
    LoadRing r;
    copyLoadRing(&r);
    // index is the slot the next sample fills, so the newest is the one before it; index 0 maps to
    // kLoadSlots - 1.
    return r.at(channel, (r.index + kLoadSlots - 1) % kLoadSlots);
}

void LoadFixture::referenceSample()
{
    // All counters start at 1000, so later writeStat deltas are measured from 1000.
    writeStat(1000, 1000, 1000, 1000);
    sampleLoad();
}
