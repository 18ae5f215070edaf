// The web server's record.
#include "web_service.h"
#include "iface.h"
#include "service_ports.h"

namespace {
bool startListener()
{
    WebService& rec = webService();
    Httpd* httpd = new Httpd(_httpp, _httpsp, _ippp, pif, rec.pageLogic);
    if (httpd->start(0x8000) < 0) {
        delete httpd;
        httpd = nullptr;
    }
    rec.listener = httpd;
    return httpd != nullptr;
}
}  // namespace

WebService& webService()
{
    static WebService record = makeServiceRecord<WebService>("web", startListener);
    return record;
}
