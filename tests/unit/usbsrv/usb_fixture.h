// The simulated board for the device table tests: one appliance root per
// process (model 294 unless USBSRV_TEST_MODEL says otherwise), the process's
// simulated USB host and GPIO device, and a clean table for every test.
#pragma once
#include "devtable.h"
#include "gpio.h"
#include "hotplug.h"
#include "param_access.h"
#include "paths.h"
#include "portpower.h"
#include "product.h"
#include "sim_gpio.h"
#include "task.h"
#include "simboard.h"
#include "../../../src/sim/usb/sim_usbhost.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace usbtest {

inline std::string& root()
{
    static std::string r;
    return r;
}

inline void removeRoot()
{
    std::error_code ec;
    std::filesystem::remove_all(root(), ec);
}

// Sets the process up once: root, product, GPIO, USB host; later calls
// make this root the appliance root again (other tests of the process
// point it elsewhere).
inline void setUpBoard()
{
    if (!root().empty()) {
        ::setenv("APPLIANCE_ROOT", root().c_str(), 1);
        reloadApplianceRoot();
        return;
    }
    char tmpl[] = "/tmp/usbsrv.XXXXXX";
    root() = ::mkdtemp(tmpl);
    ::setenv("APPLIANCE_ROOT", root().c_str(), 1);
    ::setenv("APPLIANCE_SIM", "1", 1);
    reloadApplianceRoot();
    reloadSimBoard();
    std::filesystem::create_directories(root() + "/proc");
    std::filesystem::create_directories(root() + "/romfs");
    std::filesystem::copy_file(APPLIANCE_SOURCE_DIR "/tests/fixtures/product/294",
                               root() + "/proc/product_params");
    std::filesystem::copy_file(APPLIANCE_SOURCE_DIR "/tests/fixtures/usb/usb.ids",
                               root() + "/romfs/usb.ids");
    readProductParams();
    gpio.open();
    gpio.probe();
    // Tests of the process that ran before the board was open read the
    // tick clock from CLOCK_MONOTONIC: from now on it is the board's.
    gpio.resetTickClock();
    usbHost().prepare();
    std::atexit(removeRoot);
}

inline SimUsbHost& sim()
{
    return *simUsbHost();
}

// Waits up to ms for pred.
inline bool waitFor(const std::function<bool()>& pred, int ms = 3000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A copy of a record's data, taken under its lock as every reader does.
inline UsbDevData snap(int slot)
{
    UsbDev& d = myDevs[slot];
    int locked = muxIn(&d, "test");
    UsbDevData c = d;
    if (locked)
        muxOut(&d);
    return c;
}

// True once the task has left the table (its thread ended). Only the
// pointer is compared: the object may be gone.
inline bool taskGone(const Task* t)
{
    bool in = false;
    if (Task::lockTable()) {
        for (Task* x : Task::tasks)
            in = in || x == t;
        Task::unlockTable();
    }
    return !in;
}

// Ends a running task and waits for its end.
inline void stopTask(Task* t, int id)
{
    Task::postById(id, &pmFIN);
    EXPECT_TRUE(waitFor([t] { return taskGone(t); }));
}

// A fixture file of hex bytes ("#" comments) as bytes.
inline std::vector<uint8_t> hexFixture(const std::string& name)
{
    std::ifstream in(std::string(APPLIANCE_SOURCE_DIR "/tests/fixtures/usb/descriptors/") + name);
    std::vector<uint8_t> out;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream ls(line);
        std::string byte;
        while (ls >> byte)
            out.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

inline std::string fixturePath(const std::string& name)
{
    return std::string(APPLIANCE_SOURCE_DIR "/tests/fixtures/usb/descriptors/") + name;
}

// Writes bytes to a file under the root and returns its path.
inline std::string writeBlob(const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::string p = root() + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             std::streamsize(bytes.size()));
    return p;
}

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setUpBoard();
        unplugAll();
        for (UsbDev& d : myDevs) {
            d.closeFs();
            d.clear();
        }
        setUsbMaxDevs(16);
        setMinMMap(2048);
        setDeviceGoneHook(onDeviceUnplugged);  // as the server task wires it
        resetPortPower();
        SimGpioBoard::get().clearRequests();
        paramSet(pk::monitoring, "off");
        paramSet(pk::moniflags, "1");
        paramSet(pk::sw_features, "0");
        for (int p = 1; p <= 8; ++p) {
            paramSet(pk::dsv_hid_, p, "on");
            paramSet(pk::dsv_ppwr_, p, "on");
        }
        clearSlotParams();
    }

    // The slots' device texts as a fresh process has them: an earlier test
    // may have left a device's texts behind.
    static void clearSlotParams()
    {
        for (int n = 1; n <= 40; ++n) {
            for (const char* key : {"usb_manu_", "usb_owner_", "usb_prod_", "usb_sern_"})
                paramSet(key, "-", n);
            paramSet(pk::usb_prodid_, n, "");
            paramSet(pk::usb_vendid_, n, "");
            paramSet(pk::usb_slot_, n, "0");
        }
    }

    static void unplugAll()
    {
        std::string l = sim().command("list");
        std::istringstream in(l.substr(2));
        std::string w;
        while (in >> w) {
            std::string id = w.substr(0, w.find(':'));
            sim().command("unplug id=" + id);
        }
        for (int p = 1; p <= 20; ++p)
            sim().portPower(p, true);
        unplugAll2();
    }
    static void unplugAll2()
    {
        std::string l = sim().command("list");
        std::istringstream in(l.substr(2));
        std::string w;
        while (in >> w)
            sim().command("unplug id=" + w.substr(0, w.find(':')));
    }

    // Plugs through the control commands; the device number.
    static int plug(const std::string& args)
    {
        std::string r = sim().command("plug " + args);
        EXPECT_EQ(r.compare(0, 10, "ok devnum="), 0) << r;
        return r.compare(0, 10, "ok devnum=") == 0 ? std::atoi(r.c_str() + 10) : -1;
    }

    // Fills slot with a device the host knows (bus 1, devnum) on port.
    static UsbDev& record(int slot, int devnum, int port = 1)
    {
        UsbDev& d = myDevs[slot];
        d.bus = 1;
        d.devnum = devnum;
        d.port = port;
        EXPECT_EQ(usbHost().makeNode(1, devnum, 189, devnum - 1), 0);
        return d;
    }
};

}  // namespace usbtest
