#include "pending.h"
#include "simboard.h"

#include <cstdio>

namespace {
void pending(const char* service)
{
    if (simBoard())
        std::printf("pending: %s\n", service);
}
}  // namespace

void pendingSdCard() { pending("SD card task SND"); }
void pendingEthernetUp() { pending("eth0 bring-up"); }
void pendingSupplicant() { pending("WPA supplicant"); }
void pendingWifiEvents() { pending("WiFi event task"); }
void pendingImportedKeyDelete() { pending("deleting the imported key"); }
void pendingSetupNetwork() { pending("network set-up"); }
void pendingArpPingAndFilter() { pending("ArpPing and access filter"); }
void pendingSyslog() { pending("syslog forwarder"); }
void pendingHttpd() { pending("Httpd"); }
void pendingNtp() { pending("NTP"); }
void pendingBootp() { pending("Bootp"); }
void pendingSlp() { pending("SLP"); }
void pendingBonjour() { pending("Bonjour"); }
bool pendingSnmpAgent()
{
    pending("SNMP agent");
    return false;
}
void pendingNotify(bool) { pending("Notify"); }
void pendingWebDavBackup() { pending("WebDAV backup"); }
