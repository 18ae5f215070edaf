// The parameter file reader: any bytes as the content of params.dat.
#include "paramdefs.h"
#include "ptable.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f)
        return 0;
    paramTable().read(f, false);
    fclose(f);
    return 0;
}
