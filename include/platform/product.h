// Library: platform.
// Product identity: which model the process runs on, read from the
// platform's "/proc/product_params" before the parameter table is built.
#pragma once
#include <cstddef>
#include <cstdint>

struct ProductParams {
    uint32_t hw_project;       // product id (the model)
    uint32_t hw_major;
    uint32_t hw_minor;
    char product_name[128];
    char default_name[128];
    uint8_t ethaddr0[8];       // MAC of the Ethernet port (6 bytes used)
    uint32_t network_type;
    uint32_t phy0_addr;
    uint32_t phy1_addr;
    int32_t printer_ports;     // length of device_types when that line comes later
    int32_t usb_port_count;    // number of 'U' in device_types
    uint32_t usb_ports_phy;    // physical USB port count
    char device_types[128];    // one letter per port
    uint32_t year;
    uint32_t month;
    uint32_t serial_no;
    uint32_t creation_time;
};

extern ProductParams product_params;

// Zeroes product_params and reads "/proc/product_params" (through the path
// layer) into it. False when the file cannot be read (record stays zeroed).
bool readProductParams();

// Name and size in KiB of flash partition n, from the "mtd0_part" lines of
// the identity file. False when the file named no such partition.
bool mtdPartition(int n, uint32_t* sizeKB, char* name, size_t nameSize);

// The device's serial number text "%03d%04d%02d%05u" into buf; its length.
int productSerialText(char* buf, size_t size);

// What a model has, by name. The answers follow from the product id alone;
// an unknown id has none of them.
enum class ModelFeature {
    FullFeatured,        // WebDAV backup, monitoring, syslog, key schedules and
                         // expiry, the extended sensors, the USB server's duties
    Wifi,                // Wi-Fi hardware
    PortLeds,            // an LED per USB port
    LedTestLights,       // the LED test lights the extra LEDs and every port
    PortCurrentCheck,    // the USB server measures the port currents
    ClientBlink,         // the LED blinks on a client request
    MappingPool,         // the USB server keeps its minimum mapping pool
    TwoConnectors,       // two network connectors
    RealTimeClock,       // a battery-backed clock
    BlueColour,          // the pages' blue colour scheme
    Fan,                 // a fan and its control
    LedDisplay,          // the LED display
    LedBanks,            // port LEDs on banked lines, and the LED chase
    PowerOffOnLinkLoss,  // powers off when the link stays lost
};

// True when the model with that product id has the feature.
bool modelHas(uint32_t productId, ModelFeature feature);
// The same for the model of product_params.
bool productHas(ModelFeature feature);

// True for the products with Wi-Fi hardware.
bool productHasWifi(const ProductParams& p);
