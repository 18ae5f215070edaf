// Library: platform.
// The board's GPIO device: tick clock, output lines, LEDs, display.
//
// One process-wide object `gpio` serialises every driver request with its
// mutex, so any thread may call it. Without a device (closed, or no
// "/dev/gpio") requests return -1 and the operations report false.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>

class GpioDriver;

// The two-character display and its queue of texts that take turns.
class LedDisplay {
public:
    // Display flags.
    enum : int {
        DOT2 = 0x1,    // dot after the second character
        DOT1 = 0x2,    // dot after the first character
        QUEUE = 0x4,   // queue the text
        REMOVE = 0x8,  // take the text out of the queue (nothing is shown)
        HOLD = 0x10,   // show and ignore everything else from now on
        BLINK1 = 0x20,
        BLINK2 = 0x40,
    };
    struct Entry {
        char first;  // 0 = free entry
        char second;
        int flags;
    };

    LedDisplay();
    ~LedDisplay();
    // Shows two characters and/or changes the queue; false when the
    // request failed or the queue refused the text.
    bool show(char first, char second, int flags);
    // One turn of the queue: the next queued text, or the default text.
    // Also watches the power-supply inputs.
    bool refresh();
    // The power-supply inputs as the last refresh saw them: bit 0 / bit 1
    // set while supply 1 / 2 delivers (under the display's lock).
    uint32_t supplyInputs();

    Entry entries[8];
    uint32_t state = 0;  // bits 0, 1: sticky dots; 0x10: held
    int current = -1;
    int queued = 0;

private:
    bool showLocked(char first, char second, int flags);
    pthread_mutex_t lock_;
};

class GPio {
public:
    // Opens "/dev/gpio"; true when the device is open.
    bool open();
    // Ports off, all port LEDs blinking, device closed.
    void close();
    bool isOpen() const;
    // One driver request under the device mutex; -1 when the device is closed.
    int ioctl(unsigned long request, void* arg);
    // Ticks (1/100 s) since the first reading.
    int64_t ticks();

    // Reads what the board reports about itself: the port LED and line
    // masks (not on model 295) and creates the display on products with
    // the display feature. False when a mask cannot be read.
    bool probe();
    // The start-up's probe, before any task runs: opens the device and
    // probes; init then takes this answer instead of probing in the GPIO
    // task, so what the probe sets (display, masks) is there before any
    // task reads it. False when the device did not open or the probe failed.
    bool probeBeforeTasks();
    // The board's start-up sequence (display, LED test, buttons, relay,
    // fan, link wait); only inside a task. It takes probeBeforeTasks'
    // answer, else probes itself. False when it could not run.
    bool init();
    // Switches the fan (mode 1 on, 0 off when `fan_on` is off) and checks
    // that it turns; model 295 only. Returns 4 when it turns, else 0.
    int fanControl(int mode);

    bool switchPort(int line, bool on);
    bool setPortLed(int port, int colours, int blinkHz);
    bool setLeds(uint32_t mask, uint32_t value);
    bool setStatusLed(int pattern);
    void activityBlink();
    void showWlanLed();
    int wlanLedMode();
    // Beeps in a thread of its own: kind 1 long, 2 two short, else one short.
    bool beep(int kind);
    void setFan(char mode);
    void setRelay(bool on);
    void powerOff();
    void resetUsbHubs();
    // Model 295: one step of the LED chase (-1 = all segments off).
    bool chaseStep(int step);

    uint32_t portLedMask = 0;
    uint32_t lineMask = 0;
    uint32_t buttonMask = 0;
    std::atomic<bool> ready{false};
    std::atomic<bool> initFailed{false};    // init gave up: ready never comes
    std::atomic<int> buttonCounts[8] = {};  // [i] "0" presses of button i, [4+i] "1" presses
    LedDisplay* display = nullptr;
    std::atomic<int> beepPeriod{0};  // milliseconds of one pulse
    std::atomic<int> beepCount{0};   // pulses still to give
    std::atomic<int> fanFailures{0};  // the GPIO task writes, pages and the log read

    // Tests only: forget the tick base and the fallback state.
    void resetTickClock();

private:
    bool line(int line, bool on);
    bool sendLeds(const int32_t (&words)[5]);

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    // Set and cleared under mutex_; isOpen() reads it without the lock (a
    // task that outlived the stop limit may ask while the end closes it).
    std::atomic<GpioDriver*> driver_{nullptr};
    // probeBeforeTasks' answer (-1: it did not run since the device
    // opened); written before the tasks start, by the main thread.
    int startProbe_ = -1;
};

extern GPio gpio;
// The mode fanControl passes only to check the fan, without switching it.
constexpr int kFanCheck = 2;
// The last switching mode given to GPio::fanControl (0 at start).
extern std::atomic<int> fanMode;
// Switches the USB port power lines from `dsv_ppwr_`, in groups 50 ticks
// apart; only inside a task. False outside one.
bool portsOn();
// Last fan mode given to GPio::setFan ('H', 'L' or 0).
extern char fanOnLH;
