// The feature answers per model: each feature with the models that have it,
// checked against every product id the firmware knows and a few it does not.
#include "product.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace {

// Each id is checked against every row. Ids listed in no row, such as 0, 267, 303 and 999, must
// answer false for every feature.
const uint32_t kAllIds[] = {0,   267, 271, 278, 282, 283, 284, 287, 288, 294, 295,  296,  297,
                            298, 302, 303, 304, 305, 306, 307, 314, 315, 317, 1000, 1001, 999};

struct FeatureRow {
    const char* name;
    ModelFeature feature;
    std::vector<uint32_t> models;
};

// Each row lists the complete set of ids that have its feature. An id missing from a row must
// answer false, so adding a model to a feature means adding it here too.
const FeatureRow kRows[] = {
    {"FullFeatured", ModelFeature::FullFeatured, {287, 294, 295, 307}},
    {"Wifi", ModelFeature::Wifi, {283, 284, 297, 298, 302, 304, 306, 314, 1001}},
    {"PortLeds",
     ModelFeature::PortLeds,
     {278, 282, 287, 288, 294, 295, 296, 305, 306, 307, 315, 317}},
    {"LedTestLights", ModelFeature::LedTestLights, {287, 296, 305, 306, 307, 315, 317}},
    {"PortCurrentCheck", ModelFeature::PortCurrentCheck, {294, 295}},
    {"ClientBlink", ModelFeature::ClientBlink, {295, 307}},
    {"MappingPool", ModelFeature::MappingPool, {305, 307}},
    {"TwoConnectors", ModelFeature::TwoConnectors, {278, 295}},
    {"RealTimeClock", ModelFeature::RealTimeClock, {294, 295, 307}},
    {"BlueColour", ModelFeature::BlueColour, {287, 305, 306, 307, 317, 1000}},
    {"Fan", ModelFeature::Fan, {295}},
    {"LedDisplay", ModelFeature::LedDisplay, {295}},
    {"LedBanks", ModelFeature::LedBanks, {295}},
    {"PowerOffOnLinkLoss", ModelFeature::PowerOffOnLinkLoss, {294}},
};

// Lets gtest print a row by its name instead of by its raw bytes when a parameter is reported.
void PrintTo(const FeatureRow& row, std::ostream* os)
{
    *os << row.name;
}

class ModelFeatures : public ::testing::TestWithParam<FeatureRow> {};

TEST_P(ModelFeatures, AnswerForEveryModel)
{
    const FeatureRow& row = GetParam();
    for (uint32_t id : kAllIds) {
        const bool listed = std::find(row.models.begin(), row.models.end(), id) != row.models.end();
        EXPECT_EQ(modelHas(id, row.feature), listed) << row.name << " on model " << id;
    }
}

// Test names are taken from row.name, so each name must be unique and usable as a gtest name.
INSTANTIATE_TEST_SUITE_P(Features, ModelFeatures, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FeatureRow>& info) {
                             return info.param.name;
                         });

// The process's own model decides productHas and productHasWifi.
TEST(ModelFeaturesOfProcess, FollowTheProductIdentity)
{
    // product_params is process-wide state, so it is saved and restored to keep later tests on the
    // original model; EXPECT failures do not skip the restore.
    const ProductParams saved = product_params;
    for (uint32_t id : {287u, 283u, 0u}) {
        product_params.hw_project = id;
        EXPECT_EQ(productHas(ModelFeature::FullFeatured), id == 287) << id;
        // productHasWifi reads the params passed in, here the process's own copy, so it follows
        // hw_project like productHas does.
        EXPECT_EQ(productHasWifi(product_params), id == 283) << id;
        EXPECT_EQ(productHas(ModelFeature::Wifi), id == 283) << id;
    }
    product_params = saved;
}

}  // namespace
