/*
 * Reports whether the product's hardware project id is among the listed Wifi product ids.
 */
#include "product.h"

namespace {
const uint32_t kWifiProducts[] = {283, 284, 297, 298, 302, 304, 306, 314, 1001};
}

bool productHasWifi(const ProductParams& p)
{
    for (uint32_t id : kWifiProducts)
        if (p.hw_project == id)
            return true;
    return false;
}
