// "hid": a boot keyboard. Interrupt IN 0x81 carries one 8-byte report every
// period ms: a key pressed, then released, walking through the letters.
#include "sim_descriptors.h"
#include "sim_model.h"
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The boot keyboard report descriptor: modifiers, a reserved byte, five LED
// outputs and six key codes.
const uint8_t kReportDescriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

constexpr uint8_t kHidDescriptorType = 0x21;
constexpr uint8_t kReportDescriptorType = 0x22;
constexpr int kReportSize = 8;
constexpr uint8_t kKeyA = 4;  // usage of the letter a

std::vector<uint8_t> hidDescriptor()
{
    return {9, kHidDescriptorType, 0x11, 0x01, 0, 1, kReportDescriptorType,
            static_cast<uint8_t>(sizeof kReportDescriptor), 0};
}

class HidModel : public SimModel {
public:
    HidModel(std::vector<uint8_t> blob, const SimIds& ids, long periodMs)
        : blob_(std::move(blob)), id_(ids.strings), strings_(ids.stringTable()),
          period_(std::chrono::milliseconds(periodMs)), next_(SimClock::now() + period_)
    {
    }

    const std::vector<uint8_t>& descriptors() const override { return blob_; }
    const std::map<int, std::vector<uint8_t>>& strings() const override { return strings_; }
    const SimIdentity& identity() const override { return id_; }

    int control(const usb_ctrlrequest& s, uint8_t* data) override
    {
        auto give = [&](const uint8_t* p, size_t n) {
            n = std::min<size_t>(n, s.wLength);
            if (n)
                std::memcpy(data, p, n);
            return static_cast<int>(n);
        };
        switch (s.bRequestType << 8 | s.bRequest) {
        case 0x8106:  // GET_DESCRIPTOR of the interface
            if (s.wValue >> 8 == kReportDescriptorType)
                return give(kReportDescriptor, sizeof kReportDescriptor);
            if (s.wValue >> 8 == kHidDescriptorType) {
                std::vector<uint8_t> d = hidDescriptor();
                return give(d.data(), d.size());
            }
            return -EPIPE;
        case 0x210A:  // SET_IDLE: the upper byte in 4 ms units
            idle_ = static_cast<uint8_t>(s.wValue >> 8);
            return 0;
        case 0xA102:  // GET_IDLE
            return give(&idle_, 1);
        case 0x210B:  // SET_PROTOCOL: 0 boot, 1 report; both look the same here
            if (s.wValue > 1)
                return -EPIPE;
            protocol_ = static_cast<uint8_t>(s.wValue);
            return 0;
        case 0xA103:  // GET_PROTOCOL
            return give(&protocol_, 1);
        case 0xA101:  // GET_REPORT: the input report now held
            if (s.wValue >> 8 != 1)
                return -EPIPE;
            return give(report_, sizeof report_);
        case 0x2109:  // SET_REPORT: the LED output report is taken and ignored
            return s.wValue >> 8 == 2 ? 0 : -EPIPE;
        }
        return -EPIPE;
    }

    bool transfer(SimXfer& x, SimClock::time_point now) override
    {
        if (x.ep != 0x81)
            return false;
        if (now < next_) {
            x.retryAt = next_;
            return false;
        }
        // Keep the cadence without catching up on reports nobody polled for.
        next_ += period_;
        if (next_ <= now)
            next_ = now + period_;
        std::memset(report_, 0, sizeof report_);
        if (count_ % 2 == 0)
            report_[2] = static_cast<uint8_t>(kKeyA + (count_ / 2) % 26);
        ++count_;
        int room = x.limit >= 0 ? std::min(x.limit, x.length) : x.length;
        x.actual = std::min(room, kReportSize);
        std::memcpy(x.data, report_, static_cast<size_t>(x.actual));
        return true;
    }

private:
    std::vector<uint8_t> blob_;
    SimIdentity id_;
    std::map<int, std::vector<uint8_t>> strings_;
    SimClock::duration period_;
    SimClock::time_point next_;
    uint8_t report_[kReportSize] = {};
    uint8_t idle_ = 0;
    uint8_t protocol_ = 1;
    unsigned long count_ = 0;
};

}  // namespace

std::unique_ptr<SimModel> makeHidModel(const SimOptions& o, std::string* err)
{
    SimIds ids;
    ids.pid = 0x0002;
    ids.strings = {"usbsim", "Keyboard", ""};
    long period = 1000;
    if (!simIdOptions(o, &ids, err))
        return nullptr;
    if (!simOptInt(o, "period", 1, 3600000, &period)) {
        *err = "bad number";
        return nullptr;
    }
    DescriptorBuilder b;
    ids.device(b);
    b.config(1, 0xA0, static_cast<uint8_t>(ids.maxPower / 2));
    b.interface(0, 0, 3, 1, 1);
    b.extra(hidDescriptor());
    b.endpoint(0x81, 3, kReportSize, 10);
    return std::unique_ptr<SimModel>(new HidModel(b.finish(), ids, period));
}
