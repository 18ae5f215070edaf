// The soft access point's passphrase: a per-device secret parameter.
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "strutil.h"
#include "wifi.h"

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
    if (value.size() != size_t(kSoftApPassphraseLength))
        value.clear();
    return value;
}
