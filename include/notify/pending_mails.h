// Library: notify.
// The events an orderly end could not mail, kept in a small file for the
// next start: its bytes, its reader and the file itself.
//
// The file ("/var/pending_mails.raw", little-endian) is written at the end
// and read and removed once by the notification task's start:
//
//   0  4  "PEND"
//   4  1  version (1)
//   5  1  number of events, 1..16, oldest first
//   6  2  length of the events that follow, in bytes
//   8     per event: event (u32, one bit of evRingEvents), value (i32; -1
//         for a parameter backup), time posted (i64, seconds since the
//         epoch, not negative), the lengths of text1..text4 (four u8, at
//         most 128, 128, 32, 64), then the texts' bytes (no NUL)
//
// Nothing else may follow. The reader refuses anything else whole.
#pragma once
#include "notify.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// One event kept for a mail after the next start.
struct PendingMail {
    NotiEvent event;
    time_t postedAt;
};

constexpr const char* kPendingMailsFile = "/var/pending_mails.raw";
// The most events the file holds: the ring's.
constexpr int kPendingMailsMax = NotiRing::kRingSlots;

// The file's bytes for n events (1..kPendingMailsMax, oldest first).
std::string encodePendingMails(const PendingMail* mails, int n);
// Reads the file's bytes: nullptr when sound (out: the events, oldest
// first), else why not (out empty).
const char* decodePendingMails(const uint8_t* data, size_t size, std::vector<PendingMail>& out);

// Writes the file under the appliance root (a temporary file renamed over
// it). False when it could not be written; no partial file is left.
bool savePendingMails(const PendingMail* mails, int n);
// Reads the file and removes it: 0 no file, 1 read (out filled), -1 the
// file was unusable (why says what was wrong).
int takePendingMails(std::vector<PendingMail>& out, const char** why);
