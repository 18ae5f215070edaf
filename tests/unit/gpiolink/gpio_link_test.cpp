#include "../platform/board_fixture.h"
#include "gpio_task.h"
#include "iface.h"
#include "net_ns.h"
#include "param_access.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>

using namespace boardtest;

namespace {
// The display queue as it publishes itself (a removal leaves the list).
bool queued(const char* text)
{
    return paramText(pk::disp_erVals).find(text) != std::string::npos;
}

bool setUp(int fd, const char* dev, bool up)
{
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0)
        return false;
    ifr.ifr_flags = short(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
    return ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
}

int displayRequests(const char* text)
{
    int n = 0;
    for (const SimGpioRequest& r : sent(GPIO_SHOW_DISPLAY))
        n += (r.words[0] & int32_t(0xff00ff00)) == int32_t(text[0] << 24 | text[1] << 8);
    return n;
}
}  // namespace

// The link is the namespace's own loopback device: down until the test
// brings it up, as a cable would.
TEST(GpioTaskLink, E5ShownUntilTheLinkComes)
{
    std::string root = makeRoot("295", {"disp_def = AB", "fan_on = off"});
    std::string button = root + "/dev/button0";
    ASSERT_EQ(mkfifo(button.c_str(), 0600), 0);
    EXPECT_CHILD_PASSES(inChild([button] {
        Checks check;
        if (!th::ownNetworkNamespace(false)) {
            std::fprintf(stderr, "no network namespace\n");
            return 1;
        }
        startBoard();
        eth0.name = "lo";
        eth0.openSocket();
        check(!eth0.isRunning(), "no link at start");
        GPioTask* t = new GPioTask;
        t->start(0x8000);
        check(waitUntil([] { return gpio.display && queued("E5"); }, 15000), "E5 queued");
        int e5 = displayRequests("E5"), dflt = displayRequests("AB");
        usleep(2600000);
        check(displayRequests("E5") > e5, "E5 shown again by the refresh");
        check(displayRequests("AB") > dflt, "the default text takes turns with it");
        check(setUp(eth0.fd, "lo", true), "link up");
        // The buttons are opened once the link wait has ended.
        check(waitUntil([&] {
            int fd = open(button.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        }, 5000), "link wait ended");
        // With E5 out of the queue only the default text comes round.
        SimGpioBoard::get().clearRequests();
        gpio.display->refresh();
        gpio.display->refresh();
        check(displayRequests("E5") == 0 && displayRequests("AB") == 2, "E5 removed");
        return check.failed;
    }, 40));
    removeRoot(root);
}
