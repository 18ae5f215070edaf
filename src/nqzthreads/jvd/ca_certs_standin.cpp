// STAND-IN until the certificate pages read the 802.1X certificate folder:
// no CA certificate is listed. Replaced by the firmware update and
// certificate pages.
#include "custom.h"
#include "http_request.h"

void Custom::setCaCertVars(HttpRequest* req)
{
    req->setVar("CAcerts#", "0");
}
