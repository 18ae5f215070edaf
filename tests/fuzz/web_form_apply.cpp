// A submitted form written into parameters: the input is the form body of
// a POST, its fields applied to the process's parameter table (with the
// check-box prefix of the monitoring page), as an administrator and as a
// USB manager on a port page; the defaults come back before the next
// input. The path of the "/info/dir" and "/info/file" query is decoded and
// encoded again from the same bytes.
// fuzz-libs: jvd web platform
// fuzz-include: src/nqzthreads/jvd
#include "fuzz_support.h"
#include "http_request.h"
#include "info_pages.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include "quiet_effects.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string root = fuzz::tempRoot();
    static th::QuietEffects quiet;
    static PTable& table = [] () -> PTable& {
        PTable& t = paramTable();
        t.setEffects(&quiet);
        return t;
    }();
    static HttpRequest* req = new HttpRequest(static_cast<TcpConnection*>(nullptr), false, nullptr);
    static std::vector<std::string> defaults;
    static std::vector<uint32_t> flags;
    int count = 0;
    Param* const* items = table.items(&count);
    if (defaults.empty()) {
        for (int i = 0; i < count; ++i) {
            defaults.push_back(items[i]->stored());
            flags.push_back(items[i]->getFlags());
        }
    }
    std::string in(reinterpret_cast<const char*>(data), size);
    for (int rights : {4, 3}) {
        (void)paramSet(pk::sessKeys, rights == 4 ? "off" : "on");
        req->method = HttpRequest::POST;
        req->userLevel = rights;
        req->pageIndex = -1;
        req->formFields.clear();
        req->formParsed = false;
        req->formStart = &in[0];
        req->formEnd = &in[0] + in.size();
        uint32_t mask = 0;
        (void)req->applyFormParams(rights == 4 ? "MoniFlag_" : nullptr, &mask);
    }
    req->formStart = req->formEnd = nullptr;
    const std::string decoded = pathPercentDecode(in.c_str());
    if (pathPercentDecode(pathPercentEncode(decoded.c_str()).c_str()) != decoded)
        std::abort();
    for (int i = 0; i < count; ++i) {
        items[i]->set(defaults[size_t(i)].c_str(), -1);
        items[i]->setChanged(false);
        items[i]->flags.store(flags[size_t(i)]);
    }
    return 0;
}
