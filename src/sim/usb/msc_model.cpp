// "msc": a bulk-only mass-storage disk of 512-byte blocks. Interface 0,
// setting 0 is the bulk-only transport (IN 0x81, OUT 0x02); setting 1
// describes a USB Attached SCSI interface that the model never drives.
//
// A command is a CBW on OUT, data on IN or OUT, then a CSW on IN. Where the
// host's and the device's idea of the data phase differ, the device answers
// as the bulk-only transport's thirteen cases say: residue, a stalled data
// endpoint, a phase error. A CBW that is not valid halts both endpoints
// until the host performs reset recovery.
#include "msc_store.h"
#include "sim_descriptors.h"
#include "sim_model.h"
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint8_t kBulkIn = 0x81, kBulkOut = 0x02;
constexpr uint32_t kCbwSignature = 0x43425355, kCswSignature = 0x53425355;
constexpr int kCbwSize = 31, kCswSize = 13;
constexpr uint32_t kBlock = 512;
constexpr uint8_t kStatusGood = 0, kStatusFailed = 1, kStatusPhase = 2;

// Sense: key, additional sense code.
struct Sense {
    uint8_t key = 0, asc = 0;
};
constexpr Sense kNoSense{0, 0};
constexpr Sense kInvalidOpcode{5, 0x20};
constexpr Sense kLbaOutOfRange{5, 0x21};
constexpr Sense kInvalidField{5, 0x24};
constexpr Sense kReadError{3, 0x11};
constexpr Sense kWriteError{3, 0x0C};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void putLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putBe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// What a command wants of the data phase.
struct Intent {
    bool ok = true;
    Sense sense;
    bool in = true;
    uint32_t length = 0;       // the device's data length
    std::vector<uint8_t> data;  // IN data held in memory
    bool medium = false;        // READ/WRITE: the data is the store at offset
    uint64_t offset = 0;
};

class MscModel;
using ScsiHandler = Intent (MscModel::*)(const uint8_t* cdb);
struct ScsiCommand {
    uint8_t opcode;
    ScsiHandler run;
};

class MscModel : public SimModel {
public:
    MscModel(std::vector<uint8_t> blob, const SimIds& ids, std::unique_ptr<MscStore> store,
             uint16_t maxPacket)
        : blob_(std::move(blob)), id_(ids.strings), strings_(ids.stringTable()),
          store_(std::move(store)), maxPacket_(maxPacket)
    {
    }

    const std::vector<uint8_t>& descriptors() const override { return blob_; }
    const std::map<int, std::vector<uint8_t>>& strings() const override { return strings_; }
    const SimIdentity& identity() const override { return id_; }

    int control(const usb_ctrlrequest& s, uint8_t* data) override
    {
        if (s.wIndex != 0)
            return -EPIPE;
        if (s.bRequestType == 0x21 && s.bRequest == 0xFF && s.wValue == 0 && s.wLength == 0) {
            // Bulk-only mass storage reset: ready for a CBW; the host clears
            // the halts itself.
            phase_ = kCommand;
            return 0;
        }
        if (s.bRequestType == 0xA1 && s.bRequest == 0xFE && s.wValue == 0 && s.wLength >= 1) {
            data[0] = 0;  // one LUN
            return 1;
        }
        return -EPIPE;
    }

    bool transfer(SimXfer& x, SimClock::time_point) override
    {
        if (x.ep != kBulkIn && x.ep != kBulkOut)
            return false;  // the UAS pipes are not driven
        if (phase_ == kNeedReset) {
            x.status = -EPIPE;
            x.halt.push_back(x.ep);
            return true;
        }
        if (x.ep == kBulkOut) {
            if (phase_ == kCommand)
                return command(x);
            if (phase_ == kDataOut)
                return dataOut(x);
            return false;  // the device NAKs OUT until the host has read
        }
        if (phase_ == kDataIn)
            return dataIn(x);
        if (phase_ == kStatus)
            return status(x);
        return false;
    }

    void reset() override { phase_ = kCommand; }

    Intent inquiry(const uint8_t* cdb);
    Intent testUnitReady(const uint8_t* cdb);
    Intent requestSense(const uint8_t* cdb);
    Intent readCapacity(const uint8_t* cdb);
    Intent modeSense(const uint8_t* cdb);
    Intent readWrite(const uint8_t* cdb);

private:
    enum Phase { kCommand, kDataIn, kDataOut, kStatus, kNeedReset };
    static const ScsiCommand kCommands[];

    bool command(SimXfer& x);
    bool dataIn(SimXfer& x);
    bool dataOut(SimXfer& x);
    bool status(SimXfer& x);
    // Ends the data phase; a device that had less to send than the host
    // asked for and ended on a full packet stalls IN, as it cannot signal
    // the end with a short packet.
    void endData(SimXfer& x);
    uint64_t blocks() const { return store_->size() / kBlock; }

    std::vector<uint8_t> blob_;
    SimIdentity id_;
    std::map<int, std::vector<uint8_t>> strings_;
    std::unique_ptr<MscStore> store_;
    uint16_t maxPacket_;

    Phase phase_ = kCommand;
    Sense sense_;
    uint32_t tag_ = 0;
    uint32_t hostLen_ = 0;   // the host's data length
    uint32_t hostLeft_ = 0;  // of it
    uint32_t devLeft_ = 0;   // of the device's, never above the host's
    uint32_t moved_ = 0;     // bytes of the data phase so far
    uint8_t csw_ = kStatusGood;
    Intent cur_;
};

const ScsiCommand MscModel::kCommands[] = {
    {0x00, &MscModel::testUnitReady}, {0x03, &MscModel::requestSense},
    {0x12, &MscModel::inquiry},       {0x1A, &MscModel::modeSense},
    {0x25, &MscModel::readCapacity},  {0x28, &MscModel::readWrite},
    {0x2A, &MscModel::readWrite},
};

Intent failed(Sense s)
{
    Intent i;
    i.ok = false;
    i.sense = s;
    return i;
}

Intent inData(std::vector<uint8_t> d, uint32_t alloc)
{
    Intent i;
    if (d.size() > alloc)
        d.resize(alloc);
    i.length = static_cast<uint32_t>(d.size());
    i.data = std::move(d);
    return i;
}

Intent MscModel::inquiry(const uint8_t* cdb)
{
    if (cdb[1] & 1)
        return failed(kInvalidField);  // no vital product data pages
    std::vector<uint8_t> d(36, ' ');
    d[0] = 0;     // direct-access block device
    d[1] = 0;     // not removable
    d[2] = 4;     // SPC-2
    d[3] = 2;     // response data format
    d[4] = 31;    // additional length
    d[5] = d[6] = d[7] = 0;
    std::memcpy(&d[8], "usbsim", 6);
    std::string p = id_.product.substr(0, 16);
    std::memcpy(&d[16], p.data(), p.size());
    std::memcpy(&d[32], "1.00", 4);
    return inData(std::move(d), static_cast<uint32_t>(cdb[3] << 8 | cdb[4]));
}

Intent MscModel::testUnitReady(const uint8_t*) { return Intent(); }

Intent MscModel::requestSense(const uint8_t* cdb)
{
    std::vector<uint8_t> d(18, 0);
    d[0] = 0x70;  // current, fixed format
    d[2] = sense_.key;
    d[7] = 10;
    d[12] = sense_.asc;
    sense_ = kNoSense;
    return inData(std::move(d), cdb[4]);
}

Intent MscModel::readCapacity(const uint8_t*)
{
    std::vector<uint8_t> d(8);
    uint64_t last = blocks() ? blocks() - 1 : 0;
    putBe32(&d[0], last > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
    putBe32(&d[4], kBlock);
    return inData(std::move(d), 8);
}

Intent MscModel::modeSense(const uint8_t* cdb)
{
    uint8_t page = cdb[2] & 0x3F;
    if (page != 0x3F && page != 0x08)
        return failed(kInvalidField);
    // Header without block descriptors, then the caching page: write through.
    std::vector<uint8_t> d(4 + 20, 0);
    d[0] = static_cast<uint8_t>(d.size() - 1);
    d[4] = 0x08;
    d[5] = 18;
    return inData(std::move(d), cdb[4]);
}

Intent MscModel::readWrite(const uint8_t* cdb)
{
    uint64_t lba = be32(cdb + 2);
    uint32_t count = static_cast<uint32_t>(cdb[7] << 8 | cdb[8]);
    if (lba + count > blocks())
        return failed(kLbaOutOfRange);
    Intent i;
    i.in = cdb[0] == 0x28;
    i.length = count * kBlock;
    i.medium = true;
    i.offset = lba * kBlock;
    return i;
}

bool MscModel::command(SimXfer& x)
{
    x.actual = x.length;
    const uint8_t* c = x.data;
    if (x.length != kCbwSize || le32(c) != kCbwSignature || c[13] != 0 || c[14] < 1 ||
        c[14] > 16) {
        phase_ = kNeedReset;
        x.halt = {kBulkIn, kBulkOut};
        return true;
    }
    tag_ = le32(c + 4);
    uint32_t host = le32(c + 8);
    bool hostIn = c[12] & 0x80;
    const uint8_t* cdb = c + 15;
    if (cdb[0] != 0x03)
        sense_ = kNoSense;
    cur_ = failed(kInvalidOpcode);
    for (const ScsiCommand& k : kCommands)
        if (k.opcode == cdb[0])
            cur_ = (this->*k.run)(cdb);
    if (!cur_.ok)
        sense_ = cur_.sense;
    moved_ = 0;
    hostLen_ = hostLeft_ = host;
    devLeft_ = 0;
    csw_ = cur_.ok ? kStatusGood : kStatusFailed;
    phase_ = kStatus;
    if (host == 0) {
        if (cur_.ok && cur_.length > 0)
            csw_ = kStatusPhase;  // the host wants no data
        return true;
    }
    uint8_t hostEp = hostIn ? kBulkIn : kBulkOut;
    if (!cur_.ok || cur_.length == 0 || cur_.in != hostIn) {
        // No data the host could take: stall its data endpoint; a wrong
        // direction is a phase error.
        if (cur_.ok && cur_.length > 0)
            csw_ = kStatusPhase;
        x.halt.push_back(hostEp);
        return true;
    }
    if (cur_.length > host)
        csw_ = kStatusPhase;  // the host gets what it asked for, no more
    devLeft_ = std::min(cur_.length, host);
    phase_ = hostIn ? kDataIn : kDataOut;
    return true;
}

bool MscModel::dataIn(SimXfer& x)
{
    uint32_t room = static_cast<uint32_t>(x.limit >= 0 ? std::min(x.limit, x.length) : x.length);
    uint32_t n = std::min(room, devLeft_);
    if (cur_.medium) {
        if (!store_->read(cur_.offset + moved_, x.data, n)) {
            std::memset(x.data, 0, n);
            sense_ = kReadError;
            csw_ = kStatusFailed;
        }
    } else {
        std::memcpy(x.data, cur_.data.data() + moved_, n);
    }
    x.actual = static_cast<int>(n);
    moved_ += n;
    devLeft_ -= n;
    hostLeft_ -= n;
    if (devLeft_ == 0)
        endData(x);
    return true;
}

bool MscModel::dataOut(SimXfer& x)
{
    uint32_t n = std::min(static_cast<uint32_t>(x.length), hostLeft_);
    uint32_t keep = std::min(n, devLeft_);
    if (keep && !store_->write(cur_.offset + moved_, x.data, keep)) {
        sense_ = kWriteError;
        csw_ = kStatusFailed;
    }
    x.actual = static_cast<int>(n);
    moved_ += keep;
    devLeft_ -= keep;
    hostLeft_ -= n;  // what the device does not need it takes and drops
    if (hostLeft_ == 0)
        phase_ = kStatus;
    return true;
}

void MscModel::endData(SimXfer& x)
{
    phase_ = kStatus;
    if (hostLeft_ > 0 && moved_ % maxPacket_ == 0)
        x.halt.push_back(kBulkIn);
}

bool MscModel::status(SimXfer& x)
{
    uint8_t w[kCswSize];
    putLe32(w, kCswSignature);
    putLe32(w + 4, tag_);
    putLe32(w + 8, hostLen_ - moved_);  // what the device did not process
    w[12] = csw_;
    int room = x.limit >= 0 ? std::min(x.limit, x.length) : x.length;
    x.actual = std::min(room, kCswSize);
    std::memcpy(x.data, w, static_cast<size_t>(x.actual));
    if (room < kCswSize)
        x.status = -EOVERFLOW;  // the device sent more than the host had room for
    phase_ = kCommand;
    return true;
}

// The UAS pipe-usage descriptor of one endpoint.
std::vector<uint8_t> pipe(uint8_t id) { return {4, 0x24, id, 0}; }

}  // namespace

std::unique_ptr<SimModel> makeMscModel(const SimOptions& o, std::string* err)
{
    SimIds ids;
    ids.pid = 0x0004;
    ids.strings = {"usbsim", "Mass Storage", "0123456789AB"};
    long sizeMb = 64;
    if (!simIdOptions(o, &ids, err))
        return nullptr;
    if (!simOptInt(o, "size", 1, 1L << 20, &sizeMb)) {
        *err = "bad number";
        return nullptr;
    }
    std::unique_ptr<MscStore> store =
        openMscStore(simOpt(o, "file"), static_cast<uint64_t>(sizeMb) << 20, err);
    if (!store)
        return nullptr;
    uint16_t mps = ids.bulkPacket();
    DescriptorBuilder b;
    ids.device(b);
    b.config(1, 0x80, static_cast<uint8_t>(ids.maxPower / 2));
    b.interface(0, 0, 8, 6, 0x50);
    b.endpoint(kBulkIn, 2, mps, 0);
    b.endpoint(kBulkOut, 2, mps, 0);
    b.interface(0, 1, 8, 6, 0x62);
    b.endpoint(0x04, 2, mps, 0);  // command
    b.extra(pipe(1));
    b.endpoint(0x83, 2, mps, 0);  // status
    b.extra(pipe(2));
    b.endpoint(0x85, 2, mps, 0);  // data in
    b.extra(pipe(3));
    b.endpoint(0x06, 2, mps, 0);  // data out
    b.extra(pipe(4));
    return std::unique_ptr<SimModel>(new MscModel(b.finish(), ids, std::move(store), mps));
}
