// WPS push button and the credential hand-over.
#include "connection.h"
#include "gpio.h"
#include "iface.h"
#include "param_choices.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "ptable.h"
#include "shutdown.h"
#include "wifi.h"
#include "wps_credential.h"
#include "wps_start.h"

#include <cstring>
#include <string>

std::atomic<uint8_t> wpsRunning{0};

WlanWps::WlanWps() : Task("WpaWps") {}

void WlanWps::setLed(int pattern) { gpio.setStatusLed(pattern); }

void WlanWps::run()
{
    // While another press is still sending and no run is active yet, this
    // press does nothing.
    uint8_t idle = 0;
    if (!wpsRunning.compare_exchange_strong(idle, 1) && !wpsActive.load())
        return;
    wpsRunning.store(1);
    struct Running {
        ~Running() { wpsRunning.store(0); }
    } running;
    // The supplicant's control socket of the Wi-Fi interface.
    const std::string path = sysPath((std::string("/var/wifi/") + wifFace).c_str());
    Connection* c = Connection::newUnixClient(path.c_str());
    if (!c)
        return;
    struct Closer {
        Connection* c;
        ~Closer() { Connection::deleteUnix(c); }
    } closer{c};
    auto send = [&](const std::string& text) { return wpaCommand(c, text.c_str(), int(text.size())); };
    // Scans by the supplicant; outside infrastructure mode the peer-to-peer
    // group goes first.
    (void)send("AP_SCAN 1");
    if (paramChoice<WifiMode>(pk::wifi_mode) != WifiMode::infra)
        (void)send(std::string("P2P_GROUP_REMOVE ") + wifFace);
    // The credential comes to the appliance (WPS-CRED-RECEIVED) and is not
    // applied by the supplicant; its debug output stays quiet meanwhile.
    (void)send("SET wps_cred_processing 1");
    (void)send("LOG_LEVEL WARNING");
    // The push-button run; the status LED shows it while it is active.
    if (send("WPS_PBC") == 0) {
        setLed(4);
        wpsActive.store(1);
    }
}

void startWlanWps()
{
    WlanWps* t = new WlanWps;
    if (t->start(0x8000) < 0)
        delete t;
}

void WiFi::onWpsCredential(int, size_t length, const char* text)
{
    // A credential that cannot be fetched changes nothing.
    WpsCredential cred;
    if (!wps::decodeCredential(text, length, cred))
        return;
    // Infrastructure mode, with the network name the credential carries.
    paramSet(pk::wifi_mode, "infra");
    const std::string ssid(reinterpret_cast<const char*>(cred.ssid), cred.ssid_len);
    paramSet(pk::wifi_name, ssid.c_str());
    // The encryption by authentication and encryption types; a later match
    // replaces an earlier one.
    const unsigned auth = cred.auth_type, encr = cred.encr_type;
    const char* encrypt = nullptr;
    if (encr == 0x0001)
        encrypt = "---";
    if ((auth & 0x0001) && (encr & 0x0002))
        encrypt = "WepOpen";
    if ((auth & 0x0004) && (encr & 0x0002))
        encrypt = "WepShared";
    if ((auth & (0x0002 | 0x0008)) && (encr & (0x0004 | 0x0008)))
        encrypt = "AESTKIP";
    if ((auth & (0x0010 | 0x0020)) && (encr & (0x0004 | 0x0008)))
        encrypt = "AESTKIP2";
    if (encrypt)
        paramSet(pk::wifi_encrypt, encrypt);
    // The key as text.
    char key[sizeof cred.key + 1];
    std::memcpy(key, cred.key, cred.key_len);
    key[cred.key_len] = 0;
    // WEP: the key in the slot of its index (0 to 3: wifi_wkey1 to 4), and
    // that slot as the one to send with (`wifi_keyid` counts from 1). An
    // index beyond the four slots changes neither.
    if ((encr & 0x0002) && cred.key_idx <= 3) {
        paramSet(pk::wifi_wkey, cred.key_idx + 1, key);
        paramSet(pk::wifi_keyid, std::to_string(cred.key_idx + 1).c_str());
    }
    // WPA and WPA2 personal: the key is the pre-shared key.
    if (auth & (0x0002 | 0x0020))
        paramSet(pk::wifi_psk, key);
    std::memset(key, 0, sizeof key);
    // Saved, and the appliance restarts with the new settings.
    paramTable().commitAndSave();
    restartAppliance();
}

void WiFi::restartAppliance()
{
    requestShutdown(1);
}
