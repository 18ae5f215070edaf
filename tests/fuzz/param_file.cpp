// The parameter file ("/etc/params.dat", also what a configuration upload
// hands over): the input is the file, loaded into a table of every
// parameter with its default; the table is then written out again and the
// defaults come back before the next input.
// fuzz-libs: platform
#include "paramdefs.h"
#include "ptable.h"
#include "fuzz_support.h"
#include "quiet_effects.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzz::tempRoot() + "/etc/params.dat";
    static th::QuietEffects quiet;
    static PTable* table = buildParamTable(&quiet);
    static std::vector<std::string> defaults;
    static std::vector<uint32_t> flags;
    int count = 0;
    Param* const* items = table->items(&count);
    if (defaults.empty()) {
        for (int i = 0; i < count; ++i) {
            defaults.push_back(items[i]->stored());
            flags.push_back(items[i]->getFlags());
        }
    }
    if (!fuzz::writeFile(path, data, size))
        return 0;
    table->load("/etc/params.dat");
    // What was loaded must print again, as the next save would.
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    for (int i = 0; i < count; ++i)
        items[i]->print(out);
    std::fclose(out);
    std::free(text);
    for (int i = 0; i < count; ++i) {
        items[i]->set(defaults[size_t(i)].c_str(), -1);
        items[i]->setChanged(false);
        items[i]->flags.store(flags[size_t(i)]);
    }
    return 0;
}
