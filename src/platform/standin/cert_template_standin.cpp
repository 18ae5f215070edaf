// STAND-IN until the certificate pages connect the store: no certificate
// text is found. Replaced by the firmware update and certificate pages.
#include "cert_template.h"

int certTemplateValue(int, const char*, char*, size_t)
{
    return -1;
}
