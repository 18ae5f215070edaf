// What each model has: one row of feature bits per product id.
#include "product.h"

namespace {
constexpr uint32_t featureBit(ModelFeature f)
{
    // Each feature maps to the bit given by its enum value, so the shift holds only for values
    // below 32.
    return 1u << unsigned(f);
}

constexpr uint32_t kHasFullFeatured = featureBit(ModelFeature::FullFeatured);
constexpr uint32_t kHasWifi = featureBit(ModelFeature::Wifi);
constexpr uint32_t kHasPortLeds = featureBit(ModelFeature::PortLeds);
constexpr uint32_t kHasLedTestLights = featureBit(ModelFeature::LedTestLights);
constexpr uint32_t kHasPortCurrentCheck = featureBit(ModelFeature::PortCurrentCheck);
constexpr uint32_t kHasClientBlink = featureBit(ModelFeature::ClientBlink);
constexpr uint32_t kHasMappingPool = featureBit(ModelFeature::MappingPool);
constexpr uint32_t kHasTwoConnectors = featureBit(ModelFeature::TwoConnectors);
constexpr uint32_t kHasClock = featureBit(ModelFeature::RealTimeClock);
constexpr uint32_t kHasBlue = featureBit(ModelFeature::BlueColour);
constexpr uint32_t kHasFan = featureBit(ModelFeature::Fan);
constexpr uint32_t kHasLedDisplay = featureBit(ModelFeature::LedDisplay);
constexpr uint32_t kHasLedBanks = featureBit(ModelFeature::LedBanks);
constexpr uint32_t kHasLinkLossOff = featureBit(ModelFeature::PowerOffOnLinkLoss);

struct ModelRow {
    uint32_t product;
    uint32_t features;
};

// The table holds one row per product id. Ids without a row have no features at all.
const ModelRow kModelRows[] = {
    {278, kHasPortLeds | kHasTwoConnectors},
    {282, kHasPortLeds},
    {283, kHasWifi},
    {284, kHasWifi},
    {287, kHasFullFeatured | kHasPortLeds | kHasLedTestLights | kHasBlue},
    {288, kHasPortLeds},
    {294, kHasFullFeatured | kHasPortLeds | kHasPortCurrentCheck | kHasClock | kHasLinkLossOff},
    {295,
     kHasFullFeatured | kHasPortLeds | kHasPortCurrentCheck | kHasClientBlink | kHasTwoConnectors |
         kHasClock | kHasFan | kHasLedDisplay | kHasLedBanks},
    {296, kHasPortLeds | kHasLedTestLights},
    {297, kHasWifi},
    {298, kHasWifi},
    {302, kHasWifi},
    {304, kHasWifi},
    {305, kHasPortLeds | kHasLedTestLights | kHasMappingPool | kHasBlue},
    {306, kHasWifi | kHasPortLeds | kHasLedTestLights | kHasBlue},
    {307,
     kHasFullFeatured | kHasPortLeds | kHasLedTestLights | kHasClientBlink | kHasMappingPool |
         kHasClock | kHasBlue},
    {314, kHasWifi},
    {315, kHasPortLeds | kHasLedTestLights},
    {317, kHasPortLeds | kHasLedTestLights | kHasBlue},
    {1000, kHasBlue},
    {1001, kHasWifi},
};
}  // namespace

bool modelHas(uint32_t productId, ModelFeature feature)
{
    // This is a linear scan that stops at the first row with a matching id. For example, 295 asked
    // for Fan gives true, 282 asked for Fan gives false, and an unlisted id gives false.
    for (const ModelRow& m : kModelRows)
        if (m.product == productId)
            return m.features & featureBit(feature);
    return false;
}

bool productHas(ModelFeature feature)
{
    // The answer is for the running device, using hw_project from the global product_params.
    return modelHas(product_params.hw_project, feature);
}

bool productHasWifi(const ProductParams& p)
{
    // The answer comes from the Wifi bit of the model rows. For example, 306 has it together with
    // its LED features, while 282 does not.
    return modelHas(p.hw_project, ModelFeature::Wifi);
}
