// Control transfers and the requests that change a device's setup: claim
// and release of an interface (4, 5), clear halt (12), reset (13) and set
// configuration (21).
//
// Control transfers are answered at once, from the descriptor caches where
// possible, else with one synchronous request of at most 1000 ms in the
// requesting client's task. Only the owner changes a connected device; a
// client that does not own a device reaches it only through short-lived
// handles of its own, and only on a port whose rules let any client in.
#pragma once
#include "usbproto.h"
#include <cstdint>
#include <vector>

struct ioFile;

// Largest data stage of a control transfer (wLength is 16 bits).
constexpr uint32_t kCtrlMaxData = 0xFFFF;
// Time-out of every control request sent for a client.
constexpr int kCtrlTimeoutMs = 1000;

// One control transfer of rec (its URB header decoded, the OUT data still
// unread): reads the OUT data, sets the reply's status and error and fills
// in with the IN data. Returns the IN data length (> 0) when data follows
// the reply header, else 0 or -1 (no data; the reply is still written).
int processCtrlReq(ioFile* rec, const UsbUrbHeader& u, UsbReplyHeader& reply, std::vector<uint8_t>& in);

// The control branch of opcode 8: processCtrlReq and its reply (header and
// data in one frame). 0, or -1 when the reply could not be written.
int answerCtrlReq(ioFile* rec, const UsbReqHeader& h, const UsbUrbHeader& u);

// Opcodes 4, 5, 12, 13 and 21.
int opClaimInterface(ioFile* rec, const UsbReqHeader& h);
int opReleaseInterface(ioFile* rec, const UsbReqHeader& h);
int opClearHalt(ioFile* rec, const UsbReqHeader& h);
int opResetDevice(ioFile* rec, const UsbReqHeader& h);
int opSetConfiguration(ioFile* rec, const UsbReqHeader& h);

// Reads and drops n bytes of the request's payload (true for 0).
bool dropPayload(ioFile* rec, uint64_t n);

// True when rec owns the device of slot (connected, rec its owner).
bool ownsDevice(ioFile* rec, int slot);
// Whether a client that does not own the device may touch it: the port
// needs no key, the device's ids are allowed there and the TLS-only rule
// is met.
bool portOpenToAnyClient(ioFile* rec, int slot, int port);

// Registers the handlers of this file's opcodes.
void installControlHandlers();

