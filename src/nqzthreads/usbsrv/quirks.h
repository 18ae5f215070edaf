// Per-device workarounds: a fixed table of vendor/product ids with the
// workaround bits that change how the server treats those devices.
#pragma once
#include "usbproto.h"
#include <cstddef>
#include <cstdint>

// Workaround bits.
enum UsbQuirk : uint32_t {
    quirkReadString3 = 0x400,          // also read string 3 when probing
    quirkNone800 = 0x800,
    quirkNoResetRequest = 0x1000,      // reset request (13) does nothing
    quirkNone2000 = 0x2000,
    quirkReleaseUsbfsReset = 0x4000,   // release resets with USBDEVFS_RESET
    quirkFirstConfigCurrent = 0x8000,  // after probing, configuration 0 is current
    quirkNoClearHalt = 0x10000,        // clear halt does nothing
    quirkClearHaltResetEp = 0x20000,   // clear halt uses USBDEVFS_RESETEP
    quirkConfig1MarkOnly = 0x40000,    // set configuration 1 only marks it current
    quirkReleasePowerOff = 0x80000,    // port off for 100 ticks after a release
    quirkNoStringEE = 0x100000,        // string 0xEE is never requested
    quirkReleaseNoReset = 0x200000,    // release does not reset the device
    quirkResetFailPowerOff = 0x400000, // failed or skipped release reset: port off 400 ticks
    quirkAlwaysSetConfig = 0x800000,   // set configuration even when already current
    quirkConfigResetFirst = 0x1000000, // value above 1: reset request 0x5520 first
    quirkConfigZeroFirst = 0x2000000,  // set configuration 0 first
    quirkCtrlTimeoutReset = 0x4000000, // control transfer time-out resets the device
    quirkConfig0Reset = 0x8000000,     // configuration 0 sends reset request 0x5520
    quirkReleaseEnodevEnd = 0x10000000,// release reset failing with ENODEV: no power cycle
    quirkResetRequest5520 = 0x20000000,// reset request (13) uses 0x5520
    quirkLastReleaseOff200 = 0x40000000, // last release with no off time: port off 200 ticks
    quirkLastReleaseOff300 = 0x80000000, // as above with 300 ticks (wins)
};

// True when a workaround row has a bit of mask and names the device of this
// cached 18-byte device descriptor (USB byte order): the row's vendor equals
// idVendor and its product is 0 (any) or equals idProduct.
bool hasQuirk(const uint8_t descriptor[kUsbDescriptorSize], uint32_t mask);
