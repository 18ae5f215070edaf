// Library: platform.
// Boot confirmation: the first accept of the process tells the boot loader
// that the running software works (boot-status words, include/platform/update.h).
#pragma once

// Marks the running system as good in the boot-status words of
// "/dev/mtdblock0" (BS_FAIL -> BS_OK) and "/dev/mtdblock1" (BS_OK ->
// BS_BACKUP unless the running one is the backup). Acts on the first call
// of the process only (later calls return 0 at once); 0, or -1 when a
// device cannot be opened, read or written. Any thread may call it.
// While the confirmation is held it only notes the call and returns 0.
int confirmBoot();
// The start-up holds the confirmation until every service the box cannot
// do without runs; a process whose start-up found one dead never confirms,
// so that the boot loader falls back after a broken update. The release
// runs the confirmation when a listener asked for it meanwhile.
void holdBootConfirm();
void releaseBootConfirm();
