/*
 * Checks that each simulated device model reports the interfaces and endpoints expected of it, and
 * that malformed plug words are refused. The descriptor test plugs a model, fetches its
 * configuration with a standard GET_DESCRIPTOR control request, and parses it with walk into Alt
 * and Ep records. It then compares those records with the case's table and checks that the sysfs
 * descriptors file holds the same bytes after its device descriptor. The options test sends bad
 * plug lines and expects an "err " reply with nothing left plugged.
 */
#include <fcntl.h>
#include "sim_fixture.h"

namespace {

// A minimal walk of a configuration descriptor: interfaces and endpoints.
struct Ep {
    // Address, transfer type (the low two bits of bmAttributes: 1 isochronous, 2 bulk, 3
    // interrupt), wMaxPacketSize and bInterval of one endpoint descriptor.
    unsigned addr, type, maxPacket, interval;
    bool operator==(const Ep& o) const
    {
        return addr == o.addr && type == o.type && maxPacket == o.maxPacket && interval == o.interval;
    }
};
struct Alt {
    // Interface number, alternate setting, class, subclass and protocol of one interface
    // descriptor, with the endpoints that follow it in the configuration.
    unsigned ifno, alt, cls, sub, proto;
    std::vector<Ep> eps;
    bool operator==(const Alt& o) const
    {
        return ifno == o.ifno && alt == o.alt && cls == o.cls && sub == o.sub && proto == o.proto &&
               eps == o.eps;
    }
};

// Lets gtest print an Alt when a comparison fails, with the endpoint address in hex and the other
// fields in decimal.
std::ostream& operator<<(std::ostream& os, const Alt& a)
{
    os << "if " << a.ifno << "/" << a.alt << " class " << a.cls << "/" << a.sub << "/" << a.proto;
    for (const Ep& e : a.eps)
        os << " ep " << std::hex << e.addr << std::dec << " t" << e.type << " mps " << e.maxPacket
           << " i" << e.interval;
    return os;
}

std::vector<Alt> walk(const std::vector<unsigned char>& c)
{
    std::vector<Alt> r;
    // wTotalLength, little-endian in bytes 2 and 3. A buffer shorter than 4 bytes gives 0, so the
    // loop below never runs.
    size_t total = c.size() >= 4 ? (c[2] | c[3] << 8) : 0;
    // Steps from descriptor to descriptor by each one's bLength. It stops at wTotalLength, at the
    // end of the buffer, or at a zero bLength, which would never advance. For example, the 9-byte
    // configuration header is skipped and the interface found at offset 9.
    for (size_t k = 0; k + 2 <= total && k + 2 <= c.size() && c[k] > 0; k += c[k]) {
        // Type 4 starts a new Alt from bytes 2, 3, 5, 6 and 7. Type 5 adds an endpoint to the
        // latest Alt, taking its size from bytes 4 and 5. Endpoints seen before any interface are
        // dropped, and other descriptor types are skipped.
        if (c[k + 1] == 4)
            r.push_back({c[k + 2], c[k + 3], c[k + 5], c[k + 6], c[k + 7], {}});
        else if (c[k + 1] == 5 && !r.empty())
            r.back().eps.push_back(
                {c[k + 2], c[k + 3] & 3u, unsigned(c[k + 4] | c[k + 5] << 8), c[k + 6]});
    }
    return r;
}

struct DescCase {
    const char* what;
    const char* plug;
    std::vector<Alt> alts;
};

// gtest shows the plug words as the parameter's value instead of dumping the struct bytes.
void PrintTo(const DescCase& c, std::ostream* os) { *os << c.plug; }

class usbsim_models_descriptors : public SimHostTest,
                                  public ::testing::WithParamInterface<DescCase> {};

TEST_P(usbsim_models_descriptors, ConfigurationHasTheModelsInterfacesAndEndpoints)
{
    int n = plug(std::string("id=x bus=1 devpath=1.1 ") + GetParam().plug);
    auto f = open(1, n, O_RDWR);
    ASSERT_TRUE(f);
    std::vector<unsigned char> cfg(1024);
    // Fields in order: bmRequestType 0x80 (device to host), bRequest 6 (GET_DESCRIPTOR), wValue
    // 0x0200 (configuration descriptor, index 0), wIndex 0, wLength 1024, timeout 1000, data
    // buffer.
    usbdevfs_ctrltransfer ct{0x80, 6, 0x0200, 0, 1024, 1000, cfg.data()};
    int got = f->control(&ct);
    // More than 9 bytes means at least the configuration header and something after it.
    ASSERT_GT(got, 9);
    cfg.resize(static_cast<size_t>(got));
    // The reply must be exactly wTotalLength long, so the whole configuration arrived in one
    // transfer.
    EXPECT_EQ(cfg[2] | cfg[3] << 8, got);
    std::vector<Alt> alts = walk(cfg);
    ASSERT_EQ(alts.size(), GetParam().alts.size());
    for (size_t i = 0; i < alts.size(); ++i)
        EXPECT_EQ(alts[i], GetParam().alts[i]) << i;
    // The sysfs copy is the same set.
    std::string blob = readFile("/sys/devices/simhcd/usb1/1-1.1/descriptors");
    // The file starts with the 18-byte device descriptor, so the configuration is compared from
    // offset 18.
    ASSERT_GE(blob.size(), 18u + cfg.size());
    EXPECT_EQ(blob.substr(18, cfg.size()), std::string(cfg.begin(), cfg.end()));
}

// Each case lists, in order, the interfaces and endpoints walk must find. The msc cases show the
// bulk packet size following speed=: 512 without the word, 64 for full and 1024 for super. The iso
// model has interface 1 with an empty alternate 0 and a 192-byte isochronous IN endpoint in
// alternate 1. video=1 adds a second interface to loop in the same pattern. Test names come from
// the what text through testName.
INSTANTIATE_TEST_SUITE_P(
    usbsim_models, usbsim_models_descriptors,
    ::testing::Values(
        DescCase{"hid", "model=hid", {{0, 0, 3, 1, 1, {{0x81, 3, 8, 10}}}}},
        DescCase{"msc",
                 "model=msc",
                 {{0, 0, 8, 6, 0x50, {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}}},
                  {0, 1, 8, 6, 0x62,
                   {{0x04, 2, 512, 0}, {0x83, 2, 512, 0}, {0x85, 2, 512, 0}, {0x06, 2, 512, 0}}}}},
        DescCase{"msc full speed",
                 "model=msc speed=full",
                 {{0, 0, 8, 6, 0x50, {{0x81, 2, 64, 0}, {0x02, 2, 64, 0}}},
                  {0, 1, 8, 6, 0x62,
                   {{0x04, 2, 64, 0}, {0x83, 2, 64, 0}, {0x85, 2, 64, 0}, {0x06, 2, 64, 0}}}}},
        DescCase{"msc super speed",
                 "model=msc speed=super",
                 {{0, 0, 8, 6, 0x50, {{0x81, 2, 1024, 0}, {0x02, 2, 1024, 0}}},
                  {0, 1, 8, 6, 0x62,
                   {{0x04, 2, 1024, 0}, {0x83, 2, 1024, 0}, {0x85, 2, 1024, 0}, {0x06, 2, 1024, 0}}}}},
        DescCase{"iso",
                 "model=iso",
                 {{0, 0, 0xFF, 0, 0, {}}, {1, 0, 0xFF, 0, 0, {}}, {1, 1, 0xFF, 0, 0, {{0x83, 1, 192, 1}}}}},
        DescCase{"loop",
                 "model=loop",
                 {{0, 0, 0xFF, 0, 0, {{0x01, 2, 512, 0}, {0x81, 2, 512, 0}, {0x83, 3, 8, 8}}}}},
        DescCase{"loop with video",
                 "model=loop video=1",
                 {{0, 0, 0xFF, 0, 0, {{0x01, 2, 512, 0}, {0x81, 2, 512, 0}, {0x83, 3, 8, 8}}},
                  {1, 0, 14, 2, 0, {}},
                  {1, 1, 14, 2, 0, {{0x82, 1, 1024, 1}}}}}),
    [](const ::testing::TestParamInfo<DescCase>& i) { return testName(i.param.what); });

struct PlugCase {
    const char* what;
    const char* words;
};

void PrintTo(const PlugCase& c, std::ostream* os) { *os << c.words; }

class usbsim_models_options : public SimHostTest, public ::testing::WithParamInterface<PlugCase> {};

TEST_P(usbsim_models_options, BadPlugWordsAreRefused)
{
    // The fixed words form a valid prefix, so only the case's words can cause the refusal.
    std::string r = cmd(std::string("plug id=x bus=1 devpath=1.1 ") + GetParam().words);
    EXPECT_EQ(r.compare(0, 4, "err "), 0) << r;
    // If a refused plug had left a device behind, the list reply would no longer be a bare "ok".
    EXPECT_EQ(cmd("list"), "ok");  // nothing was plugged
}

// The cases cover words unknown to any model, a word that belongs to another model, a zero or
// non-numeric period, a zero size, and files that are relative or leave the root. They also cover
// isochronous patterns with a value of 193 (one past the 192-byte packet), an empty element or a
// trailing comma, and a vendor id above 16 bits.
INSTANTIATE_TEST_SUITE_P(
    usbsim_models, usbsim_models_options,
    ::testing::Values(PlugCase{"unknown word of hid", "model=hid colour=red"},
                      PlugCase{"word of another model", "model=hid size=8"},
                      PlugCase{"unknown word of loop", "model=loop pattern=1"},
                      PlugCase{"hid period zero", "model=hid period=0"},
                      PlugCase{"hid period not a number", "model=hid period=soon"},
                      PlugCase{"msc size zero", "model=msc size=0"},
                      PlugCase{"msc file outside the root", "model=msc file=/../disk.img"},
                      PlugCase{"msc file not absolute", "model=msc file=disk.img"},
                      PlugCase{"iso pattern above the packet", "model=iso pattern=10,193"},
                      PlugCase{"iso pattern empty element", "model=iso pattern=10,,7"},
                      PlugCase{"iso pattern trailing comma", "model=iso pattern=10,"},
                      PlugCase{"iso vid too big", "model=iso vid=0x10000"}),
    [](const ::testing::TestParamInfo<PlugCase>& i) { return testName(i.param.what); });

}  // namespace
