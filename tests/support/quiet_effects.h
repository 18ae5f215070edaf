// Parameter side effects that do nothing: a fuzz target, a test or a
// benchmark with the real parameter table must not switch ports, write
// logs or start services whatever it sets.
#pragma once
#include "param_effects.h"

namespace th {

class QuietEffects : public ParamEffects {
public:
    void log(unsigned, int, const char*) override {}
    bool notifyTaskExists() override { return false; }
    int tempFile() override { return -1; }
    bool copyFileToFd(const char*, int) override { return false; }
    bool postBackup(int) override { return false; }
    int usbPortsPhy() override { return 4; }
    void switchPort(int, bool) override {}
    void setPortLed(int, int, int) override {}
    void setRelay(bool) override {}
    void fanControl(bool) override {}
    void showWlanLed() override {}
    bool hasDisplay() override { return false; }
    void displayShow(const char*, int) override {}
    int displayDotFlags() override { return 0; }
    bool linkState(int*) override { return false; }
    int sdSlotState() override { return 0; }
    void writeSupportInfo(const char*) override {}
    void syncAll() override {}
    bool postSysLogNg() override { return false; }
    void startSysLogNg(bool) override {}
    bool startWebDavBackup() override { return false; }
};

}  // namespace th
