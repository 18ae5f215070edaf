// base64 decoding of outside text (basic-auth headers, uploaded keys): the
// input as text, decoded into buffers of every small size and one large one.
// fuzz-libs: platform
#include "encode.h"
#include "fuzz_support.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string t = fuzz::text(data, size);
    // The decoder may only write inside the size it is given: a buffer of
    // exactly that size lets ASan see one byte too many.
    for (int outSize : {0, 1, 2, 3, 4, 5, 17, int(size)}) {
        std::vector<unsigned char> out(static_cast<size_t>(outSize));
        int n = base64Decode(t.c_str(), out.data(), outSize);
        if (n > outSize)
            std::abort();
    }
    return 0;
}
