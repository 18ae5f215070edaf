// The simulated GPIO and button devices.
#include "sim_gpio.h"
#include "tick_jump.h"
#include "ticks.h"
#include "gpio_driver.h"
#include "simboard.h"
#include "supervisor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
// Argument size in 32-bit words, from the request number's size field.
size_t argWords(unsigned long req)
{
    return ((req >> 16) & 0x3fff) / 4;
}

std::string bitList(uint32_t bits)
{
    std::string s;
    for (int i = 0; i < 32; ++i)
        if (bits & (1u << i))
            s += (s.empty() ? "" : " ") + std::to_string(i);
    return s.empty() ? "-" : s;
}

class SimGpio : public GpioDriver {
public:
    explicit SimGpio(const char* path) : device_(path) {}
    int request(unsigned long req, void* arg) override
    {
        SimGpioBoard& b = SimGpioBoard::get();
        int rc = b.request(device_, req, arg);
        if (rc == 0 && (req == GPIO_LINE_ON || req == GPIO_LINE_OFF))
            b.lineSwitched(req, *static_cast<uint32_t*>(arg));
        return rc;
    }

private:
    std::string device_;
};
}  // namespace

std::unique_ptr<GpioDriver> openSimGpioDriver(const char* path)
{
    // The button configuration device exists only when the board is told
    // so; the single buttons are FIFOs under $APPLIANCE_ROOT/dev.
    std::string p = path ? path : "";
    if (p.compare(0, 11, "/dev/button") == 0 &&
        (p != "/dev/button" || !SimGpioBoard::get().hasButtonDevice()))
        return nullptr;
    SimGpioBoard::get().publish();
    return std::unique_ptr<GpioDriver>(new SimGpio(path));
}

SimGpioBoard& SimGpioBoard::get()
{
    static SimGpioBoard* board = new SimGpioBoard;
    return *board;
}

SimGpioBoard::SimGpioBoard()
{
    // The driver's counter runs from boot; start it somewhere else so that
    // nothing relies on it starting at 0.
    tickBase_ = monotonicMs() / 10 - 123456;
    // Written through once: the ring is resident from the start.
    log_.assign(kSimGpioLogSize, LogEntry{});
}

void SimGpioBoard::logRequest(const std::string& device, unsigned long req, const int32_t* w)
{
    LogEntry& e = log_[logNext_];
    e.atMs = monotonicMs();
    e.request = req;
    const size_t n = std::min(argWords(req), sizeof e.words / sizeof e.words[0]);
    std::copy(w, w + n, e.words);
    e.wordCount = uint8_t(n);
    const size_t len = std::min(device.size(), sizeof e.device - 1);
    std::memcpy(e.device, device.data(), len);
    e.device[len] = 0;
    logNext_ = (logNext_ + 1) % kSimGpioLogSize;
    logCount_ = std::min(logCount_ + 1, kSimGpioLogSize);
}

uint32_t SimGpioBoard::readStatus()
{
    FILE* f = std::fopen(simPath("gpio.status").c_str(), "r");
    if (f) {
        long v;
        if (std::fscanf(f, "%li", &v) == 1)
            status_ = uint32_t(v);
        std::fclose(f);
    }
    return status_;
}

int SimGpioBoard::request(const std::string& device, unsigned long req, void* arg)
{
    std::lock_guard<std::mutex> l(m_);
    int32_t* w = static_cast<int32_t*>(arg);
    bool changed = true;
    int rc = 0;
    bool isButton = device.compare(0, 11, "/dev/button") == 0;

    if (isButton) {
        if (req == BUTTON_GET_CONFIG) {
            w[0] = int32_t(buttonMask_);
            changed = false;
        } else if (req != BUTTON_SET_CONFIG) {
            rc = -1;
        }
    } else {
        switch (req) {
        case GPIO_GET_TICKS:
            if (failTicks_) {
                errno = EIO;
                return -1;
            }
            ++tickReads_;
            *static_cast<uint64_t*>(arg) = uint64_t(monotonicMs() / 10 - tickBase_);
            return 0;  // too frequent to log
        case GPIO_LINE_ON:
            lines_ |= uint32_t(w[0]);
            break;
        case GPIO_LINE_OFF:
            lines_ &= ~uint32_t(w[0]);
            break;
        case GPIO_ACTIVITY:
            // One pulse per USB request: rewriting the file for each would
            // cost the simulated board more than the request itself. The
            // count in the file lags by at most a tenth of a second.
            ++activity_;
            changed = monotonicMs() - lastWriteMs_ >= 100;
            break;
        case GPIO_SET_LEDS: {
            uint32_t mask = uint32_t(w[0]);
            if (mask == 8) {
                std::memcpy(statusLed_, w + 1, sizeof statusLed_);
            } else if (w[2] == 3) {  // blinking pattern
                ledsBlinking_ |= mask;
                blinkMs_ = w[4];
            } else {
                ledsBlinking_ &= ~mask;
                ledsLit_ = (ledsLit_ & ~mask) | (uint32_t(w[1]) & mask);
            }
            break;
        }
        case GPIO_SET_LEDS_295:
            for (int b = 0; b < 3; ++b) {
                uint32_t mask = uint32_t(w[b]);
                if (w[6] == 3) {
                    bankBlink_[b] |= int32_t(mask);
                    blinkMs_ = w[8];
                } else {
                    bankBlink_[b] &= int32_t(~mask);
                    banks_[b] = int32_t((uint32_t(banks_[b]) & ~mask) | (uint32_t(w[3 + b]) & mask));
                }
            }
            break;
        case GPIO_SHOW_DISPLAY: {
            uint32_t t = uint32_t(w[0]);
            display_.clear();
            display_ += char(t >> 24);
            if ((t >> 16) & 0xff)
                display_ += char((t >> 16) & 0xff);
            display_ += char((t >> 8) & 0xff);
            if (t & 0xff)
                display_ += char(t & 0xff);
            std::memcpy(displayBlink_, w + 1, sizeof displayBlink_);
            break;
        }
        case GPIO_GET_STATUS:
            *static_cast<uint32_t*>(arg) = readStatus();
            changed = false;
            break;
        case GPIO_GET_LED_MASK:
            w[0] = int32_t(portLedMask_);
            changed = false;
            break;
        case GPIO_GET_LINE_MASK:
            *static_cast<uint32_t*>(arg) = lineMask_;
            changed = false;
            break;
        default:
            errno = EINVAL;
            rc = -1;
            changed = false;
        }
    }
    logRequest(device, req, w);
    if (changed)
        writeState();
    return rc;
}

void SimGpioBoard::writeState()
{
    std::string dir = simPath("");
    mkdir(dir.c_str(), 0755);
    std::string path = simPath("gpio.state");
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return;
    std::fprintf(f, "# simulated GPIO device, rewritten after every change\n");
    std::fprintf(f, "lines on:        %s\n", bitList(lines_).c_str());
    std::fprintf(f, "port LEDs lit:   %#010x\n", ledsLit_);
    std::fprintf(f, "port LEDs blink: %#010x every %d ms\n", ledsBlinking_, blinkMs_);
    std::fprintf(f, "banks lit:       %#010x %#010x %#010x\n", banks_[0], banks_[1], banks_[2]);
    std::fprintf(f, "banks blink:     %#010x %#010x %#010x\n", bankBlink_[0], bankBlink_[1], bankBlink_[2]);
    std::fprintf(f, "status LED:      %#x %#x %d %d\n", statusLed_[0], statusLed_[1], statusLed_[2],
                 statusLed_[3]);
    std::fprintf(f, "display:         \"%s\" blink %d %d %d %d\n", display_.c_str(), displayBlink_[0],
                 displayBlink_[1], displayBlink_[2], displayBlink_[3]);
    std::fprintf(f, "status inputs:   %#x\n", status_);
    std::fprintf(f, "activity blinks: %d\n", activity_);
    std::fprintf(f, "requests:        %zu\n", logCount_);
    if (logCount_ != 0) {
        const LogEntry& r = log_[(logNext_ + kSimGpioLogSize - 1) % kSimGpioLogSize];
        std::fprintf(f, "last request:    %s %#lx", r.device, r.request);
        for (size_t i = 0; i < r.wordCount; ++i)
            std::fprintf(f, " %#x", uint32_t(r.words[i]));
        std::fprintf(f, "\n");
    }
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
    lastWriteMs_ = monotonicMs();
}

void SimGpioBoard::publish()
{
    std::lock_guard<std::mutex> l(m_);
    writeState();
}

std::vector<SimGpioRequest> SimGpioBoard::requests()
{
    std::lock_guard<std::mutex> l(m_);
    std::vector<SimGpioRequest> out;
    out.reserve(logCount_);
    for (size_t i = 0; i < logCount_; ++i) {
        const LogEntry& e = log_[(logNext_ + kSimGpioLogSize - logCount_ + i) % kSimGpioLogSize];
        out.push_back(SimGpioRequest{e.device, e.request,
                                     std::vector<int32_t>(e.words, e.words + e.wordCount), e.atMs});
    }
    return out;
}

void SimGpioBoard::advanceTicks(int64_t ticks)
{
    // The jump goes to the clock itself: read before the device opened (as
    // in the start-up) or after the counter failed, the clock runs on the
    // process clock and would never see the driver's counter move.
    jumpTicks(ticks);
    // What fell due in the jump runs now, not at the loop's next planned pass.
    wakeSupervisor();
}

void SimGpioBoard::setLineHook(LineHook hook)
{
    std::lock_guard<std::mutex> l(m_);
    lineHook_ = std::move(hook);
}

void SimGpioBoard::lineSwitched(unsigned long req, uint32_t bits)
{
    LineHook hook;
    {
        std::lock_guard<std::mutex> l(m_);
        hook = lineHook_;
    }
    if (!hook)
        return;
    for (int line = 0; line < 32; ++line)
        if (bits & (1u << line))
            hook(line, req == GPIO_LINE_ON);
}

void SimGpioBoard::clearRequests()
{
    std::lock_guard<std::mutex> l(m_);
    logCount_ = logNext_ = 0;
}

void SimGpioBoard::setStatus(uint32_t bits)
{
    std::lock_guard<std::mutex> l(m_);
    status_ = bits;
}

void SimGpioBoard::failTicks(bool fail)
{
    std::lock_guard<std::mutex> l(m_);
    failTicks_ = fail;
}

void SimGpioBoard::setPortLedMask(uint32_t mask)
{
    std::lock_guard<std::mutex> l(m_);
    portLedMask_ = mask;
}

void SimGpioBoard::setLineMask(uint32_t mask)
{
    std::lock_guard<std::mutex> l(m_);
    lineMask_ = mask;
}

void SimGpioBoard::setButtonMask(uint32_t mask)
{
    std::lock_guard<std::mutex> l(m_);
    buttonMask_ = mask;
}

void SimGpioBoard::setButtonDevice(bool present)
{
    std::lock_guard<std::mutex> l(m_);
    buttonDevice_ = present;
}

bool SimGpioBoard::hasButtonDevice()
{
    std::lock_guard<std::mutex> l(m_);
    return buttonDevice_;
}

int64_t SimGpioBoard::tickReads()
{
    std::lock_guard<std::mutex> l(m_);
    return tickReads_;
}

uint32_t SimGpioBoard::lines()
{
    std::lock_guard<std::mutex> l(m_);
    return lines_;
}

std::string SimGpioBoard::displayText()
{
    std::lock_guard<std::mutex> l(m_);
    return display_;
}

void SimGpioBoard::reset()
{
    std::lock_guard<std::mutex> l(m_);
    logCount_ = logNext_ = 0;
    lines_ = ledsLit_ = ledsBlinking_ = 0;
    status_ = 0;
    failTicks_ = false;
    portLedMask_ = 0x00ffff00;
    lineMask_ = 0xffffffff;
    buttonMask_ = 0;
    buttonDevice_ = false;
    blinkMs_ = activity_ = 0;
    std::memset(statusLed_, 0, sizeof statusLed_);
    std::memset(banks_, 0, sizeof banks_);
    std::memset(bankBlink_, 0, sizeof bankBlink_);
    std::memset(displayBlink_, 0, sizeof displayBlink_);
    display_.clear();
}
