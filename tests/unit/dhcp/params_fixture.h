// The process's parameter table for the DHCP tests: real definitions, side
// effects that do nothing, the files under a temporary appliance root, and
// the values the client writes put back to their defaults before each test.
#pragma once
#include "param_effects.h"

#include <string>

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
    void startWebDavBackup() override {}
};

// Installs the quiet effects and a fresh root (once per process), and sets
// every parameter the client touches back to its default, committed.
void resetDhcpParams();
// The appliance root of the process ($APPLIANCE_ROOT).
const std::string& dhcpTestRoot();
// Key = value lines of the saved parameter file ("" when absent).
std::string savedParam(const std::string& key);
