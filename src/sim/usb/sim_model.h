// Device models behind the simulated host controller. The core answers the
// standard requests from a model's descriptors and strings; the model serves
// class and vendor requests and moves the data of its endpoints.
#pragma once
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

using SimClock = std::chrono::steady_clock;

class DescriptorBuilder;

// The key=value words of a plug command.
using SimOptions = std::map<std::string, std::string>;

// One transfer as the model sees it: the data lives inside the simulator
// (or in a mapped region), never in the caller's buffer.
struct SimXfer {
    uint8_t ep = 0;
    uint8_t type = 0;         // USBDEVFS_URB_TYPE_*
    uint8_t* data = nullptr;  // OUT: the bytes to consume; IN: room to fill
    int length = 0;
    int limit = -1;           // IN: at most this many bytes (a scripted short read)
    int actual = 0;
    int status = 0;
    usbdevfs_iso_packet_desc* packets = nullptr;
    int numPackets = 0;
    SimClock::time_point retryAt = SimClock::time_point::max();  // when still pending
    // Endpoints the device halts with this transfer (a protocol error); they
    // stall until the host clears the halt.
    std::vector<uint8_t> halt;
};

struct SimIdentity {
    std::string manufacturer, product, serial;  // empty: the device has none
};

class SimModel {
public:
    virtual ~SimModel() = default;
    // The sysfs "descriptors" blob.
    virtual const std::vector<uint8_t>& descriptors() const = 0;
    // String descriptors by index, raw; index 0 is the language table.
    virtual const std::map<int, std::vector<uint8_t>>& strings() const = 0;
    virtual const SimIdentity& identity() const = 0;
    // A class or vendor request (or a standard one the core does not answer):
    // IN bytes written to data, or -errno (-EPIPE stalls).
    virtual int control(const usb_ctrlrequest& setup, uint8_t* data) = 0;
    // Moves one transfer: true when it completed (actual and status set),
    // false while the device holds it off (retryAt may say when to ask again).
    virtual bool transfer(SimXfer& x, SimClock::time_point now) = 0;
    // A bus reset of the device.
    virtual void reset() {}
    // A control-socket command meant for one kind of model ("isostatus"):
    // "ok ..." or "err ...". The rest do not take it.
    virtual std::string command(const std::string& verb, const SimOptions&)
    {
        return "err " + verb + " does not apply to this model";
    }
};

// The model named by "model=" with the plug options; nullptr with *err set
// when the name or an option is unknown or bad.
std::unique_ptr<SimModel> makeSimModel(const SimOptions& opts, std::string* err);

// Option helpers shared by the models: false when present but malformed.
bool simOptInt(const SimOptions& o, const char* key, long lo, long hi, long* v);
std::string simOpt(const SimOptions& o, const char* key, const char* def = "");
// A list of numbers "10,0,7" in [lo, hi]: false when empty or malformed.
bool simOptList(const SimOptions& o, const char* key, long lo, long hi, std::vector<long>* v);

// The identity words every model that describes itself takes: vid, pid, bcd,
// manufacturer, product, serial, maxpower, and the speed it runs at.
struct SimIds {
    long vid = 0x1209, pid = 0x0001, bcd = 0x0100, maxPower = 100;
    SimIdentity strings;
    bool high = true;    // high or super speed
    bool super = false;  // super speed (USB 3 descriptors, 1024-byte bulk packets)
    // The device descriptor; its string indexes follow the strings present.
    void device(DescriptorBuilder& b, uint8_t cls = 0) const;
    // Bulk max packet size at this speed.
    uint16_t bulkPacket() const { return super ? 1024 : high ? 512 : 64; }
    std::map<int, std::vector<uint8_t>> stringTable() const;
};
// Reads the identity words over the defaults in *ids: false with *err set.
bool simIdOptions(const SimOptions& o, SimIds* ids, std::string* err);
