// usbsim_host: runs the simulated USB host without a server, for debugging
// and demonstrations. It serves the control socket ($APPLIANCE_ROOT/sim/usb/ctl,
// driven with simctl), replays devices.conf and prints every uevent as a
// hexdump until SIGINT or SIGTERM.
#include "paths.h"
#include "simboard.h"
#include "../../src/sim/usb/sim_usbhost.h"
#include <poll.h>
#include <signal.h>
#include <cctype>
#include <cstdio>

namespace {
volatile sig_atomic_t g_stop;

void onSignal(int) { g_stop = 1; }

void hexdump(const char* buf, size_t n)
{
    for (size_t off = 0; off < n; off += 16) {
        std::printf("%08zx ", off);
        for (size_t i = 0; i < 16; ++i) {
            if (off + i < n)
                std::printf(" %02x", static_cast<unsigned char>(buf[off + i]));
            else
                std::printf("   ");
            if (i == 7)
                std::printf(" ");
        }
        std::printf("  |");
        for (size_t i = 0; i < 16 && off + i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(buf[off + i]);
            std::putchar(std::isprint(c) ? c : '.');
        }
        std::printf("|\n");
    }
}
}  // namespace

int main()
{
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    SimUsbHost host;
    if (!host.prepare() || !host.startControl()) {
        std::fprintf(stderr, "usbsim_host: cannot serve %s\n", simPath("usb/ctl").c_str());
        return 1;
    }
    std::unique_ptr<UeventSource> src = host.openUevents();
    if (!src)
        return 1;
    std::printf("usbsim_host: control socket %s\n", simPath("usb/ctl").c_str());
    std::fflush(stdout);
    char buf[8192];
    while (!g_stop) {
        pollfd p{src->fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) != 1)
            continue;
        ssize_t n = src->receive(buf, sizeof buf);
        if (n <= 0)
            continue;
        std::printf("uevent %zd bytes:\n", n);
        hexdump(buf, static_cast<size_t>(n));
        std::fflush(stdout);
    }
    return 0;
}
