#include "duties_fixture.h"
#include "../platform/board_fixture.h"
#include "gpio.h"
#include "iface.h"
#include "moni.h"
#include "notify.h"
#include "relay_event.h"
#include "ring.h"
#include "param.h"
#include "paramdefs.h"
#include "ptable.h"
#include "supervisor.h"
#include "ticks.h"

#include <glob.h>
#include <fstream>

std::vector<char> DutiesFixture::loadCalls;
int DutiesFixture::beeps = 0;

namespace {
Notify* someNotify()
{
    alignas(16) static unsigned char object[64];
    return reinterpret_cast<Notify*>(object);
}
}  // namespace

void DutiesFixture::start(const std::string& model, const std::vector<std::string>& params)
{
    // The process has one parameter table for every test, and a model
    // only ever hides parameters: each start shows the keys these tests
    // change again and sets them all from the file before the model hides
    // its own, so that nothing of an earlier test's model or values is left.
    const char* const keys[][2] = {{"wifi", "off"},       {"beepLnk", "off"},   {"disp_lnk", "on"},
                                   {"relay_ctrl", "fix"}, {"deltaload", "1h"},  {"monitoring", "off"},
                                   {"moniflags", "1"}};
    std::vector<std::string> lines;
    for (const auto& k : keys) {
        lines.push_back(std::string(k[0]) + " = " + k[1]);
        if (Param* p = paramTable().ref(k[0]))
            p->removeFlags(PF_HIDDEN);
    }
    lines.insert(lines.end(), params.begin(), params.end());
    root = boardtest::makeRoot(model, lines);
    gpio.resetTickClock();
    boardtest::startBoard();
    // The loop's first period comes well after the clock's first reading.
    getTicks();
    SimGpioBoard::get().advanceTicks(1000);
    setPhyAccess(&cable);
    eth0.name = ethFace;
    monilog.close();
    monilog.disable();
    ASSERT_TRUE(monilog.init());
    loadCalls.clear();
    beeps = 0;
    duties.resetLoad = [] { loadCalls.push_back('R'); };
    duties.sampleLoad = [] { loadCalls.push_back('S'); };
    duties.beep = [] { ++beeps; };
    relayEventCallsReset();
    Task::global_return = 0;
    shutDowns = 0;
    NotifyRing& ring = notifyRing();
    pthread_mutex_lock(&ring.mutex);
    for (NotiEvent& e : ring.slots)
        e = NotiEvent{0, -1, "", "", "", ""};
    ring.ringIndex = 0;
    ring.mailPending = ring.trapPending = 0;
    pthread_mutex_unlock(&ring.mutex);
    auto* task = new RecordingTask("Notify", &seen);
    ASSERT_GE(task->start(0), 0);
    notifyTid = task->id();
    noti = someNotify();
    SimGpioBoard::get().clearRequests();
}

void DutiesFixture::TearDown()
{
    noti = nullptr;
    notifyTid = -1;
    EXPECT_TRUE(endAllTasks());
    setPhyAccess(nullptr);
    delete gpio.display;
    gpio.display = nullptr;
    monilog.close();
    monilog.disable();
    Task::global_return = 0;
    shutDowns = 0;
    boardtest::removeRoot(root);
}

std::vector<int> DutiesFixture::linkEvents()
{
    std::vector<int> out;
    if (!NotiRing::lock())
        return out;
    // The ring starts at slot 0 in every test: slot order is posting order.
    for (int i = 0; i < NotiRing::kRingSlots; ++i)
        if (NotiRing::slot(i).event == evNetLink)
            out.push_back(NotiRing::slot(i).value);
    NotiRing::unlock();
    return out;
}

std::vector<std::pair<uint32_t, int>> DutiesFixture::signals(size_t atLeast)
{
    auto linkSignals = [this] {
        std::vector<std::pair<uint32_t, int>> out;
        for (const PipeMsg& m : seen.waitFor(0, 0))
            if ((m.flags & PM_NOTIFY) && uint32_t(m.data1) == evNetLink)
                out.emplace_back(uint32_t(m.data1), m.data2);
        return out;
    };
    boardtest::waitUntil([&] { return linkSignals().size() >= atLeast; }, 2000);
    // Time for one more that should not come.
    usleep(20000);
    return linkSignals();
}

std::vector<std::string> DutiesFixture::logLines(const std::string& text)
{
    std::vector<std::string> lines;
    glob_t g;
    if (glob((root + "/var/moni/monitor/*.log").c_str(), 0, nullptr, &g) != 0)
        return lines;
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        std::ifstream f(g.gl_pathv[i]);
        std::string l;
        while (std::getline(f, l)) {
            const size_t at = l.find(text);
            if (at == std::string::npos)
                continue;
            l = l.substr(at);
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            lines.push_back(l);
        }
    }
    globfree(&g);
    return lines;
}

int DutiesFixture::e5Flags()
{
    if (!gpio.display)
        return -1;
    for (const LedDisplay::Entry& e : gpio.display->entries)
        if (e.first == 'E' && e.second == '5')
            return e.flags;
    return -1;
}
