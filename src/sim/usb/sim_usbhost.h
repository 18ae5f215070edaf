// The simulated USB host: an in-process host controller behind the usbfs
// seam, with a fake sysfs tree, uevent datagrams in the kernel's layout and a
// text control socket on which tests plug, unplug and break devices.
#pragma once
#include "../line_server.h"
#include "sim_device.h"
#include "usbhost.h"
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SimBus;

class SimUsbHost : public UsbHost {
public:
    SimUsbHost();
    ~SimUsbHost() override;

    bool prepare() override;
    // A plain marker file stands for the node (a test root may be nodev).
    int makeNode(int bus, int dev, int major, int minor) override;
    // A datagram socket pair; the first one opened replays devices.conf.
    std::unique_ptr<UeventSource> openUevents() override;
    int open(int bus, int dev, int oflags, std::unique_ptr<UsbDeviceFile>* out) override;

    // Runs one control command line: "ok ..." or "err <reason>".
    std::string command(const std::string& line);
    // Serves command() on the Unix stream socket simPath("usb/ctl").
    bool startControl();
    void stopControl();

    // The port's power switch: off unplugs its devices, on plugs them in
    // again with new device numbers.
    void portPower(int port, bool on);
    // Where "plug port=N" puts a device: the bus and devpath that the
    // product's port mapping turns into port N. False: no such port.
    void setPortPlacer(PortPlacer placer) override;

    // The device plugged under id, or null.
    std::shared_ptr<SimDevice> device(const std::string& id);

    // URB buffer memory against the usbfs limit: false when over it.
    bool charge(size_t n);
    void release(size_t n);

private:
    using Words = std::vector<std::string>;
    struct Cmd {
        const char* name;
        std::string (SimUsbHost::*run)(const SimOptions& kv, const Words& bare);
    };
    static const Cmd kCommands[];

    std::string cmdPlug(const SimOptions& kv, const Words& bare);
    std::string cmdUnplug(const SimOptions& kv, const Words& bare);
    std::string cmdReplug(const SimOptions& kv, const Words& bare);
    std::string cmdPower(const SimOptions& kv, const Words& bare);
    std::string cmdStall(const SimOptions& kv, const Words& bare);
    std::string cmdNak(const SimOptions& kv, const Words& bare);
    std::string cmdCtlTimeout(const SimOptions& kv, const Words& bare);
    std::string cmdFail(const SimOptions& kv, const Words& bare);
    std::string cmdShortIn(const SimOptions& kv, const Words& bare);
    std::string cmdMemLimit(const SimOptions& kv, const Words& bare);
    std::string cmdStats(const SimOptions& kv, const Words& bare);
    std::string cmdList(const SimOptions& kv, const Words& bare);
    std::string cmdSdCard(const SimOptions& kv, const Words& bare);
    std::string cmdThrottle(const SimOptions& kv, const Words& bare);
    std::string cmdIsoStatus(const SimOptions& kv, const Words& bare);

    // Takes mu_ and gives fn's answer for the device named by id=, else the
    // answer for a missing or unknown id.
    using DeviceFn = std::function<std::string(const std::shared_ptr<SimDevice>& d)>;
    std::string withDevice(const SimOptions& kv, const DeviceFn& fn);
    // The same with the device's own lock held as well.
    std::string onDevice(const SimOptions& kv, const std::function<std::string(SimDevice&)>& fn);

    // Under mu_.
    std::string plugLocked(const SimOptions& kv);
    void unplugLocked(const std::shared_ptr<SimDevice>& d);
    SimBus* busLocked(int n);
    int allocDevnum(int bus);
    void broadcast(const std::vector<std::string>& events);
    size_t memLimit();

    std::mutex mu_;  // devices, buses, sources; taken before any device lock
    std::map<std::string, std::shared_ptr<SimDevice>> devs_;
    std::map<int, std::unique_ptr<SimBus>> buses_;
    std::map<int, int> nextDevnum_;
    std::map<int, std::vector<SimOptions>> unpowered_;  // port -> devices switched off
    std::vector<int> sources_;                          // write ends of the uevent pairs
    bool replayed_ = false;
    PortPlacer placer_;
    unsigned long seqnum_ = 0;

    std::atomic<size_t> memUsed_{0};
    std::atomic<long> memLimitMb_{-1};  // "memlimit" override; -1: the usbcore file
    // The usbcore file's value and when it was read (steady clock, ms): read
    // again at most every kMemLimitRereadMs, not for every URB.
    std::atomic<long> fileMb_{-1};
    std::atomic<long long> fileReadMs_{0};

    LineServer ctl_{4096};  // unfinished lines past 4 KiB are dropped
};

// The process's simulated host on the simulated board, else null.
SimUsbHost* simUsbHost();
