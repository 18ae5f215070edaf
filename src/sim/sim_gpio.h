// Library: sim.
// The simulated board's GPIO hardware (APPLIANCE_SIM=1).
//
// One board per process holds the output lines, LEDs, display text and
// status inputs that the requests change, and a log of the last
// kSimGpioLogSize requests with their argument words (a ring taken whole at
// the start: a long run, one activity pulse per USB request, neither grows
// nor scatters the process's memory). After each request that changes something the state
// is written, readable by a person, to $APPLIANCE_ROOT/sim/gpio.state.
// The status inputs can also be set from outside by writing a number to
// $APPLIANCE_ROOT/sim/gpio.status.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SimGpioRequest {
    std::string device;           // "/dev/gpio", "/dev/button", ...
    unsigned long request;
    std::vector<int32_t> words;   // argument words after the request
    int64_t atMs;                 // CLOCK_MONOTONIC milliseconds
};

constexpr size_t kSimGpioLogSize = 4096;

class SimGpioBoard {
public:
    static SimGpioBoard& get();

    int request(const std::string& device, unsigned long req, void* arg);

    // Test and control side. The logged requests, oldest first.
    std::vector<SimGpioRequest> requests();
    void clearRequests();
    void setStatus(uint32_t bits);
    void failTicks(bool fail);
    void setPortLedMask(uint32_t mask);
    void setLineMask(uint32_t mask);
    void setButtonMask(uint32_t mask);
    // Whether "/dev/button" (the button configuration device) exists; it
    // answers the configuration read with the button mask. Absent at start.
    void setButtonDevice(bool present);
    bool hasButtonDevice();
    uint32_t lines();
    // Successful tick counter reads (they are not logged).
    int64_t tickReads();
    std::string displayText();
    // Writes the state file now.
    void publish();
    // Back to the power-on state (lines off, LEDs dark, log empty).
    void reset();
    // Moves the tick clock on by ticks, whatever it reads (tests of timed
    // duties; "ticks +N" on the board's control socket).
    void advanceTicks(int64_t ticks);
    // Called, outside the board lock, for every output line a request
    // switched (the simulated USB host follows the port power lines).
    using LineHook = std::function<void(int line, bool on)>;
    void setLineHook(LineHook hook);
    void lineSwitched(unsigned long req, uint32_t bits);

private:
    SimGpioBoard();
    void writeState();
    uint32_t readStatus();

    // One logged request; no allocation of its own.
    struct LogEntry {
        int64_t atMs;
        unsigned long request;
        int32_t words[9];  // the longest argument: GPIO_SET_LEDS_295
        uint8_t wordCount;
        char device[16];  // "/dev/gpio", "/dev/button"
    };
    void logRequest(const std::string& device, unsigned long req, const int32_t* w);

    std::mutex m_;
    std::vector<LogEntry> log_;  // kSimGpioLogSize entries, a ring
    size_t logNext_ = 0;         // where the next request goes
    size_t logCount_ = 0;        // how many entries hold a request
    uint32_t lines_ = 0;
    uint32_t status_ = 0;  // a set bit 0/1 = that power input failed; bit 2 = fan turning
    bool failTicks_ = false;
    uint32_t portLedMask_ = 0x00ffff00;
    uint32_t lineMask_ = 0xffffffff;
    uint32_t buttonMask_ = 0;
    bool buttonDevice_ = false;
    uint32_t ledsLit_ = 0;
    uint32_t ledsBlinking_ = 0;
    int32_t blinkMs_ = 0;
    int32_t statusLed_[4] = {};
    int32_t banks_[3] = {};     // model 295: lit bits of banks 0-2
    int32_t bankBlink_[3] = {}; // model 295: blinking bits of banks 0-2
    std::string display_;
    int32_t displayBlink_[4] = {};
    int activity_ = 0;
    int64_t lastWriteMs_ = 0;
    int64_t tickBase_ = 0;
    int64_t tickReads_ = 0;
    LineHook lineHook_;
};

class GpioDriver;
// The simulated board's device at an appliance path ("/dev/gpio"), which
// selectBoard() installs as core's GPIO opener.
std::unique_ptr<GpioDriver> openSimGpioDriver(const char* path);
