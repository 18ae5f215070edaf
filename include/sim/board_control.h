// Library: sim.
//
// The simulated board's control socket in the appliance process,
// "$APPLIANCE_ROOT/sim/board.ctl" (tools/usbsim/simctl --socket ...): one
// command per line, one answer line.
//   "ticks +N"  moves the tick clock N ticks on ("ok");
//   "gpio-log"  lists the GPIO requests the board holds (the last 4096 at
//               least): "ok" then "request:w0,w1,..." separated by blanks;
//   "gpio-log clear"  lists them the same way and then forgets them, so
//               that the next listing holds only what came after.
// Only on the simulated board; the process's start-up starts it (the
// simulated USB host serves "sim/usb/ctl" of its own).
#pragma once
#include <string>

// The answer to one of the commands above; handled false for any other.
std::string boardCommand(const std::string& line, bool* handled);
// Serves boardCommand on the socket; false when it cannot be made.
bool startBoardControl();
void stopBoardControl();
