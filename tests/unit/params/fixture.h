// A small parameter table with the classes and flags of the real
// definitions, a recording stand-in for the side effects, and a temporary
// appliance root.
#pragma once
#include "param.h"
#include "param_effects.h"
#include "ptable.h"
#include <memory>
#include <string>
#include <vector>

// Fresh objects for one table (a few dozen, real keys and flags, plus the
// fixture-only unchecked text "fx_text").
std::vector<Param*> fixtureParams();

class RecordingEffects : public ParamEffects {
public:
    std::vector<std::string> calls;
    std::vector<std::string> logs;  // "<categories>:<line>:<text>"

    bool notifyExists = false;
    bool postOk = true;
    int ports = 4;
    bool display = true;
    int dots = 0;
    bool haveIface = true;
    int linkWord = 17;
    int slot = 0;
    bool syslogRunning = false;
    std::vector<int> backupFds;

    ~RecordingEffects() override;
    void log(unsigned categories, int line, const char* text) override;
    bool notifyTaskExists() override { return notifyExists; }
    int tempFile() override;
    bool copyFileToFd(const char* path, int fd) override;
    bool postBackup(int fd) override;
    int usbPortsPhy() override { return ports; }
    void switchPort(int port, bool on) override;
    void setPortLed(int port, int colour, int rate) override;
    void setRelay(bool on) override;
    void fanControl(bool on) override;
    void showWlanLed() override;
    bool hasDisplay() override { return display; }
    void displayShow(const char* text, int flags) override;
    int displayDotFlags() override { return dots; }
    bool linkState(int* word) override;
    int sdSlotState() override { return slot; }
    void writeSupportInfo(const char* dir) override;
    void syncAll() override {}
    bool postSysLogNg() override;
    void startSysLogNg(bool force) override;
    bool startWebDavBackup() override;
    void deleteKeys() override;

    bool called(const std::string& c) const;
    void reset() { calls.clear(); logs.clear(); }
};

// A table over fixtureParams() with its own recording effects; deletes its
// objects at the end.
struct FixtureTable {
    RecordingEffects fx;
    PTable table;
    FixtureTable() : table(fixtureParams(), &fx) {}
    ~FixtureTable() { table.clear(); }
    Param* operator[](const char* key) { return table.ref(key); }
};

// A temporary $APPLIANCE_ROOT with etc/, var/slot1/ and tmp/; removed at
// the end.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    const std::string& path() const { return root_; }
    std::string file(const char* appliancePath) const { return root_ + appliancePath; }
    std::string read(const char* appliancePath) const;
    void write(const char* appliancePath, const std::string& text) const;
    bool exists(const char* appliancePath) const;

private:
    std::string root_;
};
