// Library: sdcard.
//
// Volume label of a FAT12/16/32 file system, written straight onto its block
// device (or image file). The boot sector is checked the way a FAT checker
// does, its warnings go to standard output, a damaged FAT32 information
// sector is repaired, and the label goes into the boot sector (and its FAT32
// backup) and into the root directory's volume-label entry.
//
// Every write is queued and applied at the end; a refused file system is
// left byte for byte as it was. Reads during the run see the queued writes.
// Not thread-safe per device: one caller at a time.
#pragma once

// True when the label (at most 11 characters, padded with blanks) was
// written. The entry's time stamp is the local time of the wall clock.
bool fatLabel(const char* device, const char* label);
