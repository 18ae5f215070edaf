// The product's information pages: the index, the IP filter, the USB table
// and the workload frame.
#include "status_pages.h"
#include "answer.h"
#include "custom.h"
#include "form_pages.h"
#include "gpio.h"
#include "htmlstrm.h"
#include "http_request.h"
#include "ip_addr.h"
#include "param_access.h"
#include "paramdefs.h"
#include "paths.h"
#include "process_state.h"
#include "product.h"
#include "product_pages.h"
#include "ptable.h"
#include "sdslot.h"
#include "ticks.h"
#include "timetext.h"
#include "usbsrv_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int startStreamer(HttpRequest* req, const char* name, void (*callback)(HtmlStreamer*))
{
    // The attachment name is cleared so the streamed body is answered inline as HTML rather than
    // as a named download.
    std::free(req->attachmentName);
    req->attachmentName = nullptr;
    req->mimeOverride = "text/html";
    HtmlStreamer* s = new HtmlStreamer(name, 0);
    s->callback = callback;
    // The handler's result is whatever launch returns.
    return s->launch();
}

// An appliance path exists: in the root, or, for a kernel file the root
// does not hold, in the kernel's own tree (as the file page reads it).
bool applianceFileExists(const char* path)
{
    struct stat st;
    // lstat looks at the link itself, so a path that is a symbolic link counts as existing even if
    // its target is gone.
    return lstat(kernelOrRootPath(path).c_str(), &st) == 0;
}

void indexVariables(HttpRequest* req)
{
    char text[32];
    uptimeText(getTicks(), text, false);
    req->setVar("Alivetime", text);
    req->setVarf("Kickoffs", "%d", KickOff);
    const bool stale = sdSlotView().staleMount;
    // "Crashes" is set only when there is something to report: 2 crashes, no orderly shutdown and
    // a stale mount give " [2!]!".
    if (stale || crashes != 0 || !shutdownOk)
        req->setVarf("Crashes", " [%d%s]%s", crashes, shutdownOk ? "" : "!", stale ? "!" : "");
    // The file view of the USB device list is used when that file exists; otherwise the page links
    // to the sysfs device directory.
    req->setVar("UsbDeviceInfoPath", applianceFileExists("/proc/bus/usb/devices")
                                         ? "/info/file?/proc/bus/usb/devices"
                                         : "/info/dir?/sys/bus/usb/devices");
}

}  // namespace

int info_index_page(HttpRequest* req, PageEntry*)
{
    indexVariables(req);
    return 1;
}

std::string filterRuleCell(const std::string& rule)
{
    // A rule of only blanks or tabs counts as empty.
    if (rule.find_first_not_of(" \t") == std::string::npos)
        return "&nbsp";
    IpAddr addr;
    int prefix = 0;
    if (!parseAddrPrefix(rule.c_str(), &addr, &prefix))
        return "mismatch";
    if (!addr.isSet())
        return "&nbsp";  // matches no peer: the filter skips it
    // The address masked with the prefix, as the accept rule holds it.
    const int bytes = addr.isV6() ? 16 : 4;
    uint8_t a[16] = {};
    uint8_t m[16] = {};
    std::memcpy(a, addr.isV6() ? static_cast<const void*>(addr.v6) : static_cast<const void*>(&addr.v4),
                size_t(bytes));
    for (int i = 0; i < bytes; ++i) {
        const int bits = std::min(8, std::max(0, prefix - 8 * i));
        m[i] = uint8_t(0xff00 >> bits);
        a[i] &= m[i];
    }
    IpAddr shownAddr;
    IpAddr shownMask;
    if (addr.isV6()) {
        IpAddr::V6Bytes va{}, vm{};
        std::memcpy(va.b, a, 16);
        std::memcpy(vm.b, m, 16);
        shownAddr = IpAddr(va);
        shownMask = IpAddr(vm);
    } else {
        shownAddr = IpAddr(a[0], a[1], a[2], a[3]);
        shownMask = IpAddr(m[0], m[1], m[2], m[3]);
    }
    // Both texts are escaped before they go into the cell.
    return " IpAddr:" + htmlEscaped(shownAddr.text()) + "  IpMask:" + htmlEscaped(shownMask.text()) + " ";
}

void filter_info_page(HtmlStreamer* s)
{
    s->printf("<H1> IP Filter </H1>\n");
    s->printf("<table class=\"striped\"><tbody>\n");
    s->printf("<tr><th align=left> No <th align=left> On <th align=left> String <th align=left> Filter </tr>\n");
    static const char kOn[] = "ip_filter_on_";
    // Indexes run from 1 to the highest "ip_filter_on_" index, and a row is shown only when both
    // its switch and its rule exist, so gaps are skipped.
    const int last = paramTable().maxIndex(kOn, sizeof kOn - 1);
    for (int i = 1; i <= last; ++i) {
        if (!paramExists(pk::ip_filter_on_, i) || !paramExists(pk::ip_filter_, i))
            continue;
        const std::string rule = paramText(pk::ip_filter_, i);
        // The escaped temporaries last until printf returns, so their c_str pointers stay valid
        // for the call.
        s->printf("<tr><td> %d <td> %s <td> %s <td> %s </tr>\n", i, paramOn(pk::ip_filter_on_, i) ? "&radic;" : "&nbsp",
                  rule.empty() ? "&nbsp" : htmlEscaped(rule.c_str()).c_str(), filterRuleCell(rule).c_str());
    }
    // The port number in the line is fixed at 80; when HTTP is allowed the line reads "not
    // blocked", otherwise the word is left empty.
    s->printf("HTTP Port:%d is %s blocked.<p>\n", 80, paramOn(pk::http_allowed) ? "not" : "");
    s->printf("Protection level is \"%s\"<p>\n", htmlEscaped(paramText(pk::protection_level).c_str()).c_str());
    s->printf("</tbody></table>\n");
}

int info_filter(HttpRequest* req, PageEntry*)
{
    return startStreamer(req, "Filter Info", filter_info_page);
}

void usb_info_page(HtmlStreamer* s)
{
    // The port views are copied once, so every row of the table describes the same snapshot; the
    // columns are numbered from 1.
    const std::vector<UsbPortView> ports = usbPortViews();
    s->printf("<table class=\"striped\"><tbody>\n<tr><th>Devs/Slot</th>");
    for (size_t p = 0; p < ports.size(); ++p)
        s->printf("<td>%d</td>", int(p) + 1);
    s->printf("</tr>\n<tr><th>pwr group</th>");
    for (const UsbPortView& port : ports) {
        const int g = port.group;
        // Groups 0 to 25 are shown as the letters A to Z; any other value is shown as '?'.
        s->printf("<td>%c</td>", g >= 0 && g < 26 ? char('A' + g) : '?');
    }
    s->printf("</tr>\n<tr><th>attached</th>");
    for (const UsbPortView& port : ports)
        s->printf("<td>%d</td>", port.attached);
    s->printf("</tr>\n<tr><th>connected</th>");
    for (const UsbPortView& port : ports)
        s->printf("<td>%d</td>", port.connected);
    s->printf("</tr>\n</tbody></table>\n");
    usb_srv_status(s);
}

int info_usb(HttpRequest* req, PageEntry*)
{
    return startStreamer(req, "Usb Info", usb_info_page);
}

int info_wload(HttpRequest* req, PageEntry* page)
{
    // Mode -1 switches nothing: it only checks that the fan turns.
    gpio.fanControl(-1);
    // The fan mode below is applied even when the form does not return 1, because the result is
    // checked only afterwards.
    const int r = param_form_page(req, page);
    if (product_params.hw_project == 307) {
        const char* mode = req->formValue("FanOnLH");
        if (mode && *mode)
            gpio.setFan(mode[0]);
    }
    if (r != 1)
        return r;
    indexVariables(req);
    // "boxit" names the frame that the index page embeds.
    req->setVar("boxit", "/info/workload.html");
    return show_page(custom, req, "/info/index.html");
}
