// The appliance sets its (simulated) clock from chronyd in the peer
// namespace, marks the time as taken in its saved parameters and writes
// its log in the configured zone. The machine's clock is never stepped.
#include "appliance_run.h"
#include "peers/peers.h"
#include "sim_clock.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

namespace {
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0";

int64_t realMinusMonotonicMs()
{
    timespec r, m;
    clock_gettime(CLOCK_REALTIME, &r);
    clock_gettime(CLOCK_MONOTONIC, &m);
    return (int64_t(r.tv_sec) - m.tv_sec) * 1000 + (r.tv_nsec - m.tv_nsec) / 1000000;
}

std::string moniLog(ApplianceRun& run)
{
    std::string log;
    const std::string dir = run.path("/var/moni/monitor");
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                log += ApplianceRun::readFile(dir + "/" + e->d_name);
        closedir(d);
    }
    return log;
}

// Seconds of the day of t in the zone.
int localSecondOfDay(time_t t, const char* zone)
{
    const char* old = getenv("TZ");
    const std::string keep = old ? old : "";
    setenv("TZ", zone, 1);
    tzset();
    struct tm tm = {};
    localtime_r(&t, &tm);
    setenv("TZ", keep.c_str(), 1);
    tzset();
    return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

TEST(SntpEndToEnd, ApplianceTakesChronysTime)
{
    const int64_t before = realMinusMonotonicMs();
    {
        ApplianceRun run;
        ASSERT_TRUE(run.ready());
        peers::ServerPtr chrony = peers::startChrony(run.netns().peerNs());
        ASSERT_TRUE(chrony);
        run.write("/etc/params.dat",
                  "ip_addr = 198.18.0.2\nip_pfxlen = 24\nntp_server = 198.18.0.1\nntp_tzone = CET/CEST (EU)\n"
                  "monitoring = on\nmoniflags = 7\n");
        ASSERT_TRUE(run.start({"KickOff=0"}));

        std::vector<SimClockSet> sets;
        // The start-up runs its earlier steps first; a loaded machine is slow.
        for (int i = 0; i < 800 && sets.empty(); ++i) {
            usleep(50000);
            sets = readSimClockRecord(run.path("/sim/clock"));
        }
        ASSERT_EQ(sets.size(), 1u) << run.output();
        EXPECT_LE(std::llabs(sets[0].seconds - int64_t(time(nullptr))), 2);
        EXPECT_EQ(sets[0].microseconds, 0);

        std::string saved;
        for (int i = 0; i < 200 && saved.find("ntp_done = on") == std::string::npos; ++i) {
            usleep(50000);
            saved = ApplianceRun::readFile(run.path("/etc/params.dat"));
        }
        EXPECT_NE(saved.find("ntp_done = on"), std::string::npos) << saved;

        // The log line of the change carries the appliance's time in its zone.
        std::string line;
        for (int i = 0; i < 200 && line.empty(); ++i) {
            std::istringstream log(moniLog(run));
            for (std::string l; std::getline(log, l);)
                if (l.find("ntp_done") != std::string::npos)
                    line = l;
            if (line.empty())
                usleep(50000);
        }
        int day = 0, h = 0, m = 0, s = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), " %d %d:%d:%d", &day, &h, &m, &s), 4) << moniLog(run);
        const int logged = h * 3600 + m * 60 + s;
        const int want = localSecondOfDay(time_t(sets[0].seconds), kZone);
        int diff = std::abs(logged - want);
        diff = std::min(diff, 86400 - diff);
        EXPECT_LE(diff, 3) << line;

        EXPECT_EQ(run.stop(SIGTERM, 20000), 0) << run.output();
    }
    EXPECT_LT(std::llabs(realMinusMonotonicMs() - before), 50);
}
}  // namespace
