// Link state and link text by product: PHY registers of the test's own,
// bonding ports and vendor files under the root, real veth carriers.
#include "net_fixture.h"
#include "param_access.h"
#include "paths.h"
#include "phy_access.h"
#include "product.h"
#include "sim_net.h"
#include "simboard.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Bonding's active-slave file, written under the test root through rootFile.
const char kBond[] = "/sys/devices/virtual/net/eth0/bonding/active_slave";
// Directory of the MDIO bus whose per-PHY vendor files the 295 text cases write.
const char kMii[] = "/sys/devices/platform/soc/soc:internal-regs/f1072004.mdio/mdio_bus/f1072004.mdio-mii/";

// One register value loaded into the fixture's RegisterMap, keyed by PHY and register.
struct Reg {
    int phy, reg;
    uint16_t value;
};

// A file that the case writes under the test root before the check.
struct RootFile {
    std::string path, text;
};

struct LinkCase {
    const char* name;
    const char* model;
    std::vector<Reg> regs;
    std::vector<RootFile> files;
    // Carriers of the bonding ports s_eth0 and s_eth1 (-1: no such port).
    int port0, port1;
    // When false, peer0 is taken down, so eth0 has no carrier.
    bool peerUp;
    bool up;
    unsigned flags;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// Installs its own RegisterMap as PHY access before each test, so the cases decide every register
// a product reads.
class LinkStateFixture : public NetSetupTest {
protected:
    void SetUp() override
    {
        NetSetupTest::SetUp();
        if (HasFatalFailure())
            return;
        setPhyAccess(&regs);
    }
    void useRegs(const std::vector<Reg>& list)
    {
        for (const Reg& r : list)
            regs.regs[{r.phy, r.reg}] = r.value;
    }
    void useFiles(const std::vector<RootFile>& files)
    {
        for (const RootFile& f : files)
            rootFile(f.path, f.text);
    }
    // A bonding port: one end of a veth pair whose other end is up or not.
    void bondPort(int n, int carrier)
    {
        // carrier -1 creates no port, 0 creates a port whose peer end stays down so it has no
        // carrier, and 1 creates a port with both ends up.
        if (carrier < 0)
            return;
        const std::string p = "s_eth" + std::to_string(n), q = "s_peer" + std::to_string(n);
        ASSERT_EQ(ip("link add " + p + " type veth peer name " + q), 0);
        ASSERT_EQ(ip("link set " + p + " up"), 0);
        if (carrier) {
            ASSERT_EQ(ip("link set " + q + " up"), 0);
        }
    }
    // The kernel reports a carrier a moment after the link came up.
    static void settle() { usleep(100000); }

    RegisterMap regs;
};

class LinkState : public LinkStateFixture, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkState, ByProduct)
{
    const LinkCase& c = GetParam();
    useProduct(c.model);
    useRegs(c.regs);
    useFiles(c.files);
    bondPort(0, c.port0);
    bondPort(1, c.port1);
    if (!c.peerUp) {
        ASSERT_EQ(peerIp("link set peer0 down"), 0);
    }
    settle();
    // Preset to a value no case expects, so each case proves that linkState writes flags, zero
    // included.
    unsigned flags = 0xdead;
    EXPECT_EQ(ifc.linkState(&flags), c.up);
    EXPECT_EQ(flags, c.flags);
    // A null flags pointer is allowed and gives the same answer.
    EXPECT_EQ(ifc.linkState(nullptr), c.up);
}

constexpr uint16_t kLink = 0x400;

// From the cases: 283 is up with flags 0 even with peer0 down. 294-hw2 follows eth0's carrier.
// 295-hw2 combines the bonding ports with the active-slave file and is down only when no port is
// up. 295 and 278 read register 17 of PHY 0, where 0x3ff, which sets every bit below kLink, reads
// as down. 307 with no registers is down.
INSTANTIATE_TEST_SUITE_P(
    Products, LinkState,
    ::testing::Values(
        LinkCase{"Model283AlwaysUp", "283", {}, {}, -1, -1, false, true, 0},
        LinkCase{"Model294Hw2Carrier", "294-hw2", {}, {}, -1, -1, true, true, 1},
        LinkCase{"Model294Hw2NoCarrier", "294-hw2", {}, {}, -1, -1, false, false, 0},
        LinkCase{"Model295Hw2SlaveZero", "295-hw2", {}, {{kBond, "s_eth0\n"}}, 1, 1, true, true, 0x21},
        LinkCase{"Model295Hw2SlaveZeroPort1Down", "295-hw2", {}, {{kBond, "s_eth0\n"}}, 1, 0, true, true, 0x1},
        LinkCase{"Model295Hw2SlaveOneStops", "295-hw2", {}, {{kBond, "s_eth1\n"}}, 1, 1, true, true, 0x12},
        LinkCase{"Model295Hw2SlaveOnePort0Down", "295-hw2", {}, {{kBond, "s_eth1\n"}}, 0, 1, true, true, 0x10},
        LinkCase{"Model295Hw2NoSlaveFile", "295-hw2", {}, {}, 1, 1, true, true, 0x22},
        LinkCase{"Model295Hw2EmptySlaveFile", "295-hw2", {}, {{kBond, ""}}, 0, 1, true, true, 0x20},
        LinkCase{"Model295Hw2NothingUp", "295-hw2", {}, {}, 0, 0, true, false, 0},
        LinkCase{"Model295Hw1BothPhys", "295", {{0, 17, kLink}}, {}, -1, -1, true, true, 0x11},
        LinkCase{"Model295Hw1NoLinkBit", "295", {{0, 17, 0x3ff}}, {}, -1, -1, true, false, 0},
        LinkCase{"Model278PhyLink", "278", {{0, 17, kLink}}, {}, -1, -1, true, true, 0x10},
        LinkCase{"Model307UnreadablePhyIsDown", "307", {}, {}, -1, -1, true, false, 0}),
    [](const auto& i) { return std::string(i.param.name); });

struct TextCase {
    const char* name;
    const char* model;
    std::vector<Reg> regs;
    std::vector<RootFile> files;
    unsigned flags;
    bool eth0Up;
    const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class LinkStateText : public LinkStateFixture, public ::testing::WithParamInterface<TextCase> {};

TEST_P(LinkStateText, ByProduct)
{
    const TextCase& c = GetParam();
    useProduct(c.model);
    useRegs(c.regs);
    useFiles(c.files);
    if (!c.eth0Up) {
        ASSERT_EQ(ip("link set eth0 down"), 0);
    }
    settle();
    char buf[64];
    // Filled with 'x' so that an unterminated result would not match; the returned length must
    // equal the text's length.
    std::memset(buf, 'x', sizeof buf);
    const int n = ifc.linkText(c.flags, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(n, int(std::strlen(c.text)));
}

const std::string kIsolate = std::string(kMii) + "f1072004.mdio-mii:00/vyr_phy_isolate";
const std::string kSpeed00 = std::string(kMii) + "f1072004.mdio-mii:00/vyr_phy_speed_duplex";
const std::string kSpeed04 = std::string(kMii) + "f1072004.mdio-mii:04/vyr_phy_speed_duplex";
// Registers 0, 9 and 10 of PHY 0, which the 278 case reads as 1000Mbit full duplex.
const std::vector<Reg> kGigFull = {{0, 0, 0x1140}, {0, 9, 0x200}, {0, 10, 0x800}};

// On 295 the isolate file picks the PHY: "0" reads speed file 00 and "1" reads file 04, as
// speed/duplex with 1 for full. Unparsable vendor text falls back to the MII registers when flags
// has bit 0x1, and otherwise to the device speed, where the veth gives 10000. Without the isolate
// file the text is empty.
INSTANTIATE_TEST_SUITE_P(
    Products, LinkStateText,
    ::testing::Values(
        TextCase{"Model278Gigabit", "278", kGigFull, {}, 0x10, true, "1000Mbit full duplex"},
        TextCase{"Model278GigabitHalf", "278", {{0, 0, 0}, {0, 9, 0x100}, {0, 10, 0x400}}, {}, 0x10, true,
                 "1000Mbit half duplex"},
        TextCase{"Model278Fast", "278", {{0, 0, 0x2000}, {0, 9, 0}, {0, 10, 0}}, {}, 0x10, true,
                 "100Mbit half duplex"},
        TextCase{"Model278Ten", "278", {{0, 0, 0x0100}, {0, 9, 0x300}, {0, 10, 0}}, {}, 0x10, true,
                 "10Mbit full duplex"},
        TextCase{"Model278UnreadablePhy", "278", {{0, 0, 0}}, {}, 0x10, true, ""},
        TextCase{"Model295VendorPhy00", "295", {}, {{kIsolate, "0\n"}, {kSpeed00, "1000/1\n"}}, 0x11, true,
                 "1000Mbit full duplex"},
        TextCase{"Model295VendorPhy04", "295", {}, {{kIsolate, "1\n"}, {kSpeed04, "100/0\n"}, {kSpeed00, "10/1"}},
                 0x11, true, "100Mbit half duplex"},
        TextCase{"Model295VendorUnparsableToMii", "295", kGigFull, {{kIsolate, "0\n"}, {kSpeed00, "fast\n"}}, 0x11,
                 true, "1000Mbit full duplex"},
        TextCase{"Model295VendorUnparsableNoBit0ToSysfs", "295", kGigFull, {{kIsolate, "0"}, {kSpeed00, "1000"}},
                 0x10, true, "10000Mbit full duplex"},
        TextCase{"Model295NoIsolateFile", "295", kGigFull, {}, 0x11, true, ""},
        TextCase{"GenericVeth", "307", {}, {}, 0, true, "10000Mbit full duplex"},
        TextCase{"GenericDown", "307", {}, {}, 0, false, "down"}),
    [](const auto& i) { return std::string(i.param.name); });

// The Wi-Fi products ask the supplicant's status.
std::string g_status;
// Hands linkText the current case's status text; an empty status reports failure.
bool fakeStatus(std::string& status)
{
    status = g_status;
    return !g_status.empty();
}

struct WifiCase {
    const char* name;
    const char* status;
    size_t size;
    const char* text;
};

void PrintTo(const WifiCase& c, std::ostream* os) { *os << c.name; }

class LinkStateWifi : public LinkStateFixture, public ::testing::WithParamInterface<WifiCase> {};

TEST_P(LinkStateWifi, SsidAndBand)
{
    const WifiCase& c = GetParam();
    useProduct("283");
    ASSERT_TRUE(paramSet(pk::wifi, "on"));
    g_status = c.status;
    // The hook is set only around linkText and is cleared, along with wifi, before the checks, so
    // later tests do not see it.
    g_wifiStatus = fakeStatus;
    char buf[64] = "stale";
    const int n = ifc.linkText(0, buf, c.size);
    g_wifiStatus = nullptr;
    paramSet(pk::wifi, "off");
    EXPECT_EQ(n, int(std::strlen(c.text)));
    // When nothing was written, the buffer is not compared.
    if (n) {
        EXPECT_STREQ(buf, c.text);
    }
}

// Frequencies 2437, 5180 and 2412 give channels 6, 36 and 1. A 16-byte buffer holds 15 characters
// and the NUL, so the band is cut to "office-net 2.4G", while a 16-character SSID does not fit at
// all and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Status, LinkStateWifi,
    ::testing::Values(WifiCase{"TwoPointFour", "bssid=02:00:00:00:00:01\nfreq=2437\nssid=office-net\n", 64,
                               "office-net 2.4GHz [6/2437]"},
                      WifiCase{"Five", "ssid=lab\nfreq=5180\n", 64, "lab 5GHz [36/5180]"},
                      // The SSID is plain text here; pages escape it.
                      WifiCase{"HostileSsidAsItIs", "ssid=<b>&x\"\nfreq=2412\n", 64, "<b>&x\" 2.4GHz [1/2412]"},
                      WifiCase{"BandCutToTheBuffer", "ssid=office-net\nfreq=2437\n", 16, "office-net 2.4G"},
                      WifiCase{"SsidFillsTheBuffer", "ssid=0123456789abcdef\nfreq=2437\n", 16, ""},
                      WifiCase{"NoStatus", "", 64, ""},
                      WifiCase{"NoSsid", "freq=2437\n", 64, ""}),
    [](const auto& i) { return std::string(i.param.name); });

struct SpeedCase {
    const char* name;
    const char* model;
    bool eth0Up;
    bool fast;
    int speed;
};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class LinkStateSpeed : public LinkStateFixture, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(LinkStateSpeed, FasterThanGigabit)
{
    const SpeedCase& c = GetParam();
    useProduct(c.model);
    if (!c.eth0Up) {
        ASSERT_EQ(ip("link set eth0 down"), 0);
    }
    // Starts at 0 while each case expects 1000 or 10000, so linkFasterThanGigabit writes speed
    // even when it answers false.
    int speed = 0;
    EXPECT_EQ(ifc.linkFasterThanGigabit(speed), c.fast);
    EXPECT_EQ(speed, c.speed);
}

// Only 307 asks the device, whose veth reports 10000; when that device is down, and always on 295
// and 278, the answer is false with 1000.
INSTANTIATE_TEST_SUITE_P(Products, LinkStateSpeed,
                         ::testing::Values(SpeedCase{"Model307Veth", "307", true, true, 10000},
                                           SpeedCase{"Model307DownKeeps1000", "307", false, false, 1000},
                                           SpeedCase{"Model295NeverAsks", "295", true, false, 1000},
                                           SpeedCase{"Model278NeverAsks", "278", true, false, 1000}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(LinkStateFixture, PagesTakeTheAnswerOfTheLastSecond)
{
    // The link goes down after a first read: a page within the second shows
    // the answer read then, a page after it (or after another read) the
    // link as it is.
    const struct {
        const char* what;
        bool readAgain;  // linkState (the supervisor's period) after the change
        int waitMs;
        bool up;
        unsigned flags;
    } cases[] = {
        {"within the second", false, 0, true, 0x11},
        {"a read in between", true, 0, false, 0},
        {"after the second", false, 1100, false, 0},
    };
    useProduct("295");
    for (const auto& c : cases) {
        // A fresh IFace per case, so no answer carries over from the previous case.
        IFace face;
        face.name = "eth0";
        regs.regs[{0, 17}] = kLink;
        unsigned flags = 0;
        // This first read is the answer that later calls within the second reuse.
        ASSERT_TRUE(face.recentLinkState(&flags)) << c.what;
        ASSERT_EQ(flags, 0x11u) << c.what;
        // 0x3ff clears the kLink bit, so a new read reports down.
        regs.regs[{0, 17}] = 0x3ff;
        if (c.readAgain)
            face.linkState();
        // 1100 ms is past the one second for which the answer is kept.
        if (c.waitMs)
            usleep(useconds_t(c.waitMs) * 1000);
        flags = 0xdead;
        EXPECT_EQ(face.recentLinkState(&flags), c.up) << c.what;
        EXPECT_EQ(flags, c.flags) << c.what;
    }
}

TEST_F(LinkStateFixture, MmdAndLoopbackRegisterSequences)
{
    useProduct("278");
    regs.regs[{0, 0}] = 0x1140;
    uint16_t v = 0;
    EXPECT_TRUE(ifc.mmdAccess(7, 0x3c, false, v));
    // This map keeps what was written: register 14 still holds the address.
    EXPECT_EQ(v, 0x3c);
    EXPECT_TRUE(ifc.miiLoopbackToggle());
    using W = std::pair<int, uint16_t>;
    // The MMD read writes 7 to register 13, the address 0x3c to 14, then 0x4007 to 13. The
    // loopback toggle writes register 0 as 0x1140 plus 0x4000, which is 0x5140, and then restores
    // 0x1140.
    EXPECT_EQ(regs.writes, (std::vector<W>{{13, 7}, {14, 0x3c}, {13, 0x4007}, {0, 0x5140}, {0, 0x1140}}));
    RegisterMap empty;
    empty.failWrites = true;
    // With a map whose writes fail, both sequences return false.
    setPhyAccess(&empty);
    EXPECT_FALSE(ifc.mmdAccess(7, 0x3c, false, v));
    EXPECT_FALSE(ifc.miiLoopbackToggle());
}

// The simulated board's PHY follows the carrier of the namespace's eth0,
// and its control file overrides a register.
TEST_F(LinkStateFixture, SimulatedPhyFollowsThePeer)
{
    useProduct("307");
    setPhyAccess(&simPhyAccess());
    unsigned flags = 0;
    EXPECT_TRUE(ifc.linkState(&flags));
    EXPECT_EQ(flags, 0x10u);
    char buf[64];
    EXPECT_GT(ifc.linkText(flags, buf, sizeof buf), 0);
    int speed = 0;
    bool full = false;
    // Going by the carrier alone, the simulated PHY reports 1000Mbit full duplex.
    EXPECT_TRUE(ifc.miiSpeedDuplex(3, speed, full));
    EXPECT_EQ(speed, 1000);
    EXPECT_TRUE(full);

    ASSERT_EQ(peerIp("link set peer0 down"), 0);
    settle();
    EXPECT_FALSE(ifc.linkState(&flags));
    EXPECT_EQ(flags, 0u);
    ASSERT_EQ(peerIp("link set peer0 up"), 0);
    settle();
    EXPECT_TRUE(ifc.linkState(nullptr));
    // Each control line gives PHY, register and value. Register 17 at 0 drops the link, and
    // register 0 at 0x2000 with register 9 at 0 reads as 100Mbit half duplex.
    rootFile("/sim/phy", "# phy reg value\n0 17 0\n0 0 0x2000\n0 9 0\n");
    EXPECT_FALSE(ifc.linkState(nullptr));
    EXPECT_TRUE(ifc.miiSpeedDuplex(0, speed, full));
    EXPECT_EQ(speed, 100);
    EXPECT_FALSE(full);

    // Only writes made after this clear are recorded, so exactly one write, to register 4, is
    // expected.
    clearSimPhyWrites();
    uint16_t v = 0x1234;
    EXPECT_TRUE(ifc.miiAccess(true, 4, v));
    ASSERT_EQ(simPhyWrites().size(), 1u);
    EXPECT_EQ(simPhyWrites()[0].reg, 4);
    EXPECT_EQ(simPhyWrites()[0].value, 0x1234);
}
}  // namespace
