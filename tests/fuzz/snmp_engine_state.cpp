// The SNMP library's persistent file as the agent reads it back at start
// for the engine's boot counter: the input is the file. Whatever it holds,
// only plain "engineBoots N" (N below 2147483647) and "oldEngineID 0x<hex>"
// lines come out.
// fuzz-libs: snmp
// fuzz-include: src/nqzthreads/snmp
#include "engine_state.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& line : engineStateLines(text)) {
        if (line.rfind("engineBoots ", 0) == 0) {
            const std::string n = line.substr(12);
            if (n.empty() || n.size() > 10 || std::strtoul(n.c_str(), nullptr, 10) >= 2147483647UL)
                __builtin_trap();
        } else if (line.rfind("oldEngineID 0x", 0) == 0 || line.rfind("oldEngineID 0X", 0) == 0) {
            for (size_t i = 14; i < line.size(); ++i)
                if (!std::isxdigit(static_cast<unsigned char>(line[i])))
                    __builtin_trap();
        } else {
            __builtin_trap();
        }
    }
    return 0;
}
