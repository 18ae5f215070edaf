// The saved session table ("/var/sessions.raw", read at a warm start): the
// input is the file. Whatever it holds, no slot may come back with rights
// other than its account's, a key outside [0-9A-Za-z]{16}, or in slot 16.
// fuzz-libs: web
#include "fuzz_support.h"
#include "process_state.h"
#include "sessions.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzz::tempRoot() + "/var/sessions.raw";
    KickOff = 1;
    if (!fuzz::writeFile(path, data, size))
        return 0;
    sessReset(sessKeys);
    sessLoad(sessKeys, path.c_str());
    for (int i = 0; i < kSessionSlots; ++i) {
        const SessionSlot& s = sessKeys.slot[i];
        if (!s.live())
            continue;
        if (i == kSpecialSlot || s.kind < 2 || s.kind > 4 || s.rights != s.kind ||
            std::strlen(s.key) != size_t(kSessionKeyLength))
            __builtin_trap();
    }
    return 0;
}
