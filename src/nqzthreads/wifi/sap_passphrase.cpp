// The soft access point's network name and passphrase (a per-device
// secret parameter).
#include "hw_addr.h"
#include "iface.h"
#include "param_access.h"
#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include "strutil.h"
#include "wifi.h"

#include <cstdio>
#include <string>

bool ensureSoftApPassphrase()
{
    if (!paramText(kSoftApPassphraseKey).empty())
        return false;
    char value[kSoftApPassphraseLength + 1] = {};
    randomText(value, kSoftApPassphraseLength);
    if (!paramSet(kSoftApPassphraseKey, value))
        return false;
    paramTable().commitAndSave();
    return true;
}

std::string softApPassphraseSetting()
{
    std::string value = paramText(kSoftApPassphraseKey);
    if (value.size() < size_t(kSoftApPassphraseLength) || value.size() > size_t(kSoftApPassphraseMax))
        value.clear();
    return value;
}

std::string softApSsid()
{
    uint8_t six[6];
    HwAddr::ofInterface(wifFace).copyTo(six);
    // A network name holds at most 32 bytes: "DIRECT-", two digits and at
    // most 23 of the device's name.
    char ssid[33];
    std::snprintf(ssid, sizeof ssid, "DIRECT-%02X%.23s", six[5], product_params.default_name);
    return ssid;
}
