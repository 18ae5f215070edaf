// STAND-IN until the product identity reader exists: reads only the model,
// the port counts and the names. Replaced in place by the real reader.
#include "product.h"
#include "paths.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

ProductParams product_params;

bool readProductParams()
{
    std::memset(&product_params, 0, sizeof product_params);
    FILE* f = std::fopen(sysPath("/proc/product_params").c_str(), "r");
    if (!f)
        return false;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\r\n")] = 0;
        char* eq = std::strchr(line, '=');
        if (!eq)
            continue;
        *eq = 0;
        const char* v = eq + 1;
        if (!std::strcmp(line, "hw_project")) product_params.hw_project = std::strtoul(v, nullptr, 10);
        else if (!std::strcmp(line, "hw_major")) product_params.hw_major = std::strtoul(v, nullptr, 10);
        else if (!std::strcmp(line, "usb_ports_phy")) product_params.usb_ports_phy = std::strtoul(v, nullptr, 10);
        else if (!std::strcmp(line, "product_name")) std::snprintf(product_params.product_name, 128, "%s", v);
        else if (!std::strcmp(line, "default_name")) std::snprintf(product_params.default_name, 128, "%s", v);
        else if (!std::strcmp(line, "device_types")) {
            std::snprintf(product_params.device_types, 128, "%s", v);
            product_params.printer_ports = (int)std::strlen(product_params.device_types);
            product_params.usb_port_count = 0;
            for (const char* p = v; *p; ++p)
                product_params.usb_port_count += *p == 'U';
        }
    }
    std::fclose(f);
    return true;
}
