/*
 * Builds the full parameter table, applies a product identity read from a fixture model, and
 * checks what the product rules leave visible and what they rewrite. ProductTable reads the
 * identity through productOf when it is constructed. apply() must run before the checks, because
 * it hides parameters by model, sets dsvPortNumber and sw_features from the product, and resets
 * malformed schedules. Hidden parameters stay reachable through ref and get, while find returns
 * null for them.
 */
#include "paramdefs.h"
#include "product_features.h"
#include "table_fixture.h"
#include <gtest/gtest.h>
#include <cstring>

namespace {

// A table with the product of a fixture applied; model null = no identity
// file.
struct ProductTable : FreshTable {
    // The FreshTable base is built first, so the table already exists while productOf sets up and
    // then removes its temporary appliance root; the identity returned is held in product.
    explicit ProductTable(const char* model) : product(productOf(model)) {}
    void apply() { applyProduct(*table, product); }
    // Parses the stored text with atoi, so text that is not a number reads as 0.
    int number(const char* key) { return std::atoi(get(key)->stored().c_str()); }
    ProductParams product;
};

struct VisibleCount {
    const char* model;
    uint32_t ports;
    int all;
    int listed;  // without read-only and no-SNMP ones (the forms' mask 3)
};

std::ostream& operator<<(std::ostream& os, const VisibleCount& c)
{
    return os << (c.model ? c.model : "none") << " ports " << c.ports;
}

class ProductRulesFixture : public ::testing::TestWithParam<VisibleCount> {};

TEST_P(ProductRulesFixture, VisibleParameters)
{
    const VisibleCount& c = GetParam();
    ProductTable t(c.model);
    // The port count comes from the identity alone and is checked before the rules touch the
    // table.
    EXPECT_EQ(t.product.usb_ports_phy, c.ports);
    t.apply();
    EXPECT_EQ(t->countVisible(0), c.all);
    // Leaving out parameters with either flag gives the listed count; for example, model 283 lists
    // 111 of its 410 visible parameters.
    EXPECT_EQ(t->countVisible(PF_RDONLY | PF_NOSNMP), c.listed);
    // apply() replaces the stored feature word with the mask that featuresOfProduct gives for the
    // product number.
    EXPECT_EQ(uint32_t(t.number("sw_features")), featuresOfProduct(t.product.hw_project));
}

INSTANTIATE_TEST_SUITE_P(
    Models, ProductRulesFixture,
    ::testing::Values(VisibleCount{"295", 20, 963, 667}, VisibleCount{"287", 4, 568, 272},
                      VisibleCount{"306", 4, 521, 221}, VisibleCount{"294", 8, 651, 356},
                      VisibleCount{"283", 0, 410, 111}, VisibleCount{nullptr, 0, 394, 100},
                      VisibleCount{"1000", 2, 472, 178}),
    [](const ::testing::TestParamInfo<VisibleCount>& i) {
        // A null model becomes "none", so every instance name is distinct and valid for gtest.
        return std::string("model_") + (i.param.model ? i.param.model : "none");
    });

struct Visibility {
    const char* model;
    const char* key;
    bool visible;
};

std::ostream& operator<<(std::ostream& os, const Visibility& c)
{
    return os << (c.model ? c.model : "none") << " " << c.key << (c.visible ? " visible" : " hidden");
}

class ProductRulesVisibility : public ::testing::TestWithParam<Visibility> {};

TEST_P(ProductRulesVisibility, FoundByKey)
{
    const Visibility& c = GetParam();
    ProductTable t(c.model);
    t.apply();
    // find returns null for a parameter that the product hid.
    EXPECT_EQ(t->find(c.key) != nullptr, c.visible) << c.key;
    // Hidden or not, the owner still reaches it.
    EXPECT_NE(t->ref(c.key), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ProductRulesVisibility,
    ::testing::Values(
        // 20 ports, full-featured with display, beeper and SD card
        Visibility{"295", "dsv_accctrl_20", true}, Visibility{"295", "ipvlan_on_21", true},
        Visibility{"295", "ip_filter_50", true}, Visibility{"295", "ip_filter_51", false},
        Visibility{"295", "dsv_pkkey_40", true}, Visibility{"295", "relay_on", false},
        Visibility{"295", "beepLnk", true}, Visibility{"295", "beepSDc", true},
        Visibility{"295", "disp_sdc", true}, Visibility{"295", "monitoring", true},
        Visibility{"295", "wifi_mode", false},
        // 4 ports with Wi-Fi, not full-featured
        Visibility{"306", "ip_filter_8", true}, Visibility{"306", "ip_filter_9", false},
        Visibility{"306", "wifi", true}, Visibility{"306", "monitoring", false},
        Visibility{"306", "moniflags", false}, Visibility{"306", "wdav_on", false},
        Visibility{"306", "syslogng", false}, Visibility{"306", "dsv_pkvalid_1", false},
        Visibility{"306", "dsv_pkkey_8", true}, Visibility{"306", "dsv_pkkey_9", false},
        Visibility{"306", "ipvlan_on_5", true}, Visibility{"306", "ipvlan_on_6", false},
        Visibility{"306", "autoSync", false},
        // Wi-Fi only, no ports
        Visibility{"283", "wifi", false}, Visibility{"283", "wifi_mode", true},
        Visibility{"283", "mailto_1", false}, Visibility{"283", "smtp_srv", false},
        Visibility{"283", "trapto_1", false}, Visibility{"283", "ipvlan_mgmt", true},
        Visibility{"283", "ipvlan_on_1", false}, Visibility{"283", "hw_filter_8", true},
        Visibility{"283", "ip_filter_8", true}, Visibility{"283", "ip_filter_9", false},
        Visibility{"283", "usb_owner_40", true},
        // 8 ports
        Visibility{"294", "dsv_tag_8", true}, Visibility{"294", "dsv_tag_9", false},
        Visibility{"294", "dsv_pkkey_16", true}, Visibility{"294", "dsv_pkkey_17", false},
        Visibility{"294", "dsv_2vlan_9", true}, Visibility{"294", "dsv_2vlan_10", false},
        Visibility{"294", "ip_filter_20", true}, Visibility{"294", "ip_filter_21", false},
        Visibility{"294", "dsv_comp_1", false},
        // relay model
        Visibility{"287", "relay_on", true}, Visibility{"287", "relay_eve_udea", true},
        Visibility{"287", "disp_def", false}, Visibility{"287", "disp_lnk", false},
        Visibility{"287", "beepLnk", false}, Visibility{"287", "wdav_on", true},
        // never built, on every model
        Visibility{"295", "netcon", false}, Visibility{"295", "debugflags", false},
        Visibility{"295", "wdav_dbgon", false},
        // no identity file: product 0, no ports
        Visibility{nullptr, "ipvlan_on_1", false}, Visibility{nullptr, "dsv_2vlan_1", false},
        Visibility{nullptr, "ip_filter_8", true}, Visibility{nullptr, "ip_filter_on_9", false},
        Visibility{nullptr, "dsv_tag_1", false}, Visibility{nullptr, "mailto_1", false},
        Visibility{nullptr, "dsvPortNumber", true}, Visibility{nullptr, "admin_pwd", true}),
    [](const ::testing::TestParamInfo<Visibility>& i) {
        // gtest accepts only letters, digits and underscores in instance names; the cast to
        // unsigned char keeps isalnum defined for bytes above 127.
        std::string n = std::string(i.param.model ? i.param.model : "none") + "_" + i.param.key;
        for (char& ch : n)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });

TEST(ProductRulesPortCounts, EachCountAsDefined)
{
    // Ports of the client protocol: the 'U's; family cuts: the physical
    // ports; the device type string is one letter longer.
    ProductTable t("307");
    t.apply();
    EXPECT_EQ(t.number("dsvPortNumber"), 4);
    EXPECT_EQ(t.product.usb_ports_phy, 4u);
    EXPECT_EQ(std::strlen(t.product.device_types), 5u);
    // Family members above the physical port count are hidden: dsv_tag_4 is found but dsv_tag_5 is
    // not.
    EXPECT_NE(t->find(pk::dsv_tag_, 4), nullptr);
    EXPECT_EQ(t->find(pk::dsv_tag_, 5), nullptr);
}

TEST(ProductRulesPortCounts, NoIdentityFile)
{
    ProductTable t(nullptr);
    EXPECT_EQ(t.product.hw_project, 0u);
    // A stored 12 is set before apply() so the test can show that the rules overwrite it with the
    // product's count, here 0.
    t.get("dsvPortNumber")->setFromString("12");
    t.apply();
    EXPECT_EQ(t.number("dsvPortNumber"), 0);
    EXPECT_EQ(t.number("sw_features"), 0);
}

TEST(ProductRulesPortCounts, StoredFeatureWordIsReplaced)
{
    ProductTable t("283");
    // 4194303 has every bit below 0x400000 set; apply() replaces it with model 283's mask 0x4000
    // instead of keeping any stored bit.
    t.get("sw_features")->setFromString("4194303");
    t.apply();
    EXPECT_EQ(t.number("sw_features"), 0x4000);
}

struct Schedule {
    const char* model;
    const char* stored;
    bool kept;
};

std::ostream& operator<<(std::ostream& os, const Schedule& c)
{
    return os << c.model << " \"" << c.stored << (c.kept ? "\" kept" : "\" reset");
}

class ProductRulesSchedule : public ::testing::TestWithParam<Schedule> {};

TEST_P(ProductRulesSchedule, MalformedReturnsToDefault)
{
    const Schedule& c = GetParam();
    ProductTable t(c.model);
    Param* p = t.get("dsv_pkalive_3");
    // setFromString must accept the malformed text, so a reset can only come from apply().
    ASSERT_NE(p->setFromString(c.stored), 0);
    // Clearing the changed mark lets the last check show that a reset to the default does not mark
    // the parameter changed.
    p->setChanged(false);
    t.apply();
    EXPECT_EQ(p->stored(), c.kept ? c.stored : "sMtWTFS:00:23:19:12:31:23");
    EXPECT_FALSE(p->isChanged());
}

// The cases show what is kept: '_' in any day position, and fields of one or two digits. These are
// reset: a day letter in the other case ('m' for 'M', 'S' for 's'), a missing colon after the
// days, only six day letters, only five fields, and a last field that is empty, three digits long
// or not a number.
INSTANTIATE_TEST_SUITE_P(
    Values, ProductRulesSchedule,
    ::testing::Values(Schedule{"295", "s_tWTFS:00:23:19:12:31:23", true},
                      Schedule{"295", "_______:1:2:3:4:5:6", true},
                      Schedule{"295", "smtWTFS:00:23:19:12:31:23", false},
                      Schedule{"295", "SMtWTFS:00:23:19:12:31:23", false},
                      Schedule{"295", "sMtWTFS:00:23:19:12:31", false},
                      Schedule{"295", "sMtWTFS:00:23:19:12:31:", false},
                      Schedule{"295", "sMtWTFS:0:23:19:12:31:234", false},
                      Schedule{"295", "sMtWTFS:00:23:19:12:31:2x", false},
                      Schedule{"295", "sMtWTFS00:23:19:12:31:23", false},
                      Schedule{"295", "sMtWTF:00:23:19:12:31:23", false},
                      // hidden on a model without port-key validity: left alone
                      Schedule{"306", "smtWTFS:00:23:19:12:31:23", true}));

}  // namespace
