// The WPS credential the supplicant hands over in "WPS-CRED-RECEIVED": the
// Credential attribute as hexadecimal text, decoded into the kept record.
// fuzz-libs: wifi
// fuzz-include: src/nqzthreads/wifi
#include "wps_credential.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy: a read past the text is a finding.
    std::vector<char> text(data, data + size);
    WpsCredential cred;
    if (wps::decodeCredential(text.data(), size, cred) &&
        (cred.ssid_len > sizeof cred.ssid || cred.key_len > sizeof cred.key))
        std::abort();
    return 0;
}
