/*
 * Checks the three lookups prodParamText, softParamText and firmParamText, each of which writes
 * the value named by a key into a caller's buffer and returns the number of characters written.
 * The fixture writes one product record and parses it before every test, so the product values are
 * known; the software and firmware values come from NqzpSystemParams. Keys that a lookup does not
 * answer, the empty key among them, give the text " -- 2Do --".
 */
#include "producttext.h"
#include "product.h"
#include "temp_root.h"
#include "version.h"
#include <gtest/gtest.h>
#include <string>

namespace {

class UtilsProductTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("/proc/product_params",
                    "hw_project=295\nhw_major=1\nhw_minor=2\nproduct_name=USB Server 295\n"
                    "default_name=US-295\nethaddr0=02:4e:51:0a:bb:0c\nyear=2024\nmonth=7\n"
                    "serial_no=106\ncreation_time=1717200000\nusb_ports_phy=20\n");
        // A fatal failure here stops the test body, so no case runs against a stale or empty
        // record.
        ASSERT_TRUE(readProductParams());
    }
    TempRoot root_;
};

struct TextCase {
    int (*fn)(const char*, char*, size_t);
    const char* key;
    std::string want;
};

// Runs one lookup into a 64-byte buffer and checks that the returned count equals the length of
// the string it wrote.
std::string render(int (*fn)(const char*, char*, size_t), const char* key)
{
    char buf[64];
    int n = fn(key, buf, sizeof buf);
    EXPECT_EQ(n, (int)std::string(buf).size());
    return buf;
}

}  // namespace

TEST_F(UtilsProductTexts, TemplateVariables)
{
    const std::string fw = std::to_string(NqzpSystemParams::linux_version);
    const std::string built = std::to_string(NqzpSystemParams::creation_time);
    // product_id, oem_id and product_icon are not in the record text, yet they give "0", "0" and a
    // fixed icon name; the MAC prints as six lower-case hex pairs joined by ':'; version is the
    // top byte of sys_version and subrelease its low 16 bits.
    const TextCase cases[] = {
        {prodParamText, "product_id", "0"},
        {prodParamText, "oem_id", "0"},
        {prodParamText, "product_name", "USB Server 295"},
        {prodParamText, "default_name", "US-295"},
        {prodParamText, "product_icon", "WQL-125"},
        {prodParamText, "serial_no", "106"},
        {prodParamText, "hw_minor", "2"},
        {prodParamText, "creation_time", "1717200000"},
        {prodParamText, "hw_address", "02:4e:51:0a:bb:0c"},
        {prodParamText, "firmware_version", " -- 2Do --"},
        {softParamText, "compat_level", "0"},
        {softParamText, "version", std::to_string(NqzpSystemParams::sys_version >> 24)},
        {softParamText, "subrelease", std::to_string(NqzpSystemParams::sys_version & 0xffff)},
        {softParamText, "creation_time", built},
        {softParamText, "product_name", " -- 2Do --"},
        {firmParamText, "firmware_version", fw},
        {firmParamText, "creation_time", built},
        {firmParamText, "version", " -- 2Do --"},
        {firmParamText, "", " -- 2Do --"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(render(c.fn, c.key), c.want) << c.key;
}

TEST_F(UtilsProductTexts, SmallBufferIsCutAndTerminated)
{
    char buf[5];
    // A 5-byte buffer holds four characters and the terminator, and the return is the 4 written,
    // not the full name's 14.
    EXPECT_EQ(prodParamText("product_name", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "USB ");
}
