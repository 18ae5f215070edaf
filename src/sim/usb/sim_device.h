// One simulated USB device and the usbfs files open on it.
//
// The device lock guards everything below: configuration, claims, faults,
// counters, the URB queue and every file's in-flight and completed URBs. The
// bus worker and the callers of the files take it; nothing calls out of the
// simulator while holding it.
#pragma once
#include "sim_descriptors.h"
#include "sim_model.h"
#include "sim_timing.h"
#include "usbhost.h"
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SimBus;
class SimFile;
class SimUsbHost;

// One submitted URB, owned by its file from submit to reap (or drop).
struct SimUrb {
    SimFile* file = nullptr;
    usbdevfs_urb* user = nullptr;     // the caller's urb, written only at reap
    void* userBuffer = nullptr;       // its buffer as given at submit
    uint8_t type = 0, ep = 0;
    unsigned flags = 0;
    int length = 0;
    bool mapped = false;              // the buffer lies in a mapped region
    std::vector<uint8_t> copy;        // the data while not mapped
    std::vector<usbdevfs_iso_packet_desc> packets;
    int actual = 0, status = 0;
    size_t charge = 0;                // bytes counted against the memory limit
    // Bus time: the device has moved the data and the bus pays for it.
    bool moved = false;
    long unpaid = 0;
    SimClock::time_point dueAt = SimClock::time_point::max();  // completion, once paid
    uint8_t* data() { return mapped ? static_cast<uint8_t*>(userBuffer) : copy.data(); }
};

// Operations that "fail op=" can break.
enum SimOp { kOpReset, kOpPlatformReset, kOpSetConfig, kOpClaim, kOpOpen, kOpSubmit, kOpCount };
const char* simOpName(int op);

struct SimEpStats {
    unsigned long submitted = 0, reaped = 0, discarded = 0;
};

struct SimStats {
    std::map<int, SimEpStats> eps;
    unsigned long long bytesIn = 0, bytesOut = 0;
    unsigned long resets = 0, platformResets = 0, claims = 0, opens = 0;
    unsigned long setConfigs = 0, setInterfaces = 0, epResets = 0, clearHalts = 0;
    unsigned long ctl[4] = {0, 0, 0, 0};  // standard, class, vendor, reserved
};

class SimDevice {
public:
    SimDevice(SimUsbHost* host, std::string id, SimOptions opts, std::unique_ptr<SimModel> model);

    // Identity (fixed while plugged).
    std::string id;
    SimOptions opts;   // the plug words, for a replug
    int bus = 0, devnum = 0, port = 0;
    std::string devpath;
    std::string sysDir;     // the sysfs directory, relative to the root ("/sys/...")
    std::string speedText;  // as sysfs shows it: "1.5", "12", "480", "5000"
    bool platformResetEnotty = false;
    int maxPower = 100;
    int minor() const { return (bus - 1) * 128 + devnum - 1; }

    const SimDescriptors& desc() const { return desc_; }
    SimModel& model() { return *model_; }
    const SimModel& model() const { return *model_; }

    std::mutex mu;

    // Everything below: under mu.
    bool present = true;
    SimStats stats;
    int curConfig = -1;  // index into desc().configs
    std::map<int, int> altOf;        // interface -> alternate setting
    std::map<int, SimFile*> claims;  // interface -> file
    std::map<int, long> halted;      // endpoint -> stalls left (-1: until cleared)
    std::map<int, SimClock::time_point> nakUntil;
    std::map<int, SimClock::time_point> nextPoll;  // interrupt endpoints
    std::map<int, std::deque<int>> shortIn;
    std::map<int, bool> ctlTimeout;  // bmRequestType << 8 | bRequest
    struct Fail {
        int err = 0;
        long count = 0;
    } fails[kOpCount];
    std::list<SimFile*> files;
    std::list<SimUrb*> queue;  // in flight, in submission order

    // Takes one injected failure of op: -errno or 0.
    int takeFail(int op);
    const SimConfig* config() const;
    // The alternate setting holding endpoint ep in the current configuration,
    // current=true: only the active one.
    const SimAltSetting* altOfEndpoint(uint8_t ep, bool current) const;
    const SimEndpoint* endpoint(uint8_t ep) const;  // in the active settings
    // Selects a configuration by value (0 or -1: none): 0 or -EINVAL.
    int applyConfig(int value);
    // Answers one control request, IN data into data: bytes or -errno.
    int control(const usb_ctrlrequest& s, uint8_t* data);
    // Moves what can move within the bus time; returns when to look again
    // (max: on a kick).
    SimClock::time_point service(SimClock::time_point now, SimBusTiming& bus);
    bool highSpeed() const { return speedText == "480" || speedText == "5000"; }
    // Completes an in-flight URB with status (moves it to its file's FIFO).
    void complete(SimUrb* u, int status);
    // Removes an in-flight URB without completion: nothing is written back.
    void drop(SimUrb* u);
    // In-flight URBs of the endpoints of interface ifno owned by f (f null: all).
    std::vector<SimUrb*> urbsOfInterface(int ifno, SimFile* f);
    // Unplug: every file gone, in-flight URBs complete -ESHUTDOWN.
    void unplug();

    SimUsbHost* host;
    SimBus* worker = nullptr;  // set while plugged
    // Wakes the bus worker (callable under mu).
    void kick();

private:
    // Lets the model move one URB's data: false while the endpoint waits.
    bool move(SimUrb* u, SimClock::time_point now, SimClock::time_point* next);
    std::unique_ptr<SimModel> model_;
    SimDescriptors desc_;
};

// One open usbfs node of a simulated device.
class SimFile : public UsbDeviceFile {
public:
    SimFile(std::shared_ptr<SimDevice> dev, bool writable);
    ~SimFile() override;
    int pollFd() const override { return efd_; }
    int control(usbdevfs_ctrltransfer* ct) override;
    int submitUrb(usbdevfs_urb* urb) override;
    int reapUrbNdelay(usbdevfs_urb** out) override;
    int discardUrb(usbdevfs_urb* urb) override;
    int claimInterface(unsigned ifno) override;
    int releaseInterface(unsigned ifno) override;
    int setInterface(unsigned ifno, unsigned alt) override;
    int setConfiguration(int value) override;
    int reset() override;
    int resetEndpoint(unsigned ep) override;
    int clearHalt(unsigned ep) override;
    int platformReset() override;
    void* mapBuffer(size_t len) override;
    int unmapBuffer(void* p, size_t len) override;

    // Under the device lock.
    std::list<std::unique_ptr<SimUrb>> inflight;
    std::deque<std::unique_ptr<SimUrb>> done;
    bool gone = false;
    // Keeps the eventfd writable exactly while a completion waits or the
    // device is gone.
    void updateReady();

private:
    int checkCall();  // gone / read-only checks: 0 or -errno
    int submitControl(usbdevfs_urb* urb);
    int claimLocked(unsigned ifno);
    int doReset(bool platform);
    int endpointCall(unsigned ep, bool resetToggle);
    bool inMapping(const void* p, size_t len, bool* partial) const;

    std::shared_ptr<SimDevice> dev_;
    bool writable_;
    int efd_;
    bool ready_ = false;
    struct Region {
        uint8_t* p;
        size_t len;
    };
    std::vector<Region> maps_;
    // Copy buffers of reaped URBs, taken again at submit (under the device
    // lock): the kernel's URB memory comes from its own caches, so a fresh
    // heap buffer per URB, with its pages faulted in each time, would make
    // the simulated host cost what the real one does not.
    std::vector<std::vector<uint8_t>> spareCopies_;
};
