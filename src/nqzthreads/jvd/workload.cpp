// The workload pages: the newest load sample as page variables and as a
// one-line state text.
#include "catalogue.h"
#include "fileutil.h"
#include "gpio.h"
#include "http_request.h"
#include "info_pages.h"
#include "load_history.h"
#include "product.h"

#include <cstdio>

namespace {

bool fanRunning()
{
    return fanOnLH != 0;
}

}  // namespace

int workload_page(HttpRequest* req, PageEntry*)
{
    LoadValues v{};
    latestSample(&v);
    const int product = int(product_params.hw_project);
    req->setVarf("IWidth", "%d", 768);
    req->setVarf("IHeight", "%d", 128);
    req->setVarf("Idle0", "%d", v.idle0);
    if (v.idle1 >= 0)
        req->setVarf("Idle1", "%d", v.idle1);
    req->setVarf("Mavail", "%d", v.memAvail);
    req->setVarf("Mfree", "%d", v.memFree);
    if (product != 317)
        req->setVarf("Tcpu", "%d", v.tempMain);
    req->setVarf("Pg1", "%d", v.current1);
    req->setVarf("Pg2", "%d", v.current2);
    switch (product) {
    case 294:
        req->setVarf("Tbox", "%d", v.tempSecond);
        req->setVar("NoMax", "1");
        break;
    case 295:
        req->setVarf("Tbox", "%d", v.tempSecond);
        req->setVarf("Tbx2", "%d", v.tempThird);
        req->setVarf("Tbx3", "%d", v.tempPhy);
        req->setVarf("Pg3", "%d", v.current3);
        req->setVarf("Pg4", "%d", v.current4);
        req->setVar("Fan", getmuText(fanRunning() ? "the fan is running" : "the fan is not running"));
        req->setVar("FOn", "1");
        break;
    case 307:
        req->setVarf("Tphy", "%d", v.tempPhy);
        req->setVarf("FOnLH", "%c", fanOnLH ? fanOnLH : ' ');
        break;
    case 317:
        req->setVarf("Tbox", "%d", v.tempSecond);
        req->setVarf("Tbx2", "%d", v.tempThird);
        break;
    default:
        break;
    }
    req->setVarf("UsbInMax", "%d", usbDtaINMax.load());
    req->setVarf("UsbOutMax", "%d", usbDtaOUTMax.load());
    req->setVarf("CPUFRQ", "%d", cpuFreqMHz());
    req->setVar("TmpMAX", product == 317 ? "96" : "150");
    req->setVar("TmpMIN", product == 317 ? "-32" : "22");
    return 1;
}

int wloadstate_page(HttpRequest* req, PageEntry*)
{
    LoadValues v{};
    latestSample(&v);
    char text[512];
    std::snprintf(text, sizeof text, "%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%s", v.idle0, v.idle1,
                  v.memAvail, v.memFree, v.tempMain, v.tempSecond, v.tempThird, v.tempPhy, v.current1, v.current2,
                  v.current3, v.current4, cpuFreqMHz(), usbDtaINMax.load(), usbDtaOUTMax.load(),
                  fanRunning() ? "fan is running" : "fan is stopped");
    req->send200(text);
    return HttpRequest::DONE;
}
