// The status body and the transfer state texts.
#include "usb_fixture.h"
#include "client.h"
#include "connect.h"
#include "server.h"
#include "status.h"
#include "ticks.h"
#include "urb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/un.h>
#include <atomic>
#include <cstring>
#include <cctype>
#include <set>
#include <thread>

namespace {
using namespace usbtest;

// Transfer and mapping addresses differ from run to run.
std::string normalised(const std::string& body)
{
    // Replaces each "(nil)", and each "0x" followed by at least one hex digit together with its
    // digits, by '@'. For example "urb 0x7f3a end" becomes "urb @ end", while a lone "0x" is kept.
    std::string out;
    for (size_t i = 0; i < body.size();) {
        if (body.compare(i, 5, "(nil)") == 0) {
            out += '@';
            i += 5;
        } else if (body.compare(i, 2, "0x") == 0 && i + 2 < body.size() && std::isxdigit(uint8_t(body[i + 2]))) {
            out += '@';
            for (i += 2; i < body.size() && std::isxdigit(uint8_t(body[i])); ++i) {
            }
        } else {
            out += body[i++];
        }
    }
    return out;
}

// Builds a bulk transfer on the given endpoint with the given state bits and progress counters.
// The caller deletes it, or pushes it onto a device so TearDown deletes it.
sUrb* transfer(int endpoint, unsigned state, int64_t left, int done, int count)
{
    UsbReqHeader h{};
    UsbUrbHeader u{};
    u.endpoint = uint8_t(endpoint);
    u.type = usbXferBulk;
    auto* s = new sUrb(0, h, u, nullptr, false);
    s->state = state;
    s->bytesLeft = left;
    s->piecesDone = done;
    s->pieceCount = count;
    return s;
}

class usb_status : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        // 10000000 ticks at 100 per second is 100000 s, more than the 93784 s the golden test
        // subtracts in published, so plugTick never goes below zero.
        setUrbPieceSizes(false);
        SimGpioBoard::get().advanceTicks(10000000);
    }
    void TearDown() override
    {
        // Every slot is emptied so the next test starts with a blank table, which
        // EmptyTableHasOnlyTheFrame relies on. This covers transfers, the open file, the owner and
        // its address, and reset(0).
        for (int slot = 0; slot < kMaxUsbDevs; ++slot) {
            UsbDev& d = myDevs[slot];
            for (sUrb* s : d.transfers)
                delete s;
            d.transfers.clear();
            d.closeFs();
            d.owner = nullptr;
            setOwnerAddress(slot, nullptr);
            d.reset(0);
        }
    }

    // A published record with fixed identity, plugged secs seconds ago.
    static UsbDev& published(int slot, int port, int64_t secs)
    {
        UsbDev& d = myDevs[slot];
        d.state = USB_DEV_PUBLISHED;
        d.port = port;
        d.bus = 1;
        d.level = 2;
        d.parent = 1;
        d.pathCode = 0x13;
        d.vendor = 0x1234;
        d.product = 0xabcd;
        d.verMajor = 2;
        d.verMinor = 0;
        d.relHigh = 0x01;
        d.relLow = 0x10;
        d.speed = 3;
        d.maxPower = 100;
        d.configCount = 1;
        d.ifaceCount = 2;
        std::memcpy(d.epIn, "\x01\x00\x02\x01", 4);
        std::memcpy(d.epOut, "\x01\x00\x02\x00", 4);
        std::snprintf(d.manufacturer, sizeof d.manufacturer, "ACME");
        std::snprintf(d.productName, sizeof d.productName, "Disk");
        std::snprintf(d.serial, sizeof d.serial, "S1");
        // At 100 ticks per second, secs=65 puts the plug 6500 ticks back, shown as "0/00/01.05".
        d.plugTick = uint32_t(getTicks() - secs * 100);
        return d;
    }

    static void ownedBy(int slot, const sockaddr* addr)
    {
        UsbDev& d = myDevs[slot];
        // Giving a record an owner moves it from published to connected.
        d.state = USB_DEV_CONNECTED;
        d.owner = reinterpret_cast<ioFile*>(&d);  // only looked at for presence
        setOwnerAddress(slot, addr);
    }

    static std::string body()
    {
        StringSink s;
        usb_srv_status(&s);
        return s.body;
    }
};

TEST_F(usb_status, TwoDevicesGolden)
{
    // plug returns the device number n. The record is opened first, then published overwrites its
    // identity fields, and devnum is set afterwards because published leaves it alone.
    int n = plug("id=g model=loop bus=1 devpath=1.1");
    UsbDev& a = record(0, n, 1);
    ASSERT_EQ(a.openFs(O_RDWR), 1);
    // 86400 + 7200 + 180 + 4 = 93784 s, printed as "  1/02/03.04".
    published(0, 1, 86400 + 2 * 3600 + 3 * 60 + 4);
    a.devnum = n;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.20", &v4.sin_addr);
    ownedBy(0, reinterpret_cast<sockaddr*>(&v4));
    // State 0x10000002 prints "Busy Error ", and pieces 1 of 3 print as "1,3".
    a.transfers.push_back(transfer(0x81, 0x10000002, 4096, 1, 3));
    a.transfers.push_back(transfer(0x02, 0x1, 512, 0, 1));
    // Two buffers are allocated and freed; the pool then holds both, and the body lists them as
    // two mmap entries.
    void* m1 = a.allocUrbBuffer(4096);
    void* m2 = a.allocUrbBuffer(4096);
    a.freeUrbBuffer(m1, 4096);
    a.freeUrbBuffer(m2, 4096);
    ASSERT_EQ(a.poolSize(), 2);

    UsbDev& b = published(3, 2, 65);
    b.devnum = 7;
    b.speed = 5;
    b.video = true;
    b.uasIface = 0;
    b.uasAlt = 1;
    // The markup in the product name must come out escaped as &lt;b&gt;x&lt;/b&gt;&amp;.
    std::snprintf(b.productName, sizeof b.productName, "<b>x</b>&");

    char head[256];
    // The live counters are read just before the body is printed so that both show the same
    // values.
    std::snprintf(head, sizeof head,
                  "<span> Population Urbs:%d SrvPrcs:%d/%d <br> MMap:\"MMapPool\" MaxMaps:64 MinMMap:2048 "
                  "MaxUrbIn/Out 65536/65536</span><br><hr>\n",
                  sUrb::alive.load(), UsbSrvPrcs::alive.load(), 2 * usbPortCount());
    char addr[128];
    // "slot:" shows the record's port, and pathCode 0x13 prints in decimal as parent:01:19.
    std::snprintf(addr, sizeof addr, "USB[ 0] slot:01 addr:01:%03d lev:2 parent:01:19 </th>", n);
    // An "unused" Owner row ends without a newline, unlike an owned row; the "none" owner case
    // expects the same.
    const std::string expected = std::string(head) +
        "<TABLE BORDER=\"0\" WIDTH=\"100%\" CELLPADDING=\"2\">\n"
        "<tbody valign=\"top\" align=\"left\">\n"
        "<tr><th colspan=\"2\">" + addr + "</tr>\n"
        "<TR><TD>Manufacturer</TD><TD> [1234] ACME</TD></TR>\n"
        "<TR><TD>Product</TD><TD> [abcd] Disk</TD></TR>\n"
        "<TR><TD>Serial number</TD><TD>S1</TD></TR>\n"
        "<TR><TD>Version / Revision</TD><TD>0200 / 0110</TD></TR>\n"
        "<TR><TD>Speed / MaxPower</TD><TD>480MBit/s (high) / 100mA</TD></TR>\n"
        "<TR><TD>Configs, Interfaces</TD><TD>1, 2 </TD></TR>\n"
        "<TR><TD>Endpoints I:O</TD><TD>Ctrl:1:1 Isoc:0:0 Bulk:2:2 Int:1:0</TD></TR>\n"
        "<TR><TD>Owner</TD><TD>192.000.002.020</TD></TR>\n"
        "<TR><TD>Connected since</TD><TD>  1/02/03.04 (dd/hh/mm.ss)</TD></TR>\n"
        "<TR><TD align=center colspan=1>--- urb list ---</TD></TR>\n"
        "<TR><Th>urb</Th><Th>@</Th></TR>\n"
        "<TR><TD>edp</TD><TD>81</TD></TR>\n"
        "<TR><TD>left</TD><TD>4096</TD></TR>\n"
        "<TR><TD>urbs</TD><TD>1,3</TD></TR>\n"
        "<TR><TD>state</TD><TD>Busy Error </TD></TR>\n"
        "<TR><Th>urb</Th><Th>@</Th></TR>\n"
        "<TR><TD>edp</TD><TD>02</TD></TR>\n"
        "<TR><TD>left</TD><TD>512</TD></TR>\n"
        "<TR><TD>urbs</TD><TD>0,1</TD></TR>\n"
        "<TR><TD>state</TD><TD>Prepared </TD></TR>\n"
        "<TR><TD align=center colspan=1>--- mmap list (2/64 entries)---</TD></TR>\n"
        "<TR><TD> mmap @ used:1</TD><TD>size:4104 (4096) </TD></TR>\n"
        "<TR><TD> mmap @ used:1</TD><TD>size:4104 (4096) </TD></TR>\n"
        "<tr height=\"0\" bgcolor=\"grey\"><td colspan=\"2\"></td></tr>\n"
        "<tr><th colspan=\"2\">USB[ 3] slot:02 addr:01:007 lev:2 parent:01:19  **Video stream device**</th></tr>\n"
        "<TR><TD>Manufacturer</TD><TD> [1234] ACME</TD></TR>\n"
        "<TR><TD>Product</TD><TD> [abcd] &lt;b&gt;x&lt;/b&gt;&amp;</TD></TR>\n"
        "<TR><TD>Serial number</TD><TD>S1</TD></TR>\n"
        "<TR><TD>Version / Revision</TD><TD>0200 / 0110</TD></TR>\n"
        "<TR><TD>Speed / MaxPower</TD><TD>5000MBit/s (super) / 100mA</TD></TR>\n"
        "<TR><TD>Configs, Interfaces</TD><TD>1, 2  (UAS:0,1)</TD></TR>\n"
        "<TR><TD>Endpoints I:O</TD><TD>Ctrl:1:1 Isoc:0:0 Bulk:2:2 Int:1:0</TD></TR>\n"
        "<TR><TD>Owner</TD><TD>unused</TD></TR>"
        "<TR><TD>Connected since</TD><TD>  0/00/01.05 (dd/hh/mm.ss)</TD></TR>\n"
        "<tr height=\"0\" bgcolor=\"grey\"><td colspan=\"2\"></td></tr>\n"
        "</tbody></TABLE>\n";
    // Pointers in the body and '@' in the expected text both normalise to '@'.
    EXPECT_EQ(normalised(body()), normalised(expected));
}

struct OwnerCase {
    const char* name;
    int family;  // 0: no owner
    const char* address;
    const char* row;
};
// Lets gtest print the case name when a parameterized check fails.
std::ostream& operator<<(std::ostream& o, const OwnerCase& c)
{
    return o << c.name;
}
class usb_status_owner : public usb_status, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(usb_status_owner, OwnerRow)
{
    const OwnerCase& c = GetParam();
    published(0, 1, 1);
    // The AF_UNIX case sets only the family. Family 0 never calls ownedBy, so the record stays
    // unowned.
    sockaddr_storage ss{};
    if (c.family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, c.address, &sin->sin_addr);
    } else if (c.family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, c.address, &sin6->sin6_addr);
    } else {
        ss.ss_family = AF_UNIX;
    }
    if (c.family)
        ownedBy(0, reinterpret_cast<sockaddr*>(&ss));
    EXPECT_NE(body().find(std::string("<TR><TD>Owner</TD>") + c.row), std::string::npos) << body();
}

INSTANTIATE_TEST_SUITE_P(
    usb_status, usb_status_owner,
    ::testing::Values(OwnerCase{"ipv4", AF_INET, "10.1.2.3", "<TD>010.001.002.003</TD></TR>\n"},
                      OwnerCase{"mapped", AF_INET6, "::ffff:10.1.2.3", "<TD>010.001.002.003</TD></TR>\n"},
                      OwnerCase{"ipv6", AF_INET6, "2001:db8::20", "<TD>[2001:db8::20]</TD></TR>\n"},
                      OwnerCase{"other", AF_UNIX, "", "<TD> ??? </TD></TR>\n"},
                      OwnerCase{"none", 0, "", "<TD>unused</TD></TR><TR>"}),
    [](const ::testing::TestParamInfo<OwnerCase>& i) { return std::string(i.param.name); });

TEST_F(usb_status, SpeedNames)
{
    // Speed 4 has no name, so its cell reads "<TD> / 100mA</TD>".
    const std::pair<int, const char*> rows[] = {
        {0, "Unknown"}, {1, "1.5MBit/s (low)"}, {2, "12MBit/s (full)"}, {3, "480MBit/s (high)"},
        {5, "5000MBit/s (super)"}, {4, ""},
    };
    for (const auto& r : rows) {
        // published resets the record on each row; then only the speed is changed through the
        // returned reference.
        published(0, 1, 1).speed = r.first;
        EXPECT_NE(body().find(std::string("<TD>") + r.second + " / 100mA</TD>"), std::string::npos) << r.first;
    }
}

TEST_F(usb_status, EmptyTableHasOnlyTheFrame)
{
    const std::string b = body();
    // Lowercase "<tr>" appears only in device header and separator rows, so its absence means no
    // device was printed.
    EXPECT_EQ(b.find("<tr>"), std::string::npos);
    EXPECT_NE(b.find("</tbody></TABLE>\n"), std::string::npos);
}

struct StateCase {
    unsigned state;
    const char* text;
};
std::ostream& operator<<(std::ostream& o, const StateCase& c)
{
    return o << std::hex << "0x" << c.state;
}
class usb_status_state : public ::testing::TestWithParam<StateCase> {};

TEST_P(usb_status_state, Names)
{
    // State bits are named from the lowest up, each followed by a space. For 0x80000101, bit 0
    // prints "Prepared", and bits 8 and 31 each print "Unknown".
    sUrb* s = transfer(0x81, GetParam().state, 0, 0, 1);
    EXPECT_STREQ(prtUrbState(s), GetParam().text);
    delete s;
}

INSTANTIATE_TEST_SUITE_P(
    usb_status, usb_status_state,
    ::testing::Values(StateCase{0x10000002, "Busy Error "}, StateCase{0, ""},
                      StateCase{0x1F, "Prepared Busy Sent Discarded Done "},
                      StateCase{0x20000000, "Abort "}, StateCase{0x40, "Unknown "},
                      StateCase{0x80000101, "Prepared Unknown Unknown "}));

TEST(usb_status_urbstate, NullIsError)
{
    EXPECT_STREQ(prtUrbState(nullptr), "Error!");
}

TEST(usb_status_urbstate, AllBitsStayWithin96)
{
    // Every one of the 32 bits is set; the text still stays within 96 characters, starts with
    // "Prepared " and ends at a whole name.
    sUrb* s = transfer(0x81, 0xFFFFFFFFu, 0, 0, 1);
    const char* t = prtUrbState(s);
    EXPECT_LE(std::strlen(t), 96u);
    EXPECT_EQ(std::string(t).compare(0, 9, "Prepared "), 0);
    // Whole names only.
    EXPECT_EQ(t[std::strlen(t) - 1], ' ');
    delete s;
}

TEST(usb_status_urbstate, TwoResultsInOneCall)
{
    sUrb* a = transfer(0x81, 0x2, 0, 0, 1);
    sUrb* b = transfer(0x81, 0x10, 0, 0, 1);
    char both[64];
    // Both results are used in one expression, so the second call must not overwrite the first
    // result's text, whichever call runs first.
    std::snprintf(both, sizeof both, "%s|%s", prtUrbState(a), prtUrbState(b));
    EXPECT_STREQ(both, "Busy |Done ");
    delete a;
    delete b;
}

TEST(usb_status_urbstate, ConcurrentCallersGetTheirOwnTexts)
{
    sUrb* a = transfer(0x81, 0x2, 0, 0, 1);
    sUrb* b = transfer(0x81, 0x10000000, 0, 0, 1);
    std::atomic<int> wrong{0};
    // Each thread makes 20000 calls at the same time as the other, and any text that does not
    // match is counted.
    auto run = [&wrong](sUrb* s, const char* want) {
        for (int i = 0; i < 20000; ++i)
            if (std::strcmp(prtUrbState(s), want) != 0)
                ++wrong;
    };
    std::thread t1(run, a, "Busy ");
    std::thread t2(run, b, "Error ");
    t1.join();
    t2.join();
    EXPECT_EQ(wrong.load(), 0);
    delete a;
    delete b;
}

TEST(usb_status_sink, LongFormatsAreWrittenWhole)
{
    StringSink s;
    std::string big(3000, 'x');
    // The return value counts every character written: 3000 + 2 = 3002.
    EXPECT_EQ(s.printf("<%s>", big.c_str()), 3002);
    EXPECT_EQ(s.body, "<" + big + ">");
}
}  // namespace
