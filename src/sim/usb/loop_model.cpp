// "loop": a vendor-class device with bulk OUT 0x01, bulk IN 0x81 and
// interrupt IN 0x83. In loopback mode OUT data comes back on IN through a
// bounded FIFO; "source" produces a counter pattern, "sink" swallows.
#include "sim_descriptors.h"
#include "sim_model.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace {

enum LoopMode { kLoopback = 0, kSource = 1, kSink = 2 };

// Vendor request 2 sets the mode. Counters and the interrupt sequence live for the object's whole
// life.
class LoopModel : public SimModel {
public:
    LoopModel(std::vector<uint8_t> blob, SimIdentity id, size_t fifoCap, int periodMs, bool video)
        : blob_(std::move(blob)), id_(std::move(id)), cap_(fifoCap), period_(periodMs),
          video_(video)
    {
        // Index 0 holds the language list. The other strings exist only for non-empty fields,
        // matching the indices makeLoopModel puts in the device descriptor.
        strings_[0] = {4, 3, 0x09, 0x04};
        if (!id_.manufacturer.empty())
            strings_[1] = stringDescriptor(id_.manufacturer);
        if (!id_.product.empty())
            strings_[2] = stringDescriptor(id_.product);
        if (!id_.serial.empty())
            strings_[3] = stringDescriptor(id_.serial);
    }

    const std::vector<uint8_t>& descriptors() const override { return blob_; }
    const std::map<int, std::vector<uint8_t>>& strings() const override { return strings_; }
    const SimIdentity& identity() const override { return id_; }

    int control(const usb_ctrlrequest& s, uint8_t* data) override
    {
        unsigned len = s.wLength;
        // Vendor IN request 1 returns the 8-byte name, cut to wLength.
        if (s.bRequestType == 0xC0 && s.bRequest == 1) {
            static const char kName[8] = {'S', 'I', 'M', 'L', 'O', 'O', 'P', 0};
            unsigned n = std::min(len, 8u);
            std::memcpy(data, kName, n);
            return static_cast<int>(n);
        }
        // wValue 0 to 2 picks the mode. Clearing the FIFO keeps data queued in loopback from
        // showing up later.
        if (s.bRequestType == 0x40 && s.bRequest == 2) {
            if (s.wValue > kSink)
                return -EPIPE;
            mode_ = s.wValue;
            fifo_.clear();
            return 0;
        }
        // 16 bytes: the OUT byte count, then the IN count, each little-endian 64-bit, cut to
        // wLength.
        if (s.bRequestType == 0xC0 && s.bRequest == 3) {
            uint8_t c[16];
            for (int i = 0; i < 8; ++i) {
                c[i] = static_cast<uint8_t>(bytesOut_ >> (8 * i));
                c[8 + i] = static_cast<uint8_t>(bytesIn_ >> (8 * i));
            }
            unsigned n = std::min(len, 16u);
            std::memcpy(data, c, n);
            return static_cast<int>(n);
        }
        return -EPIPE;
    }

    bool transfer(SimXfer& x, SimClock::time_point now) override
    {
        // A limit of -1 or below means only the buffer length applies.
        int room = x.limit >= 0 ? std::min(x.limit, x.length) : x.length;
        switch (x.ep) {
        case 0x01:
            if (mode_ == kLoopback) {
                // An OUT that would overflow the FIFO is refused whole. Example: cap 1 MiB with 1
                // MiB − 100 queued refuses a 512-byte write.
                if (fifo_.size() + x.length > cap_)
                    return false;
                fifo_.insert(fifo_.end(), x.data, x.data + x.length);
            }
            // Counted in every mode; source and sink accept the data and drop it.
            bytesOut_ += x.length;
            x.actual = x.length;
            return true;
        case 0x81:
            // Sink never completes IN; loopback completes it only when data is queued.
            if (mode_ == kSink || (mode_ == kLoopback && fifo_.empty()))
                return false;
            if (mode_ == kLoopback) {
                // May return less than asked: a 512-byte request with 100 bytes queued gets 100.
                room = static_cast<int>(std::min<size_t>(room, fifo_.size()));
                std::copy(fifo_.begin(), fifo_.begin() + room, x.data);
                fifo_.erase(fifo_.begin(), fifo_.begin() + room);
            } else {
                // From a local start so the compiler can vectorise the fill.
                uint8_t start = pattern_;
                for (int i = 0; i < room; ++i)
                    x.data[i] = static_cast<uint8_t>(start + i);
                // The counter continues across transfers and wraps at 256.
                pattern_ = static_cast<uint8_t>(start + room);
            }
            bytesIn_ += room;
            x.actual = room;
            return true;
        case 0x83: {
            // period 0: a report is always ready (the round-trip benchmark).
            if (period_ > 0 && now < nextInterrupt_) {
                x.retryAt = nextInterrupt_;
                return false;
            }
            // The next report is due one period after this poll, not after the previous due time.
            nextInterrupt_ = now + std::chrono::milliseconds(period_);
            room = std::min(room, 8);
            // The report is interrupts_ in little-endian order, up to 8 bytes.
            for (int i = 0; i < room; ++i)
                x.data[i] = static_cast<uint8_t>(interrupts_ >> (8 * i));
            ++interrupts_;
            x.actual = room;
            return true;
        }
        case 0x82:
            if (!video_)
                return false;
            // Byte i of packet p is (p + i) modulo 256; off advances by each packet's full length.
            for (int p = 0, off = 0; p < x.numPackets; ++p) {
                unsigned n = x.packets[p].length;
                for (unsigned i = 0; i < n; ++i)
                    x.data[off + i] = static_cast<uint8_t>(p + i);
                x.packets[p].actual_length = n;
                x.packets[p].status = 0;
                off += static_cast<int>(n);
                x.actual += static_cast<int>(n);
            }
            return true;
        }
        return false;
    }

    // Clears only the FIFO; mode, counters and pattern survive a reset.
    void reset() override { fifo_.clear(); }

private:
    std::vector<uint8_t> blob_;
    SimIdentity id_;
    std::map<int, std::vector<uint8_t>> strings_;
    size_t cap_;
    int period_;
    bool video_;
    int mode_ = kLoopback;
    std::deque<uint8_t> fifo_;
    uint64_t bytesOut_ = 0, bytesIn_ = 0, interrupts_ = 0;
    uint8_t pattern_ = 0;
    SimClock::time_point nextInterrupt_{};
};

}  // namespace

std::unique_ptr<SimModel> makeLoopModel(const SimOptions& o, std::string* err)
{
    long vid = 0x1209, pid = 0x0001, bcd = 0x0100, fifo = 1 << 20, period = 8, video = 0;
    long maxpower = 100;
    if (!simOptInt(o, "vid", 0, 0xffff, &vid) || !simOptInt(o, "pid", 0, 0xffff, &pid) ||
        !simOptInt(o, "bcd", 0, 0xffff, &bcd) || !simOptInt(o, "fifo", 1, 1L << 30, &fifo) ||
        !simOptInt(o, "period", 0, 255, &period) || !simOptInt(o, "video", 0, 1, &video) ||
        !simOptInt(o, "maxpower", 0, 500, &maxpower)) {
        *err = "bad number";
        return nullptr;
    }
    SimIdentity id{simOpt(o, "manufacturer", "usbsim"), simOpt(o, "product", "Loopback"),
                   simOpt(o, "serial")};
    std::string speed = simOpt(o, "speed", "high");
    // super or 5000 and high or 480 are recognised; anything else is full speed with 64-byte bulk
    // packets and USB 1.1.
    bool super = speed == "super" || speed == "5000";
    bool high = super || speed == "high" || speed == "480";
    uint16_t bulk = super ? 1024 : high ? 512 : 64;
    DescriptorBuilder b;
    b.device(super ? 0x0300 : high ? 0x0200 : 0x0110, 0, 0, 0, 64, vid, pid, bcd, id.manufacturer.empty() ? 0 : 1,
             id.product.empty() ? 0 : 2, id.serial.empty() ? 0 : 3);
    // The descriptor counts power in 2 mA units: maxpower 100 gives 50.
    b.config(1, 0x80, static_cast<uint8_t>(maxpower / 2));
    b.interface(0, 0, 0xFF, 0, 0);
    b.endpoint(0x01, 2, bulk, 0);
    b.endpoint(0x81, 2, bulk, 0);
    // The interval is at least 1 even when period is 0.
    b.endpoint(0x83, 3, 8, static_cast<uint8_t>(std::max(period, 1L)));
    if (video) {
        // Interface 1 has class 14; alternate setting 0 has no endpoint and setting 1 holds
        // isochronous 0x82, 1023 bytes at full speed and 1024 otherwise.
        b.interface(1, 0, 14, 2, 0);
        b.interface(1, 1, 14, 2, 0);
        b.endpoint(0x82, 5, high ? 1024 : 1023, 1);
    }
    return std::unique_ptr<SimModel>(new LoopModel(b.finish(), std::move(id),
                                                   static_cast<size_t>(fifo),
                                                   static_cast<int>(period), video != 0));
}
