// The Wi-Fi and 802.1X record.
#include "wifi_service.h"
#include "iface.h"
#include "param_choices.h"
#include "param_access.h"
#include "product.h"
#include "wifi.h"
#include "wifi_status.h"

namespace {
bool startWifi()
{
    // A device with no Wi-Fi hardware and no EAP method starts nothing, and the start still counts
    // as done.
    if (!productHasWifi(product_params) && paramChoice<EapMethod>(pk::auth_typ) == EapMethod::none)
        return true;
    if (paramOn(pk::wifi)) {
        wlan.name = wifFace;
        // The socket is opened only when there is none yet, so a restart keeps an existing one.
        if (wlan.fd < 0)
            wlan.openSocket();
        pif = &wlan;
    }
    if (WifiService& rec = wifiService(); rec.supplicantInPlace)
        WpaSupplicant::runInPlace = rec.supplicantInPlace;
    const bool hw = productHasWifi(product_params);
    // The soft AP's passphrase is drawn once per device.
    if (hw)
        ensureSoftApPassphrase();
    g_wifiStatus = wifiLinkStatus;  // the start page's link text
    // With hardware the supplicant runs on the Wi-Fi interface; otherwise it runs on ethFace.
    startWpaSupplicant(hw, hw ? wifFace : ethFace);
    WiFi* task = new WiFi(hw);
    // On a failed start the task object is deleted here.
    if (task->start(0x8000) >= 0)
        return true;
    delete task;
    return false;
}
}  // namespace

WifiService& wifiService()
{
    static WifiService record = makeServiceRecord<WifiService>("Wi-Fi", startWifi);
    return record;
}
