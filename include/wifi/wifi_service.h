// Library: wifi.
// The Wi-Fi and 802.1X record: on a product with Wi-Fi hardware, or with
// `auth_typ` set, its start makes the active interface "wlan0" when `wifi`
// is on, draws the soft AP's passphrase once per device, starts the
// supplicant and the task "WiFi", and gives the start page its link text.
#pragma once
#include "service_record.h"

class Task;

struct WifiService : ServiceRecord {
    // Runs the supplicant in place of the child on a product with Wi-Fi
    // hardware (the board's, which init fills on the simulated board);
    // null: the real program.
    int (*supplicantInPlace)(Task* task, const char* ifname) = nullptr;
};
WifiService& wifiService();
