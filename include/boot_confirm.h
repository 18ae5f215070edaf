// Library: platform.
// Boot confirmation: the first accept of the process tells the boot loader
// that the running software works.
#pragma once

// Marks the running system as good (acts once per process); 0 or -1.
int confirmBoot();

// STAND-IN until the boot status exists: how often confirmBoot was called.
int confirmBootCalls();
