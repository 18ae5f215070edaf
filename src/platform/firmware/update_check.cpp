#include "update_check.h"
#include "fileutil.h"
#include "flash_device.h"
#include "flasher.h"
#include "update_signature.h"

#include <algorithm>
#include <cstdint>

int verifyUpdateFile(int fd, UpdateHeader* h, unsigned char* buf, size_t chunk, const char* keyFile)
{
    UpdateSignature sig;
    const UpdateSignature::Need need = sig.begin(keyFile);
    if (!readFull(fd, h, sizeof *h) || !isUpdateFile(*h))
        return kUpdErrFile;
    sig.update(h, sizeof *h);
    uint32_t crc = 0;
    for (uint64_t remaining = h->payloadLength(); remaining > 0;) {
        const size_t n = size_t(std::min<uint64_t>(remaining, chunk));
        if (!readFull(fd, buf, n))
            return kUpdErrFile;
        crc = updateChecksum(crc, buf, n);
        sig.update(buf, n);
        remaining -= n;
    }
    if (crc != h->checksumWord())
        return kUpdErrFile;
    if (need != UpdateSignature::None && !sig.verifyTrailer(fd))
        return kUpdErrSignature;
    return 0;
}
