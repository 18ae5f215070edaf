// The simulated board's card mounter: the card's content directory
// "$ROOT/sim/sd/card" bind-mounted on the mount point, inside the process's
// private mount namespace. "$ROOT/sim/sd/mode" says how the card behaves:
// "rw" mounts read-write; "ro" refuses read-write (EROFS) and accepts
// read-only; "bad" refuses both. "$ROOT/sim/sd/delay" (milliseconds) makes
// each mount take that long. The source device must exist.
#pragma once
#include "sdcard.h"

class SimSdMounter : public Mounter {
public:
    int mount(const char* source, const char* target, bool readOnly) override;
    int forceUnmount(const char* target) override;
    int detach(const char* target) override;
};

// On the simulated board: moves the process into a private mount namespace
// and makes the simulated mounter the card's mounter. Call before any task
// thread starts (a threaded process cannot change its namespace). False
// (the real mounter stays, and fails without vfat) off the simulated board,
// without root or when the namespace cannot be made.
bool chooseSdMounter();
