/*
 * Writes the sysfs attribute files of a plugged device and builds its uevent datagrams in the
 * kernel's format. Both draw on the device's descriptors and the model's identity. Every event is
 * an "action@devpath" header followed by NUL-terminated KEY=VALUE strings, with SEQNUM added last
 * from a counter the caller owns. removeSysfs deletes the directory again. sdCardUevent builds one
 * fixed event for a block device that stands apart from the USB devices.
 */
#include "sim_sysfs.h"
#include "paths.h"
#include <sys/stat.h>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Formats up to three unsigned values into a 64-byte buffer, so longer output is cut short.
// Formats with fewer conversions ignore the extra arguments.
std::string fmt(const char* f, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// Replaces the file's contents and reports the stream state after the write, which is false if the
// open or the write failed.
bool writeFile(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

// Every key ends in a NUL, as in the kernel's uevent datagrams.
void addKey(std::string* ev, const std::string& kv)
{
    ev->append(kv);
    ev->push_back('\0');
}

}  // namespace

// The directory tree is created first. The function stops at the first failed write and leaves the
// files already written, so the caller removes the directory on false.
bool writeSysfs(const SimDevice& d)
{
    std::string dir = sysPath(d.sysDir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return false;
    const SimDescriptors& ds = d.desc();
    const SimIdentity& id = d.model().identity();
    // bcdUSB sits at offset 2 of the device descriptor. 0x0200 is printed by "%2x.%02x" as "
    // 2.00".
    unsigned bcdUsb = ds.word(2);
    struct Attr {
        const char* name;
        std::string text;
    } attrs[] = {
        {"bMaxPower", fmt("%umA\n", static_cast<unsigned>(d.maxPower))},
        {"bcdDevice", fmt("%04x\n", ds.bcd())},
        {"idVendor", fmt("%04x\n", ds.vid())},
        {"idProduct", fmt("%04x\n", ds.pid())},
        {"bDeviceClass", fmt("%02x\n", ds.byte(4))},
        {"bNumConfigurations", fmt("%u\n", ds.byte(17))},
        {"dev", fmt("189:%u\n", static_cast<unsigned>(d.minor()))},
        {"speed", d.speedText + "\n"},
        {"version", fmt("%2x.%02x\n", bcdUsb >> 8, bcdUsb & 0xff)},
        {"devpath", d.devpath + "\n"},
        {"busnum", fmt("%u\n", static_cast<unsigned>(d.bus))},
        {"devnum", fmt("%u\n", static_cast<unsigned>(d.devnum))},
        {"descriptors", std::string(ds.blob.begin(), ds.blob.end())},
        {"manufacturer", id.manufacturer.empty() ? "" : id.manufacturer + "\n"},
        {"product", id.product.empty() ? "" : id.product + "\n"},
        {"serial", id.serial.empty() ? "" : id.serial + "\n"},
    };
    // Entries with empty text are skipped, so a device without a serial has no "serial" file at
    // all rather than an empty one.
    for (const Attr& a : attrs)
        if (!a.text.empty() && !writeFile(dir + "/" + a.name, a.text))
            return false;
    return true;
}

void removeSysfs(const SimDevice& d)
{
    std::error_code ec;
    std::filesystem::remove_all(sysPath(d.sysDir), ec);
}

// One datagram for the device and one for each interface of the current configuration, in add or
// remove order. SEQNUM values are taken from *seq.
std::vector<std::string> deviceUevents(const SimDevice& d, const char* action,
                                       unsigned long* seq)
{
    const SimDescriptors& ds = d.desc();
    // sysDir is built as "/sys" plus the base path, so dropping four characters leaves the path as
    // DEVPATH shows it.
    std::string devpath = d.sysDir.substr(4);  // without "/sys"
    std::string product = fmt("PRODUCT=%x/%x/%x", ds.vid(), ds.pid(), ds.bcd());
    std::string type = fmt("TYPE=%u/%u/%u", ds.byte(4), ds.byte(5), ds.byte(6));
    std::string act = action;

    std::string dev = act + "@" + devpath;
    dev.push_back('\0');
    addKey(&dev, "ACTION=" + act);
    addKey(&dev, "DEVPATH=" + devpath);
    addKey(&dev, "SUBSYSTEM=usb");
    addKey(&dev, "MAJOR=189");
    addKey(&dev, fmt("MINOR=%u", static_cast<unsigned>(d.minor())));
    addKey(&dev, fmt("DEVNAME=bus/usb/%03u/%03u", static_cast<unsigned>(d.bus),
                     static_cast<unsigned>(d.devnum)));
    addKey(&dev, "DEVTYPE=usb_device");
    addKey(&dev, product);
    addKey(&dev, type);
    addKey(&dev, fmt("BUSNUM=%03u", static_cast<unsigned>(d.bus)));
    addKey(&dev, fmt("DEVNUM=%03u", static_cast<unsigned>(d.devnum)));

    std::vector<std::string> ifs;
    const SimConfig* c = nullptr;
    // Interface events exist only when a configuration is set; a negative curConfig means none is
    // set.
    if (!ds.configs.empty())
        c = d.curConfig >= 0 ? &ds.configs[static_cast<size_t>(d.curConfig)] : nullptr;
    if (c) {
        // base is the last path component, such as "1-2.1". Configuration 1, interface 0 then
        // gives ".../1-2.1/1-2.1:1.0".
        std::string base = devpath.substr(devpath.rfind('/') + 1);
        for (const SimAltSetting& a : c->alts) {
            // Only alternate setting 0 is taken, giving one event per interface number.
            if (a.alt != 0)
                continue;
            std::string p = devpath + "/" + base + fmt(":%u.%u", c->value, a.ifno);
            std::string ev = act + "@" + p;
            ev.push_back('\0');
            addKey(&ev, "ACTION=" + act);
            addKey(&ev, "DEVPATH=" + p);
            addKey(&ev, "SUBSYSTEM=usb");
            addKey(&ev, "DEVTYPE=usb_interface");
            addKey(&ev, product);
            addKey(&ev, type);
            addKey(&ev, fmt("INTERFACE=%u/%u/%u", a.cls, a.sub, a.proto));
            ifs.push_back(ev);
        }
    }
    std::vector<std::string> out;
    // For remove, the interface events come first and the device event is appended. For add, the
    // device event is placed first and the interfaces follow.
    if (act == "remove")
        out = ifs;
    out.insert(act == "remove" ? out.end() : out.begin(), dev);
    if (act != "remove")
        out.insert(out.end(), ifs.begin(), ifs.end());
    // Sequence numbers are assigned after the ordering, so they rise in the order the events are
    // sent.
    for (std::string& ev : out)
        addKey(&ev, "SEQNUM=" + std::to_string(++*seq));
    return out;
}

// A fixed block device path with major 179, minor 0. It shares the sequence counter with the USB
// events.
std::string sdCardUevent(const char* action, unsigned long* seq)
{
    std::string act = action;
    std::string path = "/devices/platform/simsd/mmc_host/mmc0/mmc0:0001/block/mmcblk0";
    std::string ev = act + "@" + path;
    ev.push_back('\0');
    addKey(&ev, "ACTION=" + act);
    addKey(&ev, "DEVPATH=" + path);
    addKey(&ev, "SUBSYSTEM=block");
    addKey(&ev, "MAJOR=179");
    addKey(&ev, "MINOR=0");
    addKey(&ev, "DEVNAME=mmcblk0");
    addKey(&ev, "DEVTYPE=disk");
    addKey(&ev, "SEQNUM=" + std::to_string(++*seq));
    return ev;
}
