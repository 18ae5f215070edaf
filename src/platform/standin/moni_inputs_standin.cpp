// STAND-IN until the GPIO device, the network interfaces and the process
// state exist: the log's board and process inputs are plain values that
// tests set. Replaced in place by calls into those parts.
#include "../moni/moni_inputs.h"
#include "moni_standin.h"

MoniBoardStandin moniBoard;

unsigned moniStatusBits() { return moniBoard.statusBits; }
int moniFanFailures() { return moniBoard.fanFailures; }
unsigned moniLinkFlags() { return moniBoard.linkFlags; }
bool moniInterfaceUp() { return moniBoard.interfaceUp; }
int moniStartKind() { return moniBoard.startKind; }
int moniCrashes() { return moniBoard.crashes; }
unsigned moniFirmwareVersion() { return moniBoard.firmware; }
unsigned moniProgramVersion() { return moniBoard.version; }
