// The production side effects. Hooks whose subsystem does not exist yet
// keep a harmless default until that subsystem provides the real call.
#include "applog.h"
#include "cert.h"
#include "param_effects.h"
#include "fileutil.h"
#include "gpio.h"
#include "iface.h"
#include "moni.h"
#include "notify.h"
#include "paths.h"
#include "product.h"
#include "sdslot.h"
#include "supportinfo.h"
#include "task.h"
#include <unistd.h>
#include <cstdio>
#include <atomic>

ParamEffects::~ParamEffects() = default;

// Every line goes to monitoring at Info level as well as to the given categories. Passing the text
// through "%s" keeps any percent signs in it from being read as format directives.
void ParamEffects::log(unsigned categories, int line, const char* text)
{
    logLine(LogLevel::Info, LogSource{"params", "ptable.cpp", line}, kLogMoni | categories, "%s",
            text);
}

bool ParamEffects::notifyTaskExists()
{
    return noti.load() != nullptr;
}

int ParamEffects::tempFile()
{
    return ::tempFile();
}

bool ParamEffects::copyFileToFd(const char* path, int fd)
{
    return ::copyFileToFd(path, fd, nullptr);
}

// The signal is sent only after a successful post. The answer is false when no notify task exists
// or the post is refused.
bool ParamEffects::postBackup(int fd)
{
    if (!noti.load() || !NotiRing::post(evParamBackup, fd))
        return false;
    NotiRing::signal(evParamBackup, -1);
    return true;
}

int ParamEffects::usbPortsPhy()
{
    return int(product_params.usb_ports_phy);
}

void ParamEffects::switchPort(int port, bool on)
{
    gpio.switchPort(port, on);
}

void ParamEffects::setPortLed(int port, int colour, int rate)
{
    gpio.setPortLed(port, colour, rate);
}

void ParamEffects::setRelay(bool on)
{
    gpio.setRelay(on);
}

void ParamEffects::fanControl(bool on)
{
    gpio.fanControl(on ? 1 : 0);
}

void ParamEffects::showWlanLed()
{
    gpio.showWlanLed();
}

bool ParamEffects::hasDisplay()
{
    return gpio.display != nullptr;
}

void ParamEffects::displayShow(const char* text, int flags)
{
    // Shows the first two characters of the text; a one-character text passes its terminating NUL
    // as the second. Null or empty text, or no display, shows nothing.
    if (gpio.display && text && text[0])
        gpio.display->show(text[0], text[1], flags);
}

int ParamEffects::displayDotFlags()
{
    // The sticky dots record the power inputs that failed.
    return gpio.display ? int(gpio.display->state & 0x3) : 0;
}

// The word is both input and output: it passes through the interface's linkState as flags. Without
// an interface, the answer is false and the word is left as it was.
bool ParamEffects::linkState(int* word)
{
    if (!pif)
        return false;
    unsigned flags = unsigned(*word);
    pif->linkState(&flags);
    *word = int(flags);
    return true;
}

int ParamEffects::sdSlotState()
{
    return ::sdSlotState();
}

// The state check and the copy both run under the card mutex, so other holders of that lock cannot
// come between them. When the card is not writable, copy is not called.
bool ParamEffects::onWritableCard(const std::function<void()>& copy)
{
    std::lock_guard<std::mutex> g(sdCardMutex());
    if (sdSlotState() != SD_WRITABLE)
        return false;
    copy();
    return true;
}

void ParamEffects::writeSupportInfo(const char* dir)
{
    writeSupportInfoThrottled(sysPath(dir).c_str());
}

void ParamEffects::syncAll()
{
    ::sync();
}

bool ParamEffects::postSysLogNg()
{
    // True only when at least one task named SysLogNg received the reload.
    return Task::postByName("SysLogNg", &pmReload) > 0;
}

namespace {
// Empty until setSysLogNgStarter registers a function; until then startSysLogNg does nothing.
std::atomic<SysLogNgStarter> g_sysLogNgStarter{nullptr};
}  // namespace

void setSysLogNgStarter(SysLogNgStarter starter)
{
    g_sysLogNgStarter.store(starter);
}

void ParamEffects::startSysLogNg(bool force)
{
    if (SysLogNgStarter start = g_sysLogNgStarter.load())
        start(force);
}

namespace {
std::atomic<WebDavBackupStarter> g_webDavBackupStarter{nullptr};
}  // namespace

void setWebDavBackupStarter(WebDavBackupStarter starter)
{
    g_webDavBackupStarter.store(starter);
}

bool ParamEffects::startWebDavBackup()
{
    WebDavBackupStarter start = g_webDavBackupStarter.load();
    // False both when no starter is registered and when the starter itself fails.
    return start && start();
}

void ParamEffects::deleteKeys()
{
    certDeleteAll();
}

ParamEffects& defaultParamEffects()
{
    // One instance for the process, made on the first call.
    static ParamEffects effects;
    return effects;
}
