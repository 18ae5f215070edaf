// The parameter file ("/etc/params.dat", also what a configuration upload
// hands over): the input is the file, loaded into a fresh table of every
// parameter with its default; the table is then written out again.
// fuzz-libs: paramdefs params platform
#include "paramdefs.h"
#include "ptable.h"
#include "fuzz_support.h"
#include "quiet_effects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzz::tempRoot() + "/etc/params.dat";
    static fuzz::QuietEffects quiet;
    if (!fuzz::writeFile(path, data, size))
        return 0;
    PTable* table = buildParamTable(&quiet);
    table->load("/etc/params.dat");
    // What was loaded must print again.
    FILE* sink = std::fopen("/dev/null", "w");
    int count = 0;
    Param* const* items = table->items(&count);
    for (int i = 0; i < count; ++i)
        items[i]->print(sink);
    std::fclose(sink);
    table->clear();
    delete table;
    return 0;
}
