/*
 * Maps a hardware product id to a feature bit mask and answers feature questions by name.
 * featuresOfProduct searches productMasks linearly, and swFeatures reads the mask back from the
 * sw_features parameter. hasFeature compares names without regard to case and then applies the
 * entry's predicate, if it has one, to a mask.
 */
#include "product_features.h"
#include "param_access.h"
#include <strings.h>

namespace {
struct ProductMask {
    uint32_t product;
    uint32_t features;
};

const uint32_t kFull = 0x3eb000;      // mail, access control, port power, IP VLANs, display, error display, beeper, SD
const uint32_t kRelay = 0x6ab000;     // mail, access control, port power, IP VLANs, error display, SD, relay
const uint32_t kWifiPlus = 0x2f000;   // mail, access control, Wi-Fi, port power, IP VLANs
const uint32_t kBasic = 0x2b000;      // mail, access control, port power, IP VLANs
const uint32_t kWifi = 0x4000;        // Wi-Fi only

const ProductMask productMasks[] = {
    {278, kFull},   {295, kFull},
    {287, kRelay},
    {306, kWifiPlus},
    {282, kBasic},  {288, kBasic},  {294, kBasic},  {296, kBasic},  {305, kBasic},
    {307, kBasic},  {315, kBasic},  {317, kBasic},  {1000, kBasic},
    {283, kWifi},   {284, kWifi},   {297, kWifi},   {298, kWifi},   {302, kWifi},
    {304, kWifi},   {314, kWifi},   {1001, kWifi},
};
}  // namespace

uint32_t featuresOfProduct(uint32_t productId)
{
    for (const ProductMask& m : productMasks)
        if (m.product == productId)
            return m.features;
    // An unknown id gives 0, so every feature that has a predicate (except SYSLOG, which is never
    // present) reports absent. Entries without a predicate still report present.
    return 0;
}

uint32_t swFeatures() { return uint32_t(paramInt(pk::sw_features)); }

bool featureEMAIL(uint32_t features) { return features & FEAT_MAIL; }
bool featureACCCTRL(uint32_t features) { return features & FEAT_ACCCTRL; }
bool featureWLAN(uint32_t features) { return features & FEAT_WLAN; }
bool featurePOSWITCH(uint32_t features) { return features & FEAT_POSWITCH; }
bool featureDCOMP(uint32_t features) { return features & FEAT_DCOMP; }
bool featureIPVLAN(uint32_t features) { return features & FEAT_IPVLAN; }
// Used for a feature that no mask enables.
bool featureNever(uint32_t) { return false; }

// TRAPS shares the mail predicate, so it follows the mail bit. Entries with nullptr are present on
// every model.
const ProductFeature productFeatures[15] = {
    {"IPTABLES", nullptr},
    {"NTP", nullptr},
    {"SNMPD", nullptr},
    {"BONJOUR", nullptr},
    {"WPASUP", nullptr},
    {"EMAIL", featureEMAIL},
    {"WLAN", featureWLAN},
    {"JVD", nullptr},
    {"POSWITCH", featurePOSWITCH},
    {"ACCCTRL", featureACCCTRL},
    {"IPVLAN", featureIPVLAN},
    {"TRAPS", featureEMAIL},
    {"DTAGS", nullptr},
    {"DCOMP", featureDCOMP},
    {"SYSLOG", featureNever},
};

// Example: "ntp" matches NTP, which has no predicate, so the answer is true whatever the mask.
// "traps" answers featureEMAIL(features). A null or unknown name is false.
bool hasFeature(const char* name, uint32_t features)
{
    if (!name)
        return false;
    for (const ProductFeature& f : productFeatures)
        if (!strcasecmp(f.name, name))
            return !f.predicate || f.predicate(features);
    return false;
}

// Uses the mask currently held by the sw_features parameter, so the answer depends on what was
// last stored there.
bool hasFeature(const char* name) { return hasFeature(name, swFeatures()); }
