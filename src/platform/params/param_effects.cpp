// The production side effects. Hooks whose subsystem does not exist yet
// keep a harmless default until that subsystem provides the real call.
#include "param_effects.h"
#include "fileutil.h"
#include "iface.h"
#include "moni.h"
#include "paths.h"
#include "product.h"
#include "sdslot.h"
#include "supportinfo.h"
#include "task.h"
#include <unistd.h>
#include <cstdio>

ParamEffects::~ParamEffects() = default;

void ParamEffects::log(unsigned categories, int line, const char* text)
{
    mprintf(categories, "ptable.cpp", line, "%s", text);
}

bool ParamEffects::notifyTaskExists()
{
    return false;
}

int ParamEffects::tempFile()
{
    return ::tempFile();
}

bool ParamEffects::copyFileToFd(const char* path, int fd)
{
    return ::copyFileToFd(path, fd, nullptr);
}

bool ParamEffects::postBackup(int)
{
    return false;
}

int ParamEffects::usbPortsPhy()
{
    return int(product_params.usb_ports_phy);
}

void ParamEffects::switchPort(int, bool) {}

void ParamEffects::setPortLed(int, int, int) {}

void ParamEffects::setRelay(bool) {}

void ParamEffects::fanControl(bool) {}

void ParamEffects::showWlanLed() {}

bool ParamEffects::hasDisplay()
{
    return false;
}

void ParamEffects::displayShow(const char*, int) {}

int ParamEffects::displayDotFlags()
{
    return 0;
}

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
    return SND::slots.state;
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
    PipeMsg msg = pmDoHUp;
    return Task::postByName("SysLogNg", &msg) > 0;
}

void ParamEffects::startSysLogNg(bool) {}

void ParamEffects::startWebDavBackup() {}

ParamEffects& defaultParamEffects()
{
    static ParamEffects effects;
    return effects;
}
