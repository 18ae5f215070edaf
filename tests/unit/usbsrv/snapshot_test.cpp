// The copies of the server's state that pages and mails read, taken while
// the hot-plug watcher fills and clears the records they come from: every
// copy is whole (one device's identity, never parts of two), and under
// TSan no read races with the watcher.
#include "usb_fixture.h"
#include "hotplug.h"
#include "notify.h"
#include "page_sink.h"
#include "usbsrv_status.h"

#include <atomic>
#include <regex>
#include <thread>

namespace {
using namespace usbtest;

constexpr int kPorts = 2;
constexpr int kRounds = 8;
constexpr int kVendorBase = 0x4a00;  // not on the fixture's id list: the texts stay the device's

// Device n: vendor kVendorBase + n, product n, texts naming n.
std::string plugArgs(int n, int port)
{
    return "id=d" + std::to_string(n) + " model=loop port=" + std::to_string(port) +
        " vid=" + std::to_string(kVendorBase + n) + " pid=" + std::to_string(n) +
        " manufacturer=maker" + std::to_string(n) + " product=gadget" + std::to_string(n) +
        " serial=S" + std::to_string(n);
}

// What is wrong with a copy of a device listed on port ("" for nothing).
std::string fault(const UsbDeviceView& v, int port)
{
    const int n = v.vendor - kVendorBase;
    const std::string id = std::to_string(n);
    if (v.port != port)
        return "port " + std::to_string(v.port);
    if (v.state != 2)
        return "state " + std::to_string(v.state);
    if (v.slot < 0 || v.slot >= usbDeviceSlots())
        return "slot " + std::to_string(v.slot);
    if (v.product != n || v.manufacturer != "maker" + id || v.productName != "gadget" + id ||
        v.serial != "S" + id)
        return "torn: " + std::to_string(v.vendor) + "/" + std::to_string(v.product) + " " +
            v.manufacturer + " " + v.productName + " " + v.serial;
    return "";
}

// What is wrong with a status body: every device part's vendor and
// manufacturer must be one device's.
std::string statusFault(const std::string& body)
{
    static const std::regex row("<TD> \\[([0-9a-f]{4})\\] maker([0-9]+)</TD>");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), row);
         it != std::sregex_iterator(); ++it) {
        const int vendor = int(std::stoul((*it)[1].str(), nullptr, 16));
        if (vendor != kVendorBase + std::stoi((*it)[2].str()))
            return (*it)[0].str();
    }
    return "";
}

class usb_snapshot : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        task_ = new Listen2UDev;
        id_ = task_->start(0x8000);
        ASSERT_GT(id_, 0);
        Listen2UDev* t = task_;
        ASSERT_TRUE(waitFor([t] { return t->listening(); }));
    }
    void TearDown() override
    {
        unplugAll();
        EXPECT_TRUE(waitFor([] {
            for (int port = 1; port <= kPorts; ++port)
                if (!usbDevicesOnPort(port).empty())
                    return false;
            return true;
        }));
        stopTask(task_, id_);
    }

    // Waits until the copies of port show device n (n < 0: none).
    static bool shows(int port, int n)
    {
        return waitFor([port, n] {
            const std::vector<UsbDeviceView> v = usbDevicesOnPort(port);
            return n < 0 ? v.empty() : v.size() == 1 && v[0].vendor == kVendorBase + n;
        });
    }

    Listen2UDev* task_ = nullptr;
    int id_ = -1;
};

TEST_F(usb_snapshot, CopiesStayWholeWhileDevicesComeAndGo)
{
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<int> seen{0};
    std::string readerFault;  // the reader's until it has ended
    std::thread reader([&] {
        // Keeps the first fault.
        auto note = [&](const std::string& f) {
            if (readerFault.empty())
                readerFault = f;
        };
        while (!done && readerFault.empty()) {
            for (int port = 1; port <= kPorts; ++port) {
                for (const UsbDeviceView& v : usbDevicesOnPort(port)) {
                    note(fault(v, port));
                    ++seen;
                }
            }
            for (const UsbPortView& p : usbPortViews())
                if (p.attached < 0 || p.attached > 1 || p.connected != 0)
                    note("port counts " + std::to_string(p.attached) + "/" +
                         std::to_string(p.connected));
            MailUsbDevice mail[kMaxUsbDevs];
            const int n = usbDevicesForMail(mail, kMaxUsbDevs);
            for (int i = 0; i < n; ++i)
                if (mail[i].port < 1 || mail[i].port > kPorts || mail[i].state != 2)
                    note("mail entry port " + std::to_string(mail[i].port));
            StringSink status;
            usb_srv_status(&status);
            note(statusFault(status.body));
            failed = !readerFault.empty();
            std::this_thread::yield();
        }
    });
    // Both ports filled and emptied in turns, a new device each time, so a
    // record is refilled with another device's identity while it is read.
    for (int round = 0; round < kRounds; ++round) {
        for (int port = 1; port <= kPorts; ++port)
            plug(plugArgs(round * kPorts + port, port));
        for (int port = 1; port <= kPorts; ++port)
            EXPECT_TRUE(shows(port, round * kPorts + port)) << "round " << round;
        // The reader copies them too before they go.
        const int before = seen;
        EXPECT_TRUE(waitFor([&] { return seen > before || failed; })) << "round " << round;
        for (int port = 1; port <= kPorts; ++port)
            sim().command("unplug id=d" + std::to_string(round * kPorts + port));
        for (int port = 1; port <= kPorts; ++port)
            EXPECT_TRUE(shows(port, -1)) << "round " << round;
    }
    done = true;
    reader.join();
    EXPECT_EQ(readerFault, "");
    EXPECT_GT(seen.load(), 0);
}

}  // namespace
