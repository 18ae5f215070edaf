// The web server's record.
#include "web_service.h"
#include "applog.h"
#include "iface.h"
#include "service_ports.h"
#include "shutdown.h"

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

// The listener opens its changed sockets again in its own thread.
void reloadListener()
{
    Task::postByName(TASK_HTTPD, &pmReload);
}
}  // namespace

void restartByShutdown(int delaySeconds)
{
    if (!requestShutdown(delaySeconds))
        LOGF_ERROR("jvd", kLogConsole, "restart: the shutdown task does not start");
}

WebService& webService()
{
    static WebService record = makeServiceRecord<WebService>("web", startListener, reloadListener);
    return record;
}
