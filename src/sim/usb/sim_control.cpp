// The text control socket of the simulated host: one command per line,
// one answer line per command. Bad lines get "err ..." and the socket
// carries on.
#include "paths.h"
#include "sim_usbhost.h"
#include "simboard.h"

bool SimUsbHost::startControl()
{
    return ctl_.start(simPath("usb/ctl"), [this](const std::string& line) { return command(line); });
}

void SimUsbHost::stopControl()
{
    ctl_.stop();
}
