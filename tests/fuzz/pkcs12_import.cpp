// Uploaded PKCS#12 files through the store's import, into a private root.
// fuzz-libs: platform
#include "cert.h"
#include "paths.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        char tmpl[] = "/tmp/pkcs12-fuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        setenv("APPLIANCE_ROOT", tmpl, 1);
        reloadApplianceRoot();
        mkdir((std::string(tmpl) + "/etc").c_str(), 0700);
        mkdir((std::string(tmpl) + "/etc/certs").c_str(), 0700);
        return true;
    }();
    if (!ready)
        return 0;
    int fd = memfd_create("p12", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    importPkcs12(fd, "fuzz");  // takes the descriptor over
    return 0;
}
