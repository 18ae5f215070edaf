// Library: platform.
// The support information texts: the banner of uploaded logs and mails,
// the support information file and its copy on the SD card.
#pragma once
#include "build_settings.h"
#include "iobuffer.h"
#include <cstdint>

// Appends the banner (title, names, address, uptime, versions, local time).
void writeInfoBanner(ioBuffer& buf, const char* title);

// Writes the support information file (a file-system path) with an optional
// closing text. Bytes written, -1 when the file cannot be opened.
int writeSupportInfo(const char* path, const char* finalText);

// Writes "<dir>/<default name>.log" at most once every 6000 ticks; a call
// within the interval does nothing and returns true. now < 0: the tick clock.
bool writeSupportInfoThrottled(const char* dir, int64_t now = -1);

// Copies an appliance file under "/etc/certs/" to the same relative path
// under "/var/slot1" when the SD card is in use and writable, then refreshes
// the support information there, all under the card lock. A private key
// (isCardPrivateKey) is copied only when copyPrivateKeys is set. False when
// nothing was copied.
bool sdCardBUp(const char* path, bool copyPrivateKeys = SD_COPY_PRIVATE_KEYS);

// The private-key files that go to the card only with the copy setting:
// "cert_fpkey.pem" and "cert_rpriv.pem" (appliance or card path).
bool isCardPrivateKey(const char* path);

// Tests only: forget when the support information was last written.
void resetSupportInfoStamp();
