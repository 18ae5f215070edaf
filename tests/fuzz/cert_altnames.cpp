// The "Alternative names" field of the certificate forms, as the page reads
// it before a generation: what it makes must be entries "IP:" or "DNS:"
// joined by ", ", without a control character, and read again the same.
// fuzz-libs: platform
#include "cert_altnames.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string made;
    if (!certAltNames(text, &made))
        return 0;
    size_t at = 0;
    while (at < made.size()) {
        if (made.compare(at, 3, "IP:") != 0 && made.compare(at, 4, "DNS:") != 0)
            __builtin_trap();
        const size_t next = made.find(", ", at);
        at = next == std::string::npos ? made.size() : next + 2;
    }
    for (char c : made)
        if (static_cast<unsigned char>(c) < 0x20)
            __builtin_trap();
    std::string again;
    if (!certAltNames(made, &again) || again != made)
        __builtin_trap();
    return 0;
}
