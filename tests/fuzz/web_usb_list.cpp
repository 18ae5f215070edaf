// The USB port list of the start page over device records whose texts come
// from outside: the input, split at NUL bytes, gives for each of up to 12
// records a control text (port, state, vendor and product bytes), then the
// manufacturer, product and serial strings (cut to 63 characters, as the
// device table keeps them) and the owner text. Every port's list must stay
// within its 4 KiB and be closed, with as many item ends as item starts,
// and no outside '<' may reach it unescaped. The records and parameters
// are put back afterwards.
// fuzz-libs: jvd usbsrv web platform
// fuzz-include: src/nqzthreads/usbsrv src/nqzthreads/jvd
#include "devtable.h"
#include "fuzz_support.h"
#include "http_request.h"
#include "param_access.h"
#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include "quiet_effects.h"
#include "usb_pages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kPorts = 4;
constexpr int kRecords = 12;

size_t count(const std::string& s, const char* what)
{
    size_t n = 0;
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += std::strlen(what))
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string root = fuzz::tempRoot();
    static th::QuietEffects quiet;
    static bool ready = [] {
        paramTable().setEffects(&quiet);
        product_params.hw_project = 287;
        product_params.usb_port_count = kPorts;
        setUsbMaxDevs(kRecords);
        return true;
    }();
    (void)ready;

    std::vector<std::string> parts;
    std::string in(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= in.size() && parts.size() < kRecords * 5;) {
        size_t end = in.find('\0', start);
        if (end == std::string::npos)
            end = in.size();
        parts.push_back(in.substr(start, end - start));
        start = end + 1;
    }
    for (size_t i = 0; i + 3 < parts.size() && i / 5 < kRecords; i += 5) {
        const int slot = int(i / 5);
        const std::string ctl = parts[i];
        auto byte = [&](size_t k) { return k < ctl.size() ? uint8_t(ctl[k]) : uint8_t(0); };
        UsbDev& d = myDevs[slot];
        d.state = (byte(1) & 1) ? USB_DEV_CONNECTED : USB_DEV_PUBLISHED;
        d.port = 1 + byte(0) % kPorts;
        d.vendor = byte(2) << 8 | byte(3);
        d.product = byte(4) << 8 | byte(5);
        char* texts[] = {d.manufacturer, d.productName, d.serial};
        for (int t = 0; t < 3; ++t) {
            const std::string& s = i + 1 + size_t(t) < parts.size() ? parts[i + 1 + size_t(t)] : std::string();
            std::snprintf(texts[t], sizeof d.manufacturer, "%s", s.c_str());
            sanitizeText(texts[t]);
        }
        const std::string owner = i + 4 < parts.size() ? parts[i + 4] : "Available";
        if (!paramSet(pk::usb_owner_, slot + 1, owner.c_str()))
            paramSet(pk::usb_owner_, slot + 1, "Available");
    }

    static HttpRequest* req = new HttpRequest(static_cast<TcpConnection*>(nullptr), false, nullptr);
    req->clearVars();
    usbPortList(req, 4);
    for (int port = 1; port <= kPorts; ++port) {
        char name[32];
        std::snprintf(name, sizeof name, "UTAB_dlist_%d", port);
        const char* v = req->varText(name);
        if (!v)
            continue;
        const std::string list = v;
        if (list.size() >= size_t(kPortListSize) || list.compare(0, 4, "<ul>") != 0 ||
            list.size() < 9 || list.compare(list.size() - 5, 5, "</ul>") != 0)
            std::abort();
        if (count(list, "<li") != count(list, "</li>") || count(list, "<") != 2 * count(list, "<li") + 2)
            std::abort();
    }

    for (int slot = 0; slot < kRecords; ++slot) {
        myDevs[slot].reset(0);
        paramSet(pk::usb_owner_, slot + 1, "-");
    }
    return 0;
}
