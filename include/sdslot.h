// The SD card slot as other subsystems see it.
#pragma once

// Slot state: 0 removed, 1 mount failed, 2 read-only, 3 writable.
int sdSlotState();
