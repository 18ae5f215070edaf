// Fuzz target: the signature trailer behind an update's payload, checked
// against an installed EC public key. Input: a 2-byte big-endian count n,
// then n signed bytes (header and payload), then the trailer.
// fuzz-libs: platform
// fuzz-include: src/platform/firmware
#include "paths.h"
#include "update_signature.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
const char kKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEnLAloKGIEpLflTU6/KOuQLfEZbgc\n"
    "nwcHOufBwpkq+Pizr0ip28FerBn7HPz+owbaGNl/B1VJljuwQmbm0/KzhQ==\n"
    "-----END PUBLIC KEY-----\n";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/fuzz-trailer.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    mkdir((root + "/etc").c_str(), 0755);
    FILE* f = std::fopen((root + "/etc/update-pubkey.pem").c_str(), "w");
    if (f) {
        std::fputs(kKey, f);
        std::fclose(f);
    }
    setenv("APPLIANCE_ROOT", root.c_str(), 1);
    reloadApplianceRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t n = size_t(data[0]) << 8 | data[1];
    if (n > size - 2)
        n = size - 2;
    int fd = memfd_create("trailer", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    const size_t rest = size - 2 - n;
    if (write(fd, data + 2 + n, rest) != ssize_t(rest) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return 0;
    }
    UpdateSignature sig;
    if (sig.begin("/etc/update-pubkey.pem") == UpdateSignature::Required) {
        sig.update(data + 2, n);
        sig.verifyTrailer(fd);
    }
    close(fd);
    return 0;
}
