// Library: platform.
// Overheating watch of up to four temperature sensors, and the fan of the
// model that has one.
#pragma once

// Reads the model's sensors and compares them with their limits: a sensor
// that goes above its limit gives one warning (notification, "E6" on the
// display, log line), one that falls below it again one cool-down text.
// temps (four values, whole degrees C) receives the readings of the slots
// that read; may be null. Returns 1.
int heatControl(int* temps);

// Tests only: forget the alarms.
void resetHeatControl();
