// The start page: identity, link and power marks, SD card, USB ports.
#include "start_page.h"
#include "catalogue.h"
#include "custom.h"
#include "encode.h"
#include "form_pages.h"
#include "gpio.h"
#include "gpio_driver.h"
#include "http_request.h"
#include "hw_addr.h"
#include "iface.h"
#include "net_pages.h"
#include "param_refusal.h"
#include "param_access.h"
#include "product.h"
#include "product_features.h"
#include "sdslot.h"
#include "usb_pages.h"
#include "usbsrv_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The refreshDelay given to the return page once a disconnect is accepted; no other branch uses
// it.
constexpr int kDisconnectRefresh = 3;

// "disconnect=<port>": frees the port's devices when the request may. A
// request that may not, or a port the product does not have, is answered
// with the form's refusal, as a field the request may not write.
void disconnectField(HttpRequest* req)
{
    // An absent or empty field does nothing: no refusal is reported and no port is touched.
    const char* field = req->formValue("disconnect");
    if (!field || !*field)
        return;
    char* end = nullptr;
    const long port = std::strtol(field, &end, 10);
    // The right is checked before the value, so a user below LEVEL_USBMGR gets the not-writable
    // refusal even for a port number that is out of range.
    if (paramOn(pk::sessKeys) && req->userLevel < LEVEL_USBMGR) {
        req->refusedFields.push_back("disconnect");
    } else if (*end || port < 1 || port > usbPortCount()) {
        req->invalidFields.push_back({"disconnect", ParamRefusal{Refusal::Value, 0, 0}});
    } else {
        setReturnPage(custom, req);
        req->refreshDelay = kDisconnectRefresh;
        usbWebDisconnect(int(port));
        // Returning here skips reportRefusedFields, which only the two refusing branches reach.
        return;
    }
    reportRefusedFields(req);
}

const char* linkMark(unsigned flags, unsigned active, unsigned carrier)
{
    // The active bit wins over the carrier bit: flags 0x30 on the left pair gives "act", 0x20
    // alone gives "car", neither gives "".
    return (flags & active) ? "act" : (flags & carrier) ? "car" : "";
}

void marks(HttpRequest* req, unsigned flags)
{
    const char* leftLink = nullptr;
    const char* rightLink = nullptr;
    const char* leftPow;
    const char* rightPow;
    // On relay models the power marks come from the GPIO status bits inverted (bit set gives "");
    // a failed ioctl counts as status 0, so both show "act". The link marks stay null and are
    // never set.
    if (swFeatures() & FEAT_RELAY) {
        uint32_t status = 0;
        if (gpio.ioctl(GPIO_GET_STATUS, &status) < 0)
            status = 0;
        leftPow = (status & 1) ? "" : "act";
        rightPow = (status & 2) ? "" : "act";
    } else {
        leftLink = linkMark(flags, 0x10, 0x20);
        rightLink = linkMark(flags, 0x01, 0x02);
        // Without a display object both supply inputs read as off, so both power marks are empty.
        const uint32_t inputs = gpio.display ? gpio.display->supplyInputs() : 0;
        leftPow = (inputs & 1) ? "act" : "";
        rightPow = (inputs & 2) ? "act" : "";
    }
    if (productHasWifi(product_params)) {
        if (!paramOn(pk::wifi))
            leftLink = "act";
        else
            req->setVar("WifiLink", "act");
    }
    // Set once each: the first entry of a name is the one a page shows.
    if (leftLink)
        req->setVar("LeftLink", leftLink);
    if (rightLink)
        req->setVar("RightLink", rightLink);
    req->setVar("LeftPow", leftPow);
    req->setVar("RightPow", rightPow);
}

void sdCard(HttpRequest* req)
{
    if (!(swFeatures() & FEAT_SDCARD))
        return;
    const SdSlotView slot = sdSlotView();
    // The buffer is six times the label so each character has room to grow when escaped.
    char label[sizeof slot.label * 6];
    htmlAttrEscape(slot.label, label, int(sizeof label));
    req->setVar("SDNam", label);
    // The head warning is shown only when auto sync is on and the card is not writable.
    if (paramOn(pk::autoSync) && slot.state != SD_WRITABLE)
        req->setVar("HeadInfo", getmuText("Writing to SD card not possible"));
}

void linkString(HttpRequest* req, unsigned flags)
{
    char text[256];
    // A failed call or an empty text leaves "LinkString" unset.
    if (pif->linkText(flags, text, sizeof text) <= 0 || !text[0])
        return;
    char shown[sizeof text * 6];
    htmlAttrEscape(text, shown, int(sizeof shown));
    req->setVar("LinkString", shown);
}

}  // namespace

int start_page(HttpRequest* req, PageEntry*)
{
    disconnectField(req);
    char serial[32];
    productSerialText(serial, sizeof serial);
    req->setVar("SerialNo", serial);
    req->setNowVar();
    req->setVar("MacAddr", HwAddr(product_params.ethaddr0).text());
    unsigned flags = 0;
    // The flags are read once and passed to both marks and linkString, so the marks and the link
    // text describe the same state.
    pif->recentLinkState(&flags);
    marks(req, flags);
    req->setVar("SysType", "d-sys-jvd");
    sdCard(req);
    req->setVarf("MaxDevs", "%d", usbDeviceSlots());
    if (paramOn(pk::ipv6))
        ipv6Variables(req, false);  // the page lists addresses, no routes
    linkString(req, flags);
    // With `sessKeys` off, the port list is built at administrator level whatever the user's own
    // level.
    usbPortList(req, paramOn(pk::sessKeys) ? req->userLevel : LEVEL_ADMIN);
    return 1;
}
