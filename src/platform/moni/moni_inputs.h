// What the log reads from the board, the network and the process, and the
// upload it starts: one call each, so that the log does not depend on how
// those parts are built.
#pragma once

// GPIO status bits (bits 0, 1 power-supply inputs, bit 2 fan turning); 0
// when the GPIO device is not open.
unsigned moniStatusBits();
// Consecutive fan checks without rotation.
int moniFanFailures();
// Link-state word of the active interface.
unsigned moniLinkFlags();
// True when the active interface exists and is up.
bool moniInterfaceUp();
// Start kind of the process ("KickOff"), crash count, firmware number and
// program version word.
int moniStartKind();
int moniCrashes();
unsigned moniFirmwareVersion();
unsigned moniProgramVersion();

// Starts the WebDAV upload of finished log file index through the starter
// installed with setWebDavMoniStarter (moni.h); nothing without one.
void startMoniUpload(int index);
