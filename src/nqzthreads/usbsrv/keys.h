// Port access keys: the device list with its key proofs, the key check a
// connect shares, the server's side of both proof forms, key schedules and
// their expiry.
//
// Keys are secret parameters: no key text ever goes into a log line, an
// event or a reply.
#pragma once
#include "usbproto.h"
#include <ctime>

struct ioFile;

// Key check result of a key that is valid without a schedule.
constexpr int kKeyAlwaysValid = 1000;

// Opcodes 29 (withProofs) and 2 (the fixed error reply): the number of
// devices listed, or -1 when the connection must end.
int publish_device_descriptors(ioFile* rec, const UsbReqHeader& h, bool withProofs);

// 0: the port needs no key; kKeyAlwaysValid: a proof matched a key valid
// without schedule; a key slot: a proof matched a key valid now by its
// schedule; -1: no proof matched a valid key. form is a UsbProofForm.
int checkPortKeys(int port, int saltValue, int form, const UsbKeyProofList* proofs);

// checkPortKeys for the client of rec with its salt value, guessing
// counted per client address and port (guess_delay.h): every proof sent
// for the port that opens nothing is a failure, a match ends the count.
// While the address waits for the port no proof is looked at and the
// answer is -1, as for a wrong key; one monitoring line per episode.
int checkClientPortKeys(ioFile* rec, int port, int form, const UsbKeyProofList* proofs);

// The server's side of a proof for key slot s: the 13-character DES crypt
// (2 salt characters and 11) into out[14], or the 20-byte SHA-1 digest.
// False when the key is missing or empty.
bool desKeyProof(int keySlot, int saltValue, char* out);
bool shaKeyProof(int keySlot, int saltValue, unsigned char* out);

// Seconds a key with this schedule stays valid at local time now (0: not
// valid now).
int keyScheduleLeft(const char* schedule, bool weekForm, const struct tm& now);
// The same at the wall clock's local time.
int keyScheduleLeft(const char* schedule, bool weekForm);

// True on the models whose keys follow schedules.
bool keySchedulesApply();

// The periodic expiry check: warns owners 300 s before their key runs out
// and takes the devices of its port away once it has.
void expireKeys();
