// Library: platform.
// Product features: which of the optional features the model carries
// (the word sw_features), the visibility of the parameters that follow
// from it, and the feature questions of the web templates.
#pragma once
#include <cstdint>

class PTable;
struct ProductParams;

// Feature bits of sw_features (the same bits as a parameter's PF_FEATURES).
enum : uint32_t {
    FEAT_MAIL = 0x1000,       // mail, POP3 and SNMP traps
    FEAT_ACCCTRL = 0x2000,    // port access control and IP VLANs per port
    FEAT_WLAN = 0x4000,       // Wi-Fi
    FEAT_POSWITCH = 0x8000,   // switchable port power
    FEAT_DCOMP = 0x10000,     // compatibility mode
    FEAT_IPVLAN = 0x20000,    // IP VLANs
    FEAT_DISPLAY = 0x40000,   // LED display and fan
    FEAT_ERRDISP = 0x80000,   // power-supply and link error display
    FEAT_BEEPER = 0x100000,   // beeper
    FEAT_SDCARD = 0x200000,   // SD card
    FEAT_RELAY = 0x400000,    // relay
};

// The feature word of a product id; 0 for an unknown id.
uint32_t featuresOfProduct(uint32_t productId);

// The current sw_features of the process's parameter table.
uint32_t swFeatures();

// Feature predicates; by default they read the current sw_features.
bool featureEMAIL(uint32_t features = swFeatures());
bool featureACCCTRL(uint32_t features = swFeatures());
bool featureWLAN(uint32_t features = swFeatures());
bool featurePOSWITCH(uint32_t features = swFeatures());
bool featureDCOMP(uint32_t features = swFeatures());
bool featureIPVLAN(uint32_t features = swFeatures());
bool featureNever(uint32_t features = swFeatures());

// A feature name the templates ask for ("NQZ_CFG_" + name); a null
// predicate means always present.
struct ProductFeature {
    const char* name;
    bool (*predicate)(uint32_t features);
};
extern const ProductFeature productFeatures[15];

// True when a row of productFeatures has the name (whole name, any case)
// and its predicate is absent or true for the features word.
bool hasFeature(const char* name, uint32_t features);
// The same for the current sw_features.
bool hasFeature(const char* name);

// Applies the product identity to a freshly loaded table: sets
// dsvPortNumber and sw_features, hides what the model lacks and cuts the
// per-port families to its port count. Runs once, before the first commit.
void applyProduct(PTable& table, const ProductParams& product);
