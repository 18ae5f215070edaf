// The production side effects. Hooks whose subsystem does not exist yet
// keep a harmless default until that subsystem provides the real call.
#include "param_effects.h"
#include "moni.h"
#include "product.h"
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
    return -1;
}

bool ParamEffects::copyFileToFd(const char*, int)
{
    return false;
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

bool ParamEffects::linkState(int*)
{
    return false;
}

int ParamEffects::sdSlotState()
{
    return 0;
}

void ParamEffects::writeSupportInfo(const char*) {}

void ParamEffects::syncAll()
{
    ::sync();
}

bool ParamEffects::postSysLogNg()
{
    return false;
}

void ParamEffects::startSysLogNg(bool) {}

void ParamEffects::startWebDavBackup() {}

ParamEffects& defaultParamEffects()
{
    static ParamEffects effects;
    return effects;
}
