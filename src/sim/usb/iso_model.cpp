// "iso": an isochronous source. Interface 1, alternate setting 1, holds
// isochronous IN 0x83; every packet's actual length comes from a repeating
// pattern and its data lands at the packet's full-length position, as the
// kernel lays it out. "isostatus" gives the next packets an error status.
#include "sim_descriptors.h"
#include "sim_model.h"
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint8_t kIsoIn = 0x83;
constexpr uint16_t kMaxPacket = 192;

// Packet lengths cycle through the pattern across transfers, not per transfer.
class IsoModel : public SimModel {
public:
    IsoModel(std::vector<uint8_t> blob, const SimIds& ids, std::vector<long> pattern)
        : blob_(std::move(blob)), id_(ids.strings), strings_(ids.stringTable()),
          pattern_(std::move(pattern))
    {
    }

    const std::vector<uint8_t>& descriptors() const override { return blob_; }
    const std::map<int, std::vector<uint8_t>>& strings() const override { return strings_; }
    const SimIdentity& identity() const override { return id_; }
    int control(const usb_ctrlrequest&, uint8_t*) override { return -EPIPE; }

    bool transfer(SimXfer& x, SimClock::time_point) override
    {
        if (x.ep != kIsoIn)
            return false;
        x.actual = 0;
        // off advances by each packet's requested length, not its actual one. Example: three
        // 192-byte packets with pattern {10, 0, 7} put 10 bytes at 0, none at 192 and 7 at 384, so
        // x.actual is 17.
        for (int p = 0, off = 0; p < x.numPackets; ++p) {
            usbdevfs_iso_packet_desc& d = x.packets[p];
            // The pattern value is capped at the length the packet asked for.
            unsigned n = std::min<unsigned>(d.length, static_cast<unsigned>(pattern_[next_]));
            next_ = (next_ + 1) % pattern_.size();
            // Each packet's bytes say which packet of the stream they are.
            for (unsigned i = 0; i < n; ++i)
                x.data[off + static_cast<int>(i)] = static_cast<uint8_t>(sequence_ + i);
            ++sequence_;
            d.actual_length = n;
            d.status = 0;
            // With badLeft_ at -1 it never counts down, so every later packet gets the status.
            if (badLeft_ != 0) {
                d.status = static_cast<unsigned>(badStatus_);
                if (badLeft_ > 0)
                    --badLeft_;
            }
            off += static_cast<int>(d.length);
            x.actual += static_cast<int>(n);
        }
        return true;
    }

    std::string command(const std::string& verb, const SimOptions& kv) override
    {
        if (verb != "isostatus")
            return SimModel::command(verb, kv);
        long ep = 0, status = 0, count = 1;
        // ep and status must be given; count defaults to 1.
        if (!kv.count("ep") || !simOptInt(kv, "ep", 0, 255, &ep) || !kv.count("status") ||
            !simOptInt(kv, "status", -4095, 0, &status) || !simOptInt(kv, "count", -1, 1000000, &count))
            return "err bad number";
        if (ep != kIsoIn)
            return "err not an isochronous endpoint";
        for (const auto& w : kv)
            if (w.first != "id" && w.first != "ep" && w.first != "status" && w.first != "count")
                return "err unknown option " + w.first;
        badStatus_ = static_cast<int>(status);
        // Status 0 clears the error, and count 0 marks no packets.
        badLeft_ = status == 0 ? 0 : count;
        return "ok";
    }

    // Rewinds only the pattern; the sequence and any pending error status are kept.
    void reset() override { next_ = 0; }

private:
    std::vector<uint8_t> blob_;
    SimIdentity id_;
    std::map<int, std::vector<uint8_t>> strings_;
    std::vector<long> pattern_;
    size_t next_ = 0;
    unsigned long sequence_ = 0;
    int badStatus_ = 0;
    long badLeft_ = 0;  // packets still to get badStatus_; -1: all
};

}  // namespace

std::unique_ptr<SimModel> makeIsoModel(const SimOptions& o, std::string* err)
{
    SimIds ids;
    ids.pid = 0x0003;
    ids.strings = {"usbsim", "Isochronous source", ""};
    std::vector<long> pattern{10, 0, 7};
    if (!simIdOptions(o, &ids, err))
        return nullptr;
    if (!simOptList(o, "pattern", 0, kMaxPacket, &pattern)) {
        *err = "bad pattern";
        return nullptr;
    }
    DescriptorBuilder b;
    ids.device(b);
    b.config(1, 0x80, static_cast<uint8_t>(ids.maxPower / 2));
    b.interface(0, 0, 0xFF, 0, 0);
    b.interface(1, 0, 0xFF, 0, 0);
    // Alternate setting 0 of interface 1 has no endpoint; setting 1 carries the isochronous one.
    b.interface(1, 1, 0xFF, 0, 0);
    b.endpoint(kIsoIn, 5, kMaxPacket, 1);
    return std::unique_ptr<SimModel>(new IsoModel(b.finish(), ids, std::move(pattern)));
}
