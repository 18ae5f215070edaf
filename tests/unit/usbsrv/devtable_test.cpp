// Device records: small conversions, string descriptors and their cache,
// the mapping pool, and opening the owner's handle.
#include "usb_fixture.h"
#include "hotplug.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
using namespace usbtest;

// ---- small functions ----

struct SpeedCase {
    // The text as read from sysfs, the code speedCode must store, and whether it must report the
    // text as known.
    const char* text;
    int code;
    bool known;
};

class SpeedCodeTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedCodeTest, Maps)
{
    UsbDev& d = myDevs[kMaxUsbDevs - 1];
    // Speed starts at 0, so the expected 2 for the unknown texts shows that they are set to full
    // speed rather than left alone.
    d.speed = 0;
    EXPECT_EQ(speedCode(&d, GetParam().text), GetParam().known);
    EXPECT_EQ(d.speed, GetParam().code);
}

// "10000" starts with "1" like "12": full speed by the first character.
INSTANTIATE_TEST_SUITE_P(usb_devtable, SpeedCodeTest,
                         ::testing::Values(SpeedCase{"1.5", 1, true}, SpeedCase{"12", 2, true},
                                           SpeedCase{"480", 3, true}, SpeedCase{"5000", 5, true},
                                           SpeedCase{"10000", 2, true}, SpeedCase{"", 2, false},
                                           SpeedCase{"20000", 2, false}));

struct PathCase {
    // A devpath as in sysfs, and the folded code expected for it.
    const char* devpath;
    int code;
};

class DevpathCodeTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DevpathCodeTest, Folds)
{
    EXPECT_EQ(devpathCode(GetParam().devpath), GetParam().code);
}

// A single part such as "3" folds to its own value, and an empty devpath folds to 0.
INSTANTIATE_TEST_SUITE_P(usb_devtable, DevpathCodeTest,
                         ::testing::Values(PathCase{"1.4.2", 0x142}, PathCase{"12", 12 ^ 2},
                                           PathCase{"1.12", (0x10 ^ 12) ^ 2}, PathCase{"3", 3},
                                           PathCase{"", 0}));

TEST(usb_devtable_Texts, ControlBytesReplaced)
{
    // Bytes 0x01, 0x7f and 0x1f must each become '?', while 0xe9, above 0x7f, is kept.
    char s[] = "A\x01" "B\x7f" "C\x1f" "\xe9";
    sanitizeText(s);
    EXPECT_STREQ(s, "A?B?C?\xe9");
}

TEST(usb_devtable_Table, SettersClampAndIndexValidity)
{
    // Values above kMaxUsbDevs are clamped to it. After a size of 5 the valid indices are 0 to 4,
    // and a negative index is never valid.
    setUsbMaxDevs(99);
    EXPECT_EQ(usb_MAXDEVS, kMaxUsbDevs);
    setUsbMaxDevs(5);
    EXPECT_TRUE(usbIndexValid(4));
    EXPECT_FALSE(usbIndexValid(5));
    EXPECT_FALSE(usbIndexValid(-1));
    // A negative minimum mapping size is clamped to 0. The last two calls set 2048 and the full
    // table size again, so later tests see those values.
    setMinMMap(-3);
    EXPECT_EQ(MinMMap, 0);
    setMinMMap(2048);
    setUsbMaxDevs(kMaxUsbDevs);
}

TEST(usb_devtable_Table, CopyCarriesDataOnly)
{
    UsbDev a, b;
    a.state = USB_DEV_PUBLISHED;
    a.port = 3;
    std::strcpy(a.manufacturer, "Maker");
    a.configs.resize(1);
    // The cached answer is a 4-byte string descriptor: length 4, type 3, then one UTF-16 unit.
    a.cacheString(0x409, 1, reinterpret_cast<const uint8_t*>("\x04\x03" "A\0"), 4);
    b.resetPending = true;
    // b had a pending reset before the copy, and afterwards it reads false. The copy brings state,
    // port, texts, configurations and the string cache, but no open handle.
    b.copyFrom(a);
    EXPECT_EQ(b.state, 2);
    EXPECT_EQ(b.port, 3);
    EXPECT_STREQ(b.manufacturer, "Maker");
    EXPECT_EQ(b.configs.size(), 1u);
    EXPECT_EQ(b.strings.size(), 1u);
    EXPECT_FALSE(b.resetPending.load());
    EXPECT_FALSE(b.fs);
    a.resetPending = true;
    // takeResetPending returns the flag and clears it, so a second call sees false.
    EXPECT_TRUE(a.takeResetPending());
    EXPECT_FALSE(a.takeResetPending());
}

// ---- string descriptors ----

class usb_devtable_Strings : public BoardTest {
protected:
    // A raw device with the given string table; its record in slot 0 with
    // the device descriptor loaded, and a local handle f_.
    void plugRaw(const std::string& strings, const std::string& extra = "")
    {
        // Plugs a raw device built from the strings_dev fixture with the given string table, then
        // reads the same fixture as the record's descriptors.
        int n = plug("id=s model=raw bus=1 devpath=1.1 file=" + fixturePath("strings_dev.hex") +
                     " strings=" + strings + " " + extra);
        UsbDev& d = record(0, n);
        ASSERT_TRUE(d.readDescriptors(writeBlob("descriptors", hexFixture("strings_dev.hex")).c_str()));
        // The simulated device learns its vendor from extra, but the record's descriptor comes
        // from the fixture. Bytes 8 and 9 are therefore patched to 0x05ac, stored low byte first.
        if (extra.find("vid=0x05ac") != std::string::npos) {
            d.devDesc[8] = 0xac;
            d.devDesc[9] = 0x05;
        }
        ASSERT_EQ(d.openLocal(O_RDWR, &f_), 0);
    }
    static unsigned long standardRequests()
    {
        // Reads the simulator's count of standard control requests for device s. The 13 skips the
        // length of "ctl_standard=", and a missing counter reads as 0.
        std::string s = sim().command("stats id=s");
        size_t p = s.find("ctl_standard=");
        return p == std::string::npos ? 0 : std::stoul(s.substr(p + 13));
    }
    UsbDev& dev() { return myDevs[0]; }
    std::unique_ptr<UsbDeviceFile> f_;
};

TEST_F(usb_devtable_Strings, LanguageFromStringZeroAndText)
{
    plugRaw(fixturePath("strings_ee.txt"));
    char text[64];
    // Reading index 1 first fetches string 0 for the language, then the text. The return value is
    // the number of characters written.
    EXPECT_EQ(dev().stringText(f_.get(), 1, text, sizeof text), 6);
    EXPECT_STREQ(text, "usbsim");
    EXPECT_TRUE(dev().langRead);
    EXPECT_EQ(dev().langId, 0x0409);
    // With room for 3 bytes, only 2 characters fit before the terminator.
    EXPECT_EQ(dev().stringText(f_.get(), 2, text, 3), 2);  // cut to size - 1
    EXPECT_STREQ(text, "Ra");
    // Index 0 is the language table rather than text, and a null buffer is refused; both give -1.
    EXPECT_EQ(dev().stringText(f_.get(), 0, text, sizeof text), -1);
    EXPECT_EQ(dev().stringText(f_.get(), 1, nullptr, 10), -1);
}

TEST_F(usb_devtable_Strings, NonAsciiUnitsBecomeQuestionMarks)
{
    std::string table = writeBlob("strings.txt", {});
    std::ofstream(table) << "0 04 03 09 04\n1 0a 03 41 00 e9 00 ac 20 42 00\n";
    plugRaw(table);
    char text[16];
    ASSERT_EQ(dev().stringText(f_.get(), 1, text, sizeof text), 4);
    // The expected text shows that a UTF-16 unit fitting in one byte is kept as that byte, while
    // the wider unit becomes '?'.
    EXPECT_STREQ(text, "A\xe9?B");
}

TEST_F(usb_devtable_Strings, LongAnswerCachedAsMissing)
{
    plugRaw(fixturePath("strings_long.txt"));
    uint8_t buf[255];
    for (int idx : {1, 2}) {
        SCOPED_TRACE(idx);
        // A failed read still stores an empty entry, so the cache then answers 0, not the -1 of an
        // index never read.
        EXPECT_EQ(dev().readString(f_.get(), 0x0409, idx, buf, sizeof buf), -1);
        EXPECT_EQ(dev().cachedString(0x0409, idx, buf, sizeof buf), 0);
    }
    char text[16];
    // Asking for text of index 1 afterwards fails from the cached miss, so the device is not asked
    // for it again.
    unsigned long before = standardRequests();
    EXPECT_EQ(dev().stringText(f_.get(), 1, text, sizeof text), -1);
    EXPECT_EQ(standardRequests(), before + 1);  // only the language table
}

TEST_F(usb_devtable_Strings, MsOsStringRefusedForAppleDevices)
{
    plugRaw(fixturePath("strings_ee.txt"), "vid=0x05ac");
    uint8_t buf[255];
    unsigned long before = standardRequests();
    // With vendor 0x05ac the 0xEE request is refused before any control request reaches the
    // device.
    EXPECT_EQ(dev().readString(f_.get(), 0x0409, 0xEE, buf, sizeof buf), -1);
    EXPECT_EQ(standardRequests(), before);
    // Another vendor id lets the same request through, costing exactly one standard request.
    dev().devDesc[8] = 0x09;
    dev().devDesc[9] = 0x12;
    // The fixture's 0xEE answer is longer than its own length byte says.
    EXPECT_EQ(dev().readString(f_.get(), 0x0409, 0xEE, buf, sizeof buf), 18);
    EXPECT_EQ(standardRequests(), before + 1);
}

TEST_F(usb_devtable_Strings, ReadStringsFillsTheCacheOnce)
{
    plugRaw(fixturePath("strings_ee.txt"));
    dev().verMajor = 2;
    dev().readStrings(f_.get());
    uint8_t buf[255];
    for (int idx : {1, 2, 3})
        EXPECT_GT(dev().cachedString(0x0409, idx, buf, sizeof buf), 0) << idx;
    // Read, but an answer that disagrees with its length byte is not kept.
    EXPECT_EQ(dev().cachedString(0x0409, 0xEE, buf, sizeof buf), -1);
    unsigned long before = standardRequests();
    char text[64];
    EXPECT_EQ(dev().stringText(f_.get(), 3, text, sizeof text), 5);
    EXPECT_STREQ(text, "R0001");
    EXPECT_EQ(standardRequests(), before);  // answered from the cache
}

TEST_F(usb_devtable_Strings, CacheNewestFirst)
{
    UsbDev& d = dev();
    const uint8_t a[] = {4, 3, 'A', 0}, b[] = {4, 3, 'B', 0};
    d.cacheString(0x409, 1, a, 4);
    d.cacheString(0x409, 1, a, 4);  // equal to the head: not added again
    EXPECT_EQ(d.strings.size(), 1u);
    // A different answer for the same language and index goes to the front, so a lookup sees the
    // newest one.
    d.cacheString(0x409, 1, b, 4);
    uint8_t out[8];
    ASSERT_EQ(d.cachedString(0x409, 1, out, sizeof out), 4);
    EXPECT_EQ(out[2], 'B');
    EXPECT_EQ(d.cachedString(0x409, 1, out, 2), 2);  // at most the room given
    // Only language 0x409 was cached under index 1, so 0x407 misses with -1.
    EXPECT_EQ(d.cachedString(0x407, 1, out, sizeof out), -1);
    d.cacheString(0, 5, a, 4);  // language 0 answers any language
    EXPECT_EQ(d.cachedString(0x407, 5, out, sizeof out), 4);
}

// ---- the mapping pool ----

struct MapCounts {
    // Calls to mapBuffer and unmapBuffer through the wrapped handle, for comparing mappings made
    // and released.
    int maps = 0, unmaps = 0;
};

// The owner's handle with its mappings counted.
class CountingFile : public UsbDeviceFile {
public:
    // Takes ownership of the wrapped handle and forwards every call to it. Only the two buffer
    // calls also count into c_, which the test owns.
    CountingFile(std::unique_ptr<UsbDeviceFile> f, MapCounts* c) : f_(std::move(f)), c_(c) {}
    int pollFd() const override { return f_->pollFd(); }
    int control(usbdevfs_ctrltransfer* ct) override { return f_->control(ct); }
    int submitUrb(usbdevfs_urb* u) override { return f_->submitUrb(u); }
    int reapUrbNdelay(usbdevfs_urb** o) override { return f_->reapUrbNdelay(o); }
    int discardUrb(usbdevfs_urb* u) override { return f_->discardUrb(u); }
    int claimInterface(unsigned i) override { return f_->claimInterface(i); }
    int releaseInterface(unsigned i) override { return f_->releaseInterface(i); }
    int setInterface(unsigned i, unsigned a) override { return f_->setInterface(i, a); }
    int setConfiguration(int v) override { return f_->setConfiguration(v); }
    int reset() override { return f_->reset(); }
    int resetEndpoint(unsigned e) override { return f_->resetEndpoint(e); }
    int clearHalt(unsigned e) override { return f_->clearHalt(e); }
    int platformReset() override { return f_->platformReset(); }
    void* mapBuffer(size_t len) override
    {
        ++c_->maps;
        return f_->mapBuffer(len);
    }
    int unmapBuffer(void* p, size_t len) override
    {
        ++c_->unmaps;
        return f_->unmapBuffer(p, len);
    }

private:
    std::unique_ptr<UsbDeviceFile> f_;
    // Not owned: it points into the fixture, which is why TearDown closes the handle first.
    MapCounts* c_;
};

class usb_devtable_MappingPool : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        int n = plug("id=m model=loop bus=1 devpath=1.2");
        UsbDev& d = record(0, n);
        // openFs returns 1 when it opened the handle. The handle is then wrapped, so every mapping
        // made through the record is counted.
        ASSERT_EQ(d.openFs(O_RDWR), 1);
        d.fs.reset(new CountingFile(std::move(d.fs), &counts_));
    }
    // The counting file points into this test: closed before it goes, so
    // the next test's set-up does not count into a freed object.
    void TearDown() override
    {
        dev().closeFs();
        dev().clear();
        BoardTest::TearDown();
    }
    UsbDev& dev() { return myDevs[0]; }
    MapCounts counts_;
};

TEST_F(usb_devtable_MappingPool, AtMost63IdleMappingsStay)
{
    std::vector<void*> bufs;
    for (int i = 0; i < 70; ++i) {
        // 4096 is at or above the minimum mapping size, so each buffer is a fresh mapping, for 70
        // maps in all.
        bufs.push_back(dev().allocUrbBuffer(4096));
        ASSERT_NE(bufs.back(), nullptr);
    }
    EXPECT_EQ(counts_.maps, 70);
    for (void* b : bufs)
        dev().freeUrbBuffer(b, 4096);
    // Returned mappings are kept idle up to 63, and the ones beyond that are unmapped: 70 - 63 =
    // 7.
    EXPECT_EQ(dev().poolSize(), 63);
    EXPECT_EQ(counts_.unmaps, 7);
}

TEST_F(usb_devtable_MappingPool, ReusedByExactSize)
{
    void* a = dev().allocUrbBuffer(4096);
    std::memset(a, 0x5a, 4096);
    dev().freeUrbBuffer(a, 4096);
    // The same size gets the same mapping back, which empties the pool.
    EXPECT_EQ(dev().allocUrbBuffer(4096), a);
    EXPECT_EQ(dev().poolSize(), 0);
    dev().freeUrbBuffer(a, 4096);
    // 4000 does not match the idle 4096 mapping, so a second mapping is made, and both end up
    // idle.
    void* b = dev().allocUrbBuffer(4000);
    EXPECT_NE(b, a);
    EXPECT_EQ(counts_.maps, 2);
    dev().freeUrbBuffer(b, 4000);
    EXPECT_EQ(dev().poolSize(), 2);
    // A return with another size than the mapping's is unmapped at once.
    void* c = dev().allocUrbBuffer(4096);
    dev().freeUrbBuffer(c, 5000);
    EXPECT_EQ(dev().poolSize(), 1);
    // Taking a back leaves the 4000 mapping idle. Only the return with the wrong size was
    // unmapped.
    EXPECT_EQ(counts_.unmaps, 1);
}

TEST_F(usb_devtable_MappingPool, SmallBuffersFromTheHeap)
{
    // 2047 is below the minimum mapping size, so the buffer comes from the heap and no map is
    // counted.
    void* small = dev().allocUrbBuffer(2047);
    ASSERT_NE(small, nullptr);
    dev().freeUrbBuffer(small, 2047);
    // With the minimum set to 0, no size is mapped: 65536 also comes from the heap, so maps stays
    // 0.
    setMinMMap(0);
    void* big = dev().allocUrbBuffer(65536);
    ASSERT_NE(big, nullptr);
    dev().freeUrbBuffer(big, 65536);
    EXPECT_EQ(counts_.maps, 0);
    EXPECT_EQ(dev().poolSize(), 0);
    // A zero size yields null.
    EXPECT_EQ(dev().allocUrbBuffer(0), nullptr);
}

// Heap buffers (below the mapping size) come back to the next piece of the
// same size instead of going back to the system; only a few are kept, and
// none outlives the handle.
TEST_F(usb_devtable_MappingPool, HeapBuffersKeptForTheNextPiece)
{
    setMinMMap(0);
    void* a = dev().allocUrbBuffer(65536);
    ASSERT_NE(a, nullptr);
    dev().freeUrbBuffer(a, 65536);
    // The freed heap buffer is kept as a spare for a later piece of the same size.
    EXPECT_EQ(dev().spareCount(), 1);
    void* other = dev().allocUrbBuffer(98304);
    EXPECT_NE(other, a);  // another size is not handed out
    EXPECT_EQ(dev().allocUrbBuffer(65536), a);
    EXPECT_EQ(dev().spareCount(), 0);
    dev().freeUrbBuffer(other, 98304);
    dev().freeUrbBuffer(a, 65536);

    std::vector<void*> bufs;
    // Freeing kMaxSpareBuffers + 5 heap buffers leaves only kMaxSpareBuffers spares.
    for (int i = 0; i < kMaxSpareBuffers + 5; ++i)
        bufs.push_back(dev().allocUrbBuffer(4096));
    for (void* b : bufs)
        dev().freeUrbBuffer(b, 4096);
    EXPECT_EQ(dev().spareCount(), kMaxSpareBuffers);
    EXPECT_EQ(counts_.maps, 0);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 0) {
            // Closing the handle drops every spare.
            EXPECT_EQ(dev().closeFs(), 1);
            EXPECT_EQ(dev().spareCount(), 0);
            // With the handle closed a freed buffer is not kept.
            dev().freeUrbBuffer(std::malloc(4096), 4096);
            EXPECT_EQ(dev().spareCount(), 0);
            ASSERT_EQ(dev().openFs(O_RDWR), 1);
            // The reopened handle needs the counting wrapper again, or its mappings would go
            // uncounted.
            dev().fs.reset(new CountingFile(std::move(dev().fs), &counts_));
            // With the handle open again, a freed buffer is once more kept as a spare.
            dev().freeUrbBuffer(dev().allocUrbBuffer(512), 512);
            EXPECT_EQ(dev().spareCount(), 1);
        } else {
            // clear() drops the spares as well.
            dev().clear();
            EXPECT_EQ(dev().spareCount(), 0);
        }
    }
}

TEST_F(usb_devtable_MappingPool, CloseAndClearUnmapEverything)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Three different sizes leave three idle mappings.
        for (int size : {4096, 8192, 16384})
            dev().freeUrbBuffer(dev().allocUrbBuffer(size), size);
        EXPECT_EQ(dev().poolSize(), 3);
        if (round == 0) {
            EXPECT_EQ(dev().closeFs(), 1);
            EXPECT_EQ(dev().allocUrbBuffer(4096), nullptr);  // closed
            ASSERT_EQ(dev().openFs(O_RDWR), 1);
            dev().fs.reset(new CountingFile(std::move(dev().fs), &counts_));
        } else {
            dev().clear();
        }
        EXPECT_EQ(dev().poolSize(), 0);
        // Closing and clearing each unmap every idle mapping, so unmaps catch up with maps in both
        // rounds.
        EXPECT_EQ(counts_.unmaps, counts_.maps);
    }
}

// ---- opening the owner's handle ----

class usb_devtable_Open : public BoardTest {};

TEST_F(usb_devtable_Open, GoneNodeUnplugsOtherErrorsKeepTheDevice)
{
    struct Case {
        int err;
        bool stays;
    } cases[] = {{ENOENT, false}, {ENODEV, false}, {EMFILE, true}, {EBUSY, true}, {EACCES, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        unplugAll();
        int n = plug("id=o model=loop bus=1 devpath=1.4");
        UsbDev& d = record(0, n);
        d.state = USB_DEV_PUBLISHED;
        std::strcpy(d.manufacturer, "usbsim");
        paramSet(pk::usb_manu_, 1, "usbsim");
        // The simulator fails the next open of device o with this errno, and openFs returns its
        // negation.
        ASSERT_EQ(sim().command("fail id=o op=open errno=" + std::to_string(c.err)), "ok");
        EXPECT_EQ(d.openFs(O_RDWR), -c.err);
        EXPECT_FALSE(d.fs);
        EXPECT_EQ(d.state, c.stays ? 2 : 0);
        EXPECT_EQ(paramText(pk::usb_manu_, 1), c.stays ? "usbsim" : "-");
        if (c.stays) {
            EXPECT_EQ(d.openFs(O_RDWR), 1);  // the failure was once only
            EXPECT_EQ(d.openFs(O_RDWR), 0);  // already open: nothing changes
            EXPECT_EQ(d.closeFs(), 1);
            EXPECT_EQ(d.closeFs(), 0);
        }
        d.clear();
    }
}

TEST_F(usb_devtable_Open, ProbeUsesALocalHandle)
{
    int n = plug("id=p model=loop bus=1 devpath=1.5");
    UsbDev& d = record(0, n);
    // The descriptors file the simulator provides in sysfs for bus 1, devpath 1.5.
    std::string sys = root() + "/sys/devices/simhcd/usb1/1-1.5/descriptors";
    ASSERT_TRUE(d.readDescriptors(sys.c_str()));
    // probe works on a handle of its own, so fs stays empty. It fills the endpoint counts and the
    // string cache from the device.
    EXPECT_TRUE(d.probe());
    EXPECT_FALSE(d.fs);
    EXPECT_EQ(d.epIn[2], 1);
    uint8_t buf[64];
    EXPECT_GT(d.cachedString(d.langId, 1, buf, sizeof buf), 0);
    ASSERT_EQ(sim().command("fail id=p op=open errno=19"), "ok");
    // With the open failing, probe fails.
    EXPECT_FALSE(d.probe());
}

TEST_F(usb_devtable_Open, ControlTransferClearsTheBuffer)
{
    uint8_t buf[4] = {1, 2, 3, 4};
    // Without a handle the transfer fails with -1, and the buffer is zeroed even so.
    EXPECT_EQ(ctrlTransfer(nullptr, 0x80, 6, 0x100, 0, buf, sizeof buf, 100), -1);
    EXPECT_EQ(buf[0] | buf[1] | buf[2] | buf[3], 0);
}

TEST_F(usb_devtable_Open, DevOnPort)
{
    UsbDev& d = myDevs[2];
    d.port = 4;
    d.state = USB_DEV_PUBLISHED;
    // isDevOnPort holds only for a published record in a valid slot on that port. A wrong port, an
    // empty state, or a slot beyond a table of 2 each give false.
    EXPECT_TRUE(isDevOnPort(2, 4));
    EXPECT_FALSE(isDevOnPort(2, 3));
    d.state = USB_DEV_EMPTY;
    EXPECT_FALSE(isDevOnPort(2, 4));
    setUsbMaxDevs(2);
    d.state = USB_DEV_PUBLISHED;
    EXPECT_FALSE(isDevOnPort(2, 4));
}

}  // namespace
