// Library: platform.
// The board's GPIO character devices ("/dev/gpio", "/dev/button...").
//
// Every request the process makes to the GPIO and button drivers passes
// through a GpioDriver. On the box it is the kernel device; with the
// simulated board (APPLIANCE_SIM=1) it is the simulation in src/sim/, which
// init installs with setGpioOpener() before any task starts.
#pragma once
#include <cstdint>
#include <memory>

// Request numbers; arguments are host-order 32-bit words unless stated.
enum : unsigned long {
    GPIO_GET_TICKS = 0x80080acb,      // uint64 out: ticks in 1/100 s
    GPIO_LINE_ON = 0x40040ac2,        // uint32: 1 << line
    GPIO_LINE_OFF = 0x40040ac3,       // uint32: 1 << line
    GPIO_ACTIVITY = 0x40040ac8,       // uint32: 7 on model 307, else 1
    GPIO_SET_LEDS = 0x40140aca,       // 5 words: mask, 4 pattern words
    GPIO_SET_LEDS_295 = 0x40240ace,   // 9 words: 3 masks, 3 lit words, 3 pattern words
    GPIO_SHOW_DISPLAY = 0x80140acc,   // 5 words: text word, 4 blink words
    GPIO_GET_STATUS = 0x80040aae,     // uint32 out: supply inputs (bits 0, 1), fan (bit 2)
    GPIO_GET_LED_MASK = 0x80140ac9,   // 5 words, first preset -1: port LED mask out
    GPIO_GET_LINE_MASK = 0x80040ac1,  // uint32 out
    BUTTON_GET_CONFIG = 0x80145c00,   // 5 words on "/dev/button", first preset -1
    BUTTON_SET_CONFIG = 0x40145c01,   // 5 words: timings in words 2 and 3
};

class GpioDriver {
public:
    virtual ~GpioDriver() = default;
    // The request on the device: the ioctl result (-1 with errno on failure).
    virtual int request(unsigned long req, void* arg) = 0;
};

// Opens the device at an appliance path ("/dev/gpio") through the
// installed opener; null when it cannot be opened.
std::unique_ptr<GpioDriver> openGpioDriver(const char* path);

// The board's way of opening a GPIO device. Null puts the default back:
// the kernel's device under sysPath(path).
using GpioOpener = std::unique_ptr<GpioDriver> (*)(const char* path);
void setGpioOpener(GpioOpener opener);

// The button devices ("/dev/buttonN") are FIFOs on the simulated board:
// opened read-write and non-blocking there, so that a test's writer going
// away is no end of file. Off by default (the kernel's read-only device).
void setButtonFifos(bool fifos);
bool buttonFifos();
