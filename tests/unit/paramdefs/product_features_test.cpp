/*
 * Checks the product rules against fixed answers: featuresOfProduct maps a product number to a
 * feature mask, hasFeature decides whether a named feature is on for a mask, and the
 * productFeatures table holds fifteen names in a fixed order. Each parameterised case prints its
 * input on failure, so a wrong product or name shows in the test output.
 */
#include "product_features.h"
#include <gtest/gtest.h>

namespace {

struct ProductMaskCase {
    uint32_t product;
    uint32_t features;
};

class ProductRulesMask : public ::testing::TestWithParam<ProductMaskCase> {};

TEST_P(ProductRulesMask, FeaturesOfProduct)
{
    // Numbers with no entry, such as 0, 267 and 999, are expected to give mask 0, while 1000 and
    // 1001 give the same masks as 282 and 283.
    EXPECT_EQ(featuresOfProduct(GetParam().product), GetParam().features) << GetParam().product;
}

INSTANTIATE_TEST_SUITE_P(
    Models, ProductRulesMask,
    ::testing::Values(ProductMaskCase{278, 0x3eb000}, ProductMaskCase{295, 0x3eb000},
                      ProductMaskCase{287, 0x6ab000}, ProductMaskCase{306, 0x2f000},
                      ProductMaskCase{282, 0x2b000}, ProductMaskCase{317, 0x2b000},
                      ProductMaskCase{1000, 0x2b000}, ProductMaskCase{283, 0x4000},
                      ProductMaskCase{1001, 0x4000}, ProductMaskCase{0, 0},
                      ProductMaskCase{267, 0}, ProductMaskCase{999, 0}));

struct FeatureCase {
    const char* name;
    uint32_t features;
    bool present;
};

class ProductRulesHasFeature : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(ProductRulesHasFeature, Answer)
{
    const FeatureCase& c = GetParam();
    EXPECT_EQ(hasFeature(c.name, c.features), c.present) << c.name << " 0x" << std::hex << c.features;
}

// The cases expect names to match in any case ("jvd", "IPTABLES") and as whole names only ("ipvl",
// "NTPX" fail). Some names are on with mask 0 ("wpasup"), and "syslog" is off even with every bit
// of 0xffffff set. Empty and null names give false.
INSTANTIATE_TEST_SUITE_P(
    Names, ProductRulesHasFeature,
    ::testing::Values(FeatureCase{"syslog", 0xffffff, false}, FeatureCase{"SYSLOG", 0, false},
                      FeatureCase{"wpasup", 0, true}, FeatureCase{"IPTABLES", 0, true},
                      FeatureCase{"jvd", 0, true}, FeatureCase{"dcomp", 0x10000, true},
                      FeatureCase{"dcomp", 0x2b000, false}, FeatureCase{"EMAIL", 0x1000, true},
                      FeatureCase{"traps", 0x1000, true}, FeatureCase{"traps", 0x4000, false},
                      FeatureCase{"wlan", 0x4000, true}, FeatureCase{"POSWITCH", 0x8000, true},
                      FeatureCase{"AccCtrl", 0x2000, true}, FeatureCase{"ipvlan", 0x2000, false},
                      FeatureCase{"ipvlan", 0x20000, true}, FeatureCase{"ipvl", 0xffffff, false},
                      FeatureCase{"NTPX", 0, false}, FeatureCase{"", 0, false},
                      FeatureCase{nullptr, 0, false}));

TEST(ProductRulesHasFeature, FifteenNamesInTemplateOrder)
{
    const char* names[] = {"IPTABLES", "NTP",     "SNMPD", "BONJOUR", "WPASUP", "EMAIL", "WLAN",  "JVD",
                           "POSWITCH", "ACCCTRL", "IPVLAN", "TRAPS",  "DTAGS",  "DCOMP", "SYSLOG"};
    // The count guards the loop below, which reads exactly fifteen entries.
    ASSERT_EQ(sizeof productFeatures / sizeof *productFeatures, 15u);
    for (int i = 0; i < 15; ++i)
        EXPECT_STREQ(productFeatures[i].name, names[i]);
}

}  // namespace
