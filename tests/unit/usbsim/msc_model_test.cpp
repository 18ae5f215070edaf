/*
 * Tests the simulator's mass-storage model through a bulk-only transport host written here.
 * BotHost wraps each SCSI command in a 31-byte CBW on OUT endpoint 0x02, moves the data phase on
 * 0x02 or IN 0x81, reads the 13-byte CSW from 0x81, clears stalled endpoints on the way, and
 * gathers the outcome in a Result. The tests cover random writes checked against a shadow copy,
 * recovery from invalid CBWs, capacity and LUN count, a table of mismatched data phases and
 * refused commands with their sense data, a file-backed medium that outlives the device, and an
 * alternate setting whose URBs never complete.
 */
#include <sys/stat.h>
#include <cstring>
#include <random>
#include "sim_fixture.h"

namespace {

constexpr unsigned char kBulk = USBDEVFS_URB_TYPE_BULK;
constexpr uint32_t kBlock = 512;

usbdevfs_urb* waitReap(UsbDeviceFile& f)
{
    // usbdevfs flags reapable URBs with POLLOUT. After 2 s without one, or on a failed reap,
    // nullptr is returned.
    pollfd p{f.pollFd(), POLLOUT, 0};
    usbdevfs_urb* u = nullptr;
    if (::poll(&p, 1, 2000) != 1 || f.reapUrbNdelay(&u) != 0)
        return nullptr;
    return u;
}

// Casting the top byte to uint32_t keeps the shift by 24 out of int's sign bit. be32 reads the
// big-endian fields of SCSI data.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The outcome of one bulk-only command as a host sees it.
struct Result {
    bool transport = false;  // CBW sent and a CSW with our tag came back
    int dataStatus = 0;      // the data URB's status (-EPIPE: the device stalled)
    std::vector<unsigned char> data;
    uint32_t residue = 0;
    int status = -1;         // bCSWStatus
};

// A bulk-only host: CBW, data, CSW, clearing a stalled data endpoint as the
// transport's error handling does.
class BotHost {
public:
    explicit BotHost(UsbDeviceFile& f) : f_(f) {}

    // Sends or receives one bulk URB the size of buf; on IN, buf is shrunk to what arrived. -1000
    // cannot be mistaken for a URB status and means the URB was not submitted or not reaped.
    int xfer(unsigned char ep, std::vector<unsigned char>* buf, int* actual)
    {
        TestUrb u(kBulk, ep, buf->size());
        std::copy(buf->begin(), buf->end(), u.buf.begin());
        if (f_.submitUrb(&u.urb) != 0 || waitReap(f_) != &u.urb)
            return -1000;
        *actual = u.urb.actual_length;
        if (ep & 0x80)
            buf->assign(u.buf.begin(), u.buf.begin() + u.urb.actual_length);
        return u.urb.status;
    }

    // Layout: signature in bytes 0-3, tag little-endian in 4-7, transfer length in 8-11, direction
    // in 12, LUN 0 in 13, CDB length in 14 and the CDB from 15. Each call takes a new tag, the
    // first being 0x1001, even if the CBW is never sent.
    std::vector<unsigned char> cbw(const std::vector<unsigned char>& cdb, uint32_t len, bool in)
    {
        std::vector<unsigned char> c(31, 0);
        const unsigned char sig[4] = {'U', 'S', 'B', 'C'};
        std::memcpy(c.data(), sig, 4);
        ++tag_;
        for (int i = 0; i < 4; ++i) {
            c[4 + i] = static_cast<unsigned char>(tag_ >> (8 * i));
            c[8 + i] = static_cast<unsigned char>(len >> (8 * i));
        }
        c[12] = in ? 0x80 : 0;
        c[14] = static_cast<unsigned char>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), c.begin() + 15);
        return c;
    }

    // One command; out is the data for an OUT data phase.
    Result run(const std::vector<unsigned char>& cdb, uint32_t len, bool in,
               const std::vector<unsigned char>& out = {})
    {
        Result r;
        std::vector<unsigned char> c = cbw(cdb, len, in);
        int actual = 0;
        if (xfer(0x02, &c, &actual) != 0)
            return r;
        // A zero length skips the data phase. For OUT, out is padded with zeros or cut to len, so
        // the host sends exactly what the CBW announced; a stalled data endpoint is cleared and
        // the CSW is still read.
        if (len) {
            std::vector<unsigned char> d = in ? std::vector<unsigned char>(len) : out;
            d.resize(len);
            r.dataStatus = xfer(in ? 0x81 : 0x02, &d, &actual);
            if (r.dataStatus == -EPIPE) {
                EXPECT_EQ(f_.clearHalt(in ? 0x81 : 0x02), 0);
            } else if (in) {
                r.data = d;
            }
        }
        std::vector<unsigned char> w(13);
        int st = xfer(0x81, &w, &actual);
        if (st == -EPIPE) {  // a stall after the data: clear and read again
            EXPECT_EQ(f_.clearHalt(0x81), 0);
            w.assign(13, 0);
            st = xfer(0x81, &w, &actual);
        }
        // Only a 13-byte CSW with the right signature and this command's tag counts; anything else
        // leaves transport false and status -1.
        if (st != 0 || actual != 13 || le32(w.data()) != 0x53425355 || le32(w.data() + 4) != tag_)
            return r;
        r.transport = true;
        r.residue = le32(w.data() + 8);
        r.status = w[12];
        return r;
    }

    Result rw(bool read, uint32_t lba, uint16_t blocks, const std::vector<unsigned char>& out = {})
    {
        // This is READ(10) or WRITE(10), with the LBA big-endian in bytes 2-5 and the block count
        // in 7-8. For example, lba 3 and 1 block give bytes 0, 0, 0, 3 and 512 bytes of data.
        std::vector<unsigned char> cdb{static_cast<unsigned char>(read ? 0x28 : 0x2A), 0,
                                       static_cast<unsigned char>(lba >> 24),
                                       static_cast<unsigned char>(lba >> 16),
                                       static_cast<unsigned char>(lba >> 8),
                                       static_cast<unsigned char>(lba), 0,
                                       static_cast<unsigned char>(blocks >> 8),
                                       static_cast<unsigned char>(blocks), 0};
        return run(cdb, blocks * kBlock, read, out);
    }

    // Sense key and additional sense code of the last failure.
    std::pair<int, int> sense()
    {
        // REQUEST SENSE with 18 bytes allowed. In fixed-format sense data the key is the low
        // nibble of byte 2 and the additional sense code is byte 12.
        Result r = run({0x03, 0, 0, 0, 18, 0}, 18, true);
        if (!r.transport || r.data.size() < 13)
            return {-1, -1};
        return {r.data[2] & 0x0f, r.data[12]};
    }

private:
    UsbDeviceFile& f_;
    uint32_t tag_ = 0x1000;
};

class usbsim_models_msc : public SimHostTest {
protected:
    std::unique_ptr<UsbDeviceFile> openDisk(const std::string& extra = "size=8")
    {
        int n = plug("id=d model=msc bus=1 devpath=1.2 " + extra);
        auto f = open(1, n);
        if (f) {
            EXPECT_EQ(f->claimInterface(0), 0);
        }
        return f;
    }
};

TEST_F(usbsim_models_msc, RandomWritesReadBackThroughTheTransport)
{
    auto f = openDisk();
    BotHost h(*f);
    const uint32_t blocks = 8u << 20 >> 9;
    std::vector<unsigned char> shadow(size_t(blocks) * kBlock, 0);
    std::mt19937 rng(12345);
    for (int i = 0; i < 1000; ++i) {
        uint16_t n = static_cast<uint16_t>(1 + rng() % 128);
        // n is 1 to 128 and lba is at most blocks - n, so with 16384 blocks and n = 128 the last
        // start is 16256 and no range runs past the end.
        uint32_t lba = rng() % (blocks - n + 1);
        std::vector<unsigned char> data(n * kBlock);
        for (auto& b : data)
            b = static_cast<unsigned char>(rng());
        Result w = h.rw(false, lba, n, data);
        ASSERT_TRUE(w.transport) << "write " << i;
        ASSERT_EQ(w.status, 0);
        ASSERT_EQ(w.residue, 0u);
        // The shadow takes each write, so every later read, overlapping or not, is checked against
        // everything written so far. The fixed seed repeats the same run.
        std::copy(data.begin(), data.end(), shadow.begin() + lba * kBlock);
        // Read the same range back, or another one that may overlap earlier writes.
        if (rng() % 2) {
            n = static_cast<uint16_t>(1 + rng() % 128);
            lba = rng() % (blocks - n + 1);
        }
        Result r = h.rw(true, lba, n);
        ASSERT_TRUE(r.transport) << "read " << i;
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.data.size(), n * kBlock);
        ASSERT_TRUE(std::equal(r.data.begin(), r.data.end(), shadow.begin() + lba * kBlock))
            << "read " << i << " lba " << lba << " blocks " << n;
    }
}

TEST_F(usbsim_models_msc, BadCbwStallsBothEndpointsUntilResetRecovery)
{
    auto f = openDisk();
    BotHost h(*f);
    std::vector<unsigned char> bad = h.cbw({0x00, 0, 0, 0, 0, 0}, 0, false);
    bad.pop_back();  // 30 bytes: not a valid CBW
    int actual = 0;
    ASSERT_EQ(h.xfer(0x02, &bad, &actual), 0);
    std::vector<unsigned char> csw(13);
    // A 30-byte CBW makes the device stall IN, so the CSW read fails.
    EXPECT_EQ(h.xfer(0x81, &csw, &actual), -EPIPE);
    // Clearing the halts alone does not recover the device.
    EXPECT_EQ(f->clearHalt(0x81), 0);
    EXPECT_EQ(f->clearHalt(0x02), 0);
    // After the halts are cleared, both endpoints stall again, even for a valid CBW, until reset
    // recovery.
    EXPECT_EQ(h.xfer(0x81, &csw, &actual), -EPIPE);
    std::vector<unsigned char> tur = h.cbw({0x00, 0, 0, 0, 0, 0}, 0, false);
    EXPECT_EQ(h.xfer(0x02, &tur, &actual), -EPIPE);
    // Reset recovery: the class reset, then both halts cleared.
    usbdevfs_ctrltransfer reset{0x21, 0xFF, 0, 0, 0, 1000, nullptr};
    ASSERT_EQ(f->control(&reset), 0);
    EXPECT_EQ(f->clearHalt(0x81), 0);
    EXPECT_EQ(f->clearHalt(0x02), 0);
    Result r = h.run({0x00, 0, 0, 0, 0, 0}, 0, false);
    EXPECT_TRUE(r.transport);
    EXPECT_EQ(r.status, 0);
}

TEST_F(usbsim_models_msc, DeviceResetAlsoRecoversFromABadCbw)
{
    auto f = openDisk();
    BotHost h(*f);
    std::vector<unsigned char> bad(31, 0);  // no signature
    int actual = 0;
    ASSERT_EQ(h.xfer(0x02, &bad, &actual), 0);
    std::vector<unsigned char> csw(13);
    ASSERT_EQ(h.xfer(0x81, &csw, &actual), -EPIPE);
    // A device reset also recovers the device, and the interface is claimed again before the next
    // command.
    ASSERT_EQ(f->reset(), 0);
    ASSERT_EQ(f->claimInterface(0), 0);
    Result r = h.run({0x00, 0, 0, 0, 0, 0}, 0, false);
    EXPECT_TRUE(r.transport);
    EXPECT_EQ(r.status, 0);
}

TEST_F(usbsim_models_msc, CapacityMatchesTheStoreAndThereIsOneLun)
{
    auto f = openDisk("size=3");
    BotHost h(*f);
    Result r = h.run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true);
    ASSERT_TRUE(r.transport);
    ASSERT_EQ(r.data.size(), 8u);
    // 3 MiB is 6144 blocks, so the last LBA reported is 6143, with 512-byte blocks.
    EXPECT_EQ(be32(r.data.data()), (3u << 20) / kBlock - 1);
    EXPECT_EQ(be32(r.data.data() + 4), kBlock);
    unsigned char lun = 0xAA;
    usbdevfs_ctrltransfer get{0xA1, 0xFE, 0, 0, 1, 1000, &lun};
    EXPECT_EQ(f->control(&get), 1);
    EXPECT_EQ(lun, 0);
    // The last block is the last one that can be read.
    EXPECT_EQ(h.rw(true, (3u << 20) / kBlock - 1, 1).status, 0);
    // Two blocks from 6143 run past the end, so the command fails with status 1.
    EXPECT_EQ(h.rw(true, (3u << 20) / kBlock - 1, 2).status, 1);
}

// Commands whose data phase the host and the device see differently, and
// commands the device cannot carry out.
struct ScsiCase {
    const char* what;
    std::vector<unsigned char> cdb;
    // hostLen and hostIn are what the CBW announces; the CDB may ask for something else.
    uint32_t hostLen;
    bool hostIn;
    int dataStatus;     // of the data URB
    size_t dataLen;     // IN bytes received
    int status;         // bCSWStatus
    uint32_t residue;
    int senseKey, asc;  // -1: not asked
};

void PrintTo(const ScsiCase& c, std::ostream* os) { *os << c.what; }

class usbsim_models_msc_cases : public usbsim_models_msc,
                                public ::testing::WithParamInterface<ScsiCase> {};

TEST_P(usbsim_models_msc_cases, AnsweredAsABulkOnlyDevice)
{
    const ScsiCase& c = GetParam();
    auto f = openDisk();
    BotHost h(*f);
    // OUT cases send hostLen bytes of 0x5A, and run ignores this data for IN cases.
    Result r = h.run(c.cdb, c.hostLen, c.hostIn, std::vector<unsigned char>(c.hostLen, 0x5A));
    ASSERT_TRUE(r.transport);
    EXPECT_EQ(r.dataStatus, c.dataStatus);
    EXPECT_EQ(r.data.size(), c.dataLen);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.residue, c.residue);
    if (c.senseKey >= 0) {
        EXPECT_EQ(h.sense(), std::make_pair(c.senseKey, c.asc));
    }
    // Whatever happened, the next command works.
    EXPECT_EQ(h.run({0x00, 0, 0, 0, 0, 0}, 0, false).status, 0);
}

const std::vector<unsigned char> kInquiry36{0x12, 0, 0, 0, 36, 0};
const std::vector<unsigned char> kRead1{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};

// Worked rows: an inquiry asking for 96 bytes gets 36 and residue 60, while an 8-byte host length
// for a 36-byte inquiry ends in status 2. LBA 0x4000 is block 16384, one past the end of 8 MiB, so
// it stalls with status 1, residue 512 and sense 5/0x21. A 1024-byte write of one block takes all
// the data but leaves residue 512. Sense key 5 is illegal request, and ASCs 0x20, 0x21 and 0x24
// are invalid opcode, LBA out of range and invalid field in CDB.
INSTANTIATE_TEST_SUITE_P(
    usbsim_models, usbsim_models_msc_cases,
    ::testing::Values(
        ScsiCase{"inquiry", kInquiry36, 36, true, 0, 36, 0, 0, 0, 0},
        ScsiCase{"inquiry host wants more", {0x12, 0, 0, 0, 96, 0}, 96, true, 0, 36, 0, 60, -1, 0},
        ScsiCase{"inquiry host wants less", kInquiry36, 8, true, 0, 8, 2, 0, -1, 0},
        ScsiCase{"inquiry of a product data page", {0x12, 1, 0x80, 0, 36, 0}, 36, true, -EPIPE, 0,
                 1, 36, 5, 0x24},
        ScsiCase{"unknown opcode", {0xFF, 0, 0, 0, 0, 0}, 0, false, 0, 0, 1, 0, 5, 0x20},
        ScsiCase{"unknown opcode with data in", {0xC1, 0, 0, 0, 0, 0}, 64, true, -EPIPE, 0, 1, 64,
                 5, 0x20},
        ScsiCase{"read past the end", {0x28, 0, 0, 0, 0x40, 0, 0, 0, 1, 0}, 512, true, -EPIPE, 0,
                 1, 512, 5, 0x21},
        ScsiCase{"read with data out", kRead1, 512, false, -EPIPE, 0, 2, 512, -1, 0},
        ScsiCase{"read without data", kRead1, 0, false, 0, 0, 2, 0, -1, 0},
        ScsiCase{"write with more data than blocks", {0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 1024, false,
                 0, 0, 0, 512, -1, 0},
        ScsiCase{"test unit ready with data in", {0x00, 0, 0, 0, 0, 0}, 512, true, -EPIPE, 0, 0,
                 512, -1, 0},
        ScsiCase{"mode sense all pages", {0x1A, 0, 0x3F, 0, 192, 0}, 192, true, 0, 24, 0, 168, -1,
                 0},
        ScsiCase{"mode sense unknown page", {0x1A, 0, 0x2A, 0, 192, 0}, 192, true, -EPIPE, 0, 1,
                 192, 5, 0x24},
        ScsiCase{"read of a full packet less than asked", kRead1, 1024, true, 0, 512, 0, 512, -1,
                 0}),
    [](const ::testing::TestParamInfo<ScsiCase>& i) { return testName(i.param.what); });

TEST_F(usbsim_models_msc, FileStoreIsSparseAndHoldsTheWrites)
{
    auto f = openDisk("size=4 file=/var/disk.img");
    BotHost h(*f);
    std::vector<unsigned char> data(kBlock, 0x77);
    ASSERT_EQ(h.rw(false, 3, 1, data).status, 0);
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/var/disk.img").c_str(), &st), 0);
    // st_size is 4 MiB, while st_blocks, in 512-byte units, shows less than 1 MiB allocated, so
    // only written ranges take space.
    EXPECT_EQ(st.st_size, 4 << 20);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    std::string img = readFile("/var/disk.img");
    ASSERT_EQ(img.size(), 4u << 20);
    EXPECT_EQ(img.substr(3 * kBlock, kBlock), std::string(kBlock, 0x77));
    EXPECT_EQ(img[3 * kBlock - 1], 0);
    // The medium outlives the device.
    f.reset();
    ASSERT_EQ(cmd("unplug id=d"), "ok");
    // A new device plugged on the same file reads back the block the old device wrote.
    auto g = openDisk("size=4 file=/var/disk.img");
    BotHost h2(*g);
    Result r = h2.rw(true, 3, 1);
    EXPECT_EQ(r.data, data);
}

TEST_F(usbsim_models_msc, UasSettingIsDescribedButNotDriven)
{
    auto f = openDisk();
    // Alternate setting 1 of interface 0 has bulk endpoint 0x04, whose URBs are accepted but never
    // complete. It lacks 0x02, so a URB there is refused with -ENOENT.
    ASSERT_EQ(f->setInterface(0, 1), 0);
    TestUrb cmdPipe(kBulk, 0x04, 32);
    ASSERT_EQ(f->submitUrb(&cmdPipe.urb), 0);
    EXPECT_FALSE(ready(*f, 50));
    // The bulk-only endpoints are not part of that setting.
    TestUrb bot(kBulk, 0x02, 31);
    EXPECT_EQ(f->submitUrb(&bot.urb), -ENOENT);
}

}  // namespace
