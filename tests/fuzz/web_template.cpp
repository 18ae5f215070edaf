// A page template: the input is parsed and expanded for a request with a
// few page variables into a small page buffer (so that the overrun rule is
// reached), against model 295's parameter table; includes find one small
// file and a link out of the template root. The input is expanded once
// from a stream in memory and twice from a template file under its path
// (read and kept by the template cache, then taken from it).
// fuzz-libs: web
// fuzz-include: src/nqzthreads/web
#include "fuzz_support.h"
#include "http_request.h"
#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include "quiet_effects.h"
#include "template_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const char* const kIdentity =
    "hw_project=295\nhw_major=1\nhw_minor=0\nproduct_name=USB Device Server 20\ndefault_name=DS20\n"
    "ethaddr0=00:c0:eb:12:34:95\nnetwork_type=1\nusb_ports_phy=20\ndevice_types=UUUUUUUUUUUUUUUUUUUU\n";

void write(const std::string& path, const char* text)
{
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

bool setUp()
{
    static th::QuietEffects quiet;
    const std::string& root = fuzz::tempRoot();
    write(root + "/proc/product_params", kIdentity);
    std::system(("mkdir -p " + root + "/romfs/templates/inc").c_str());
    write(root + "/romfs/templates/a.inc", "[{x}{?y}{[2]{$_}}]");
    write(root + "/romfs/templates/inc/self.inc", "s{./inc/self.inc}");
    write(root + "/secret", "SECRET");
    (void)!::symlink((root + "/secret").c_str(), (root + "/romfs/templates/out.inc").c_str());
    readProductParams();
    paramTable().setEffects(&quiet);
    loadParameters();
    return true;
}

// Expands f into a page of kPage bytes; aborts on a length outside it.
void expandPage(HttpRequest* req, FILE* f, const char* path, int mode)
{
    constexpr int kPage = 4096;
    char* page = static_cast<char*>(std::malloc(kPage));
    TemplateFile t(req, f, path);
    const int n = t.expand(page, kPage - kTemplateReserve, mode, 0xFF);
    t.close();
    if (n < 0 || n > kPage)
        std::abort();
    std::free(page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    static long round = 0;
    (void)ready;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f)
        return 0;
    std::unique_ptr<HttpRequest> req(new HttpRequest(static_cast<TcpConnection*>(nullptr), false, nullptr));
    req->setVar("x", "\"><b>&amp;");
    req->setVar("y", "1");
    req->setVar("n#", "3");
    req->setVar("row1", "one");
    req->refreshPath = "/start.html";
    const int mode = size && (data[0] & 1) ? kNoElement | kScriptMode : kNoElement;
    expandPage(req.get(), f, nullptr, mode);
    // The same text as a template file, old enough to be kept.
    const std::string path = fuzz::tempRoot() + "/romfs/templates/fz.html";
    if (FILE* w = std::fopen(path.c_str(), "w")) {
        std::fwrite(data, 1, size, w);
        std::fclose(w);
        const timespec times[2] = {{1000000 + ++round, 0}, {1000000 + round, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        for (int i = 0; i < 2; ++i) {
            if (FILE* r = std::fopen(path.c_str(), "re"))
                expandPage(req.get(), r, path.c_str(), mode);
        }
    }
    return 0;
}
