// Device and configuration descriptors: reading the sysfs blob and walking
// the configurations.
#include "devtable.h"
#include "fileutil.h"
#include "param_access.h"
#include <fcntl.h>
#include <unistd.h>
#include <bitset>
#include <cerrno>
#include <cstring>

namespace {
// Upper bound on byte 17 of the device descriptor (its configuration count), checked both when the
// blob is read and when it is walked.
constexpr int kMaxConfigs = 32;
// Largest wTotalLength accepted for one configuration blob.
constexpr int kMaxConfigLength = 4096;
}  // namespace

// Takes no lock itself, and leaves curConfig at -1 so that no configuration counts as current.
void UsbDev::clearDescriptors()
{
    clearStrings();
    configs.clear();
    curConfig = -1;
    std::memset(devDesc, 0, sizeof devDesc);
}

bool UsbDev::readDescriptors(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t dd[kUsbDescriptorSize];
    // Byte 1 must be the device descriptor type (1), and the count must be 1 to kMaxConfigs;
    // otherwise no configuration is read.
    bool ok = readFull(fd, dd, sizeof dd) && dd[1] == 1 && dd[17] >= 1 && dd[17] <= kMaxConfigs;
    std::vector<UsbConfig> table;
    if (ok) {
        table.resize(dd[17]);
        for (UsbConfig& c : table) {
            uint8_t head[9];
            if (!readFull(fd, head, sizeof head) || head[1] != 2) {
                ok = false;
                break;
            }
            // wTotalLength, little-endian: head[2]=0x20 and head[3]=0x00 give 32, which is the 9
            // header bytes already read plus 23 more.
            int total = head[2] | head[3] << 8;
            // A length under 9 cannot hold its own header.
            if (total > kMaxConfigLength || total < 9) {
                ok = false;
                break;
            }
            std::vector<uint8_t> blob(static_cast<size_t>(total));
            std::memcpy(blob.data(), head, sizeof head);
            if (!readFull(fd, blob.data() + 9, size_t(total - 9))) {
                ok = false;
                break;
            }
            c.desc = std::move(blob);
        }
    }
    ::close(fd);
    // The file is closed before the lock is taken. The table is empty only when the device
    // descriptor itself failed, and then the record is cleared.
    int locked = muxIn(this, "readDescriptors");
    if (table.empty()) {
        std::memset(devDesc, 0, sizeof devDesc);
        configs.clear();
        curConfig = -1;
    } else {
        // Entries read before a failure stay; the ones after stay empty.
        std::memcpy(devDesc, dd, sizeof dd);
        configs = std::move(table);
        curConfig = -1;
    }
    if (locked)
        muxOut(this);
    return ok;
}

// The HID refusal flag is dropped here, so a refusal just reads as false.
bool UsbDev::parseConfigs(UsbDeviceFile* f)
{
    bool refused = false;
    return parseConfigsLocked(f, &refused) > 0;
}

// Works on a copy of the blobs so that no lock is held while a string is
// fetched from the device; the results go into the record at the end.
int UsbDev::parseConfigsLocked(UsbDeviceFile* f, bool* refused)
{
    if (!usbIndexValid(slot()))
        return 0;
    // The record's fields are copied under the lock, so the walk below and its string fetches from
    // the device run unlocked.
    int locked = muxIn(this, "parseConfigs");
    int numConfigs = devDesc[17];
    std::vector<UsbConfig> work = configs;
    int p = port;
    uint8_t in[4], out[4];
    std::memcpy(in, epIn, sizeof in);
    std::memcpy(out, epOut, sizeof out);
    int nConf = configCount, nIf = ifaceCount;
    int uasIf = uasIface, uasA = uasAlt;
    bool vid = video;
    if (locked)
        muxOut(this);
    if (numConfigs < 1 || numConfigs > kMaxConfigs || work.empty())
        return 0;
    // A configuration that could not be read leaves the table unusable.
    for (const UsbConfig& c : work)
        if (c.desc.empty())
            return 0;

    // HID is refused only where the port parameter exists and is off.
    bool hidRefused = paramExists(pk::dsv_hid_, p) && !paramOn(pk::dsv_hid_, p);
    // Endpoint addresses already counted, across every configuration; an address repeated in a
    // second configuration is counted once.
    std::bitset<256> seen;
    char text[128];
    for (UsbConfig& c : work) {
        const std::vector<uint8_t>& b = c.desc;
        size_t pos = 0;
        // Each descriptor starts with its length and type; a zero length or one running past the
        // blob ends this configuration's walk.
        while (pos + 2 <= b.size()) {
            size_t len = b[pos];
            if (len == 0 || pos + len > b.size())
                break;
            const uint8_t* d = &b[pos];
            switch (d[1]) {
            case 2:
                ++nConf;
                if (len > 6 && d[6] > 0)
                    stringText(f, d[6], text, sizeof text);
                c.ifaceCount = 0;
                break;
            // Bytes 2 and 3 hold the interface number and alternate setting, and 5 to 7 the class,
            // subclass and protocol; class 14 marks video, and 8/6/0x62 records the UAS setting.
            case 4:
                if (len < 9)
                    break;
                ++nIf;
                if (d[8] > 0)
                    stringText(f, d[8], text, sizeof text);
                if (d[5] == 14)
                    vid = true;
                if (d[5] == 8 && d[6] == 6 && d[7] == 0x62) {
                    uasIf = d[2];
                    uasA = d[3];
                }
                // Returns before anything is written back, so the record keeps its earlier counts.
                if (d[5] == 3 && hidRefused) {
                    *refused = true;
                    return 0;
                }
                // Only alternate setting 0 lists an interface, with at most 64 per configuration.
                if (d[3] == 0 && c.ifaceCount < 64)
                    c.ifaces[c.ifaceCount++] = d[2];
                break;
            case 5:
                if ((len == 7 || len == 9) && !seen[d[2]]) {
                    seen.set(d[2]);
                    // Bit 7 of the address picks IN; the low two bits of bmAttributes pick the
                    // counter, so 0x81 with 0x02 adds one to in[2].
                    uint8_t* counts = (d[2] & 0x80) ? in : out;
                    ++counts[d[3] & 3];
                }
                break;
            default:
                break;
            }
            pos += len;
        }
    }
    locked = muxIn(this, "parseConfigs");
    // Only indices present in both tables are copied, since configs may have changed while
    // unlocked.
    for (size_t k = 0; k < work.size() && k < configs.size(); ++k) {
        std::memcpy(configs[k].ifaces, work[k].ifaces, sizeof work[k].ifaces);
        configs[k].ifaceCount = work[k].ifaceCount;
    }
    std::memcpy(epIn, in, sizeof in);
    std::memcpy(epOut, out, sizeof out);
    configCount = uint8_t(nConf);
    ifaceCount = uint8_t(nIf);
    uasIface = uasIf;
    uasAlt = uasA;
    video = vid;
    if (locked)
        muxOut(this);
    return 1;
}
