#include "moni_inputs.h"
#include "gpio.h"
#include "gpio_driver.h"
#include "iface.h"
#include "moni.h"
#include "process_state.h"
#include "supervisor.h"
#include "version.h"

#include <atomic>

namespace {
std::atomic<WebDavMoniStarter> g_webDavMoniStarter{nullptr};
}  // namespace

void setWebDavMoniStarter(WebDavMoniStarter starter)
{
    g_webDavMoniStarter.store(starter);
}

void startMoniUpload(int index)
{
    if (WebDavMoniStarter start = g_webDavMoniStarter.load())
        start(index);
}

unsigned moniStatusBits()
{
    uint32_t bits = 0;
    if (gpio.ioctl(GPIO_GET_STATUS, &bits) != 0)
        return 0;
    return bits;
}

int moniFanFailures()
{
    return gpio.fanFailures;
}

int moniCrashes()
{
    return crashes;
}

unsigned moniLinkFlags()
{
    unsigned flags = 0;
    if (IFace* face = pif)
        face->linkState(&flags);
    return flags;
}

bool moniInterfaceUp()
{
    IFace* face = pif;
    return face && face->isUp();
}

int moniStartKind()
{
    return KickOff;
}

unsigned moniFirmwareVersion()
{
    return NqzpSystemParams::linux_version;
}

unsigned moniProgramVersion()
{
    return NqzpSystemParams::sys_version;
}
