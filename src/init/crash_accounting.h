// The state files that tell a start whether the previous run crashed.
#pragma once

// Reads "/var/crashes", creates "/var/alive" or counts a crash.
void accountCrashes();
// Removes "/var/alive": the very last step of an orderly end.
void markOrderlyEnd();
