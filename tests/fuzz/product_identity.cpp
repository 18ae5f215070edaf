// The product identity file the boot loader leaves ("/proc/product_params"):
// the input is the file; it is read, and the serial text and the flash
// partitions are taken from what was read.
// fuzz-libs: platform
#include "product.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzz::tempRoot() + "/proc/product_params";
    if (!fuzz::writeFile(path, data, size))
        return 0;
    if (!readProductParams())
        std::abort();
    char serial[32];
    productSerialText(serial, sizeof serial);
    productHasWifi(product_params);
    for (int n = -1; n < 20; ++n) {
        uint32_t kb = 0;
        char name[64];
        mtdPartition(n, &kb, name, sizeof name);
    }
    return 0;
}
