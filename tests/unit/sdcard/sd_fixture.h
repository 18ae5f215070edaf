// The SD card service against a fake mounter, fake sysfs files under a
// private appliance root and recorded reports.
#pragma once
#include "../utils/temp_root.h"
#include "param_access.h"
#include "product.h"
#include "sdcard.h"
#include "sdslot.h"
#include "supervisor.h"
#include "task.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Records every call; results are scripted per kind of call (first in,
// first used), else the defaults below.
class FakeMounter : public Mounter {
public:
    int mount(const char* source, const char* target, bool readOnly) override
    {
        if (delayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        int r = record(std::string(readOnly ? "mount-ro " : "mount-rw ") + source + " " + target,
                       readOnly ? roResults : rwResults, 0);
        if (r == 0)
            mountedNow = true;
        return r;
    }
    // Without a script: succeeds on a mounted target, EINVAL on a bare one.
    int forceUnmount(const char* target) override { return unmount("force ", target, forceResults); }
    int detach(const char* target) override { return unmount("detach ", target, detachResults); }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> g(m);
        return log;
    }
    size_t count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const std::string& c : calls())
            n += c.rfind(prefix, 0) == 0;
        return n;
    }

    std::deque<int> rwResults, roResults, forceResults, detachResults;
    int rwDefault = 0, roDefault = 0;
    int delayMs = 0;

private:
    int unmount(const char* what, const char* target, std::deque<int>& script)
    {
        int r = record(what + std::string(target), script, mountedNow ? 0 : -EINVAL);
        if (r == 0)
            mountedNow = false;
        return r;
    }
    bool mountedNow = false;
    int record(const std::string& call, std::deque<int>& script, int dflt)
    {
        std::lock_guard<std::mutex> g(m);
        log.push_back(call);
        if (script.empty())
            return &script == &rwResults ? rwDefault : &script == &roResults ? roDefault : dflt;
        int r = script.front();
        script.pop_front();
        return r;
    }
    mutable std::mutex m;
    std::vector<std::string> log;
};

class RecordingReports : public SdReports {
public:
    struct Report {
        uint32_t event;
        std::string host, name, label;
    };
    void event(uint32_t ev, const char* host, const char* name, const char* label) override
    {
        std::lock_guard<std::mutex> g(m);
        events.push_back({ev, host, name, label});
    }
    bool displayOn() override { return withDisplay; }
    void display(const char* text, int flags) override
    {
        std::lock_guard<std::mutex> g(m);
        shown.push_back(std::string(text) + (flags == 0x24 ? " blink" : flags == 8 ? " out" : " ?"));
    }
    void relay(uint32_t code) override
    {
        std::lock_guard<std::mutex> g(m);
        relays.push_back(code);
    }
    std::vector<uint32_t> eventCodes()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<uint32_t> out;
        for (const Report& r : events)
            out.push_back(r.event);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        events.clear();
        shown.clear();
        relays.clear();
    }

    std::mutex m;
    bool withDisplay = true;
    std::vector<Report> events;
    std::vector<std::string> shown;
    std::vector<uint32_t> relays;
};

class SdFixture : public testing::Test {
protected:
    void SetUp() override
    {
        SND::clearMedium();
        setSdMounter(&mounter);
        setSdReports(&reports);
        std::snprintf(savedName, sizeof savedName, "%s", product_params.default_name);
        std::snprintf(product_params.default_name, sizeof product_params.default_name, "DS20");
        savedKickOff = KickOff;
        KickOff = 1;
        paramSet(pk::sw_features, "2097152");  // the SD card bit 0x200000
        paramSet(pk::autoSync, "on");
        root.mkdirs("/etc/certs/802.1x");
        root.mkdirs("/var/slot1");
    }
    void TearDown() override
    {
        stopTask();
        SND::clearMedium();
        setSdMounter(nullptr);
        setSdReports(nullptr);
        std::snprintf(product_params.default_name, sizeof product_params.default_name, "%s", savedName);
        KickOff = savedKickOff;
    }

    void insert(const std::string& cid = "0353445353443332478036b2a9014f00\n", const std::string& name = "SD32G\n")
    {
        root.write("/sys/block/mmcblk0/device/cid", cid);
        root.write("/sys/block/mmcblk0/device/name", name);
    }
    void pull() { std::remove(root.path("/sys/block/mmcblk0/device/cid").c_str()); }

    // Starts the task and waits for its first scan.
    void startTask()
    {
        ASSERT_TRUE(startSdCard());
        ASSERT_TRUE(waitSdFirstScan(500));
    }
    void rescan()
    {
        PipeMsg msg = pmReload;
        Task::postById(SND::tid, &msg);
    }
    // Polls cond for up to ms milliseconds.
    template <class F>
    static bool until(F cond, int ms = 2000)
    {
        for (int i = 0; i < ms / 5; ++i) {
            if (cond())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }
    void stopTask()
    {
        if (SND::tid == 0)
            return;
        PipeMsg msg = pmFIN;
        Task::postById(SND::tid, &msg);
        EXPECT_TRUE(until([] { return SND::tid == 0; }));
    }

    TempRoot root;
    FakeMounter mounter;
    RecordingReports reports;
    char savedName[128] = {};
    int savedKickOff = -1;
};
