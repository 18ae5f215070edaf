// "raw": a device that is nothing but a descriptor blob (the sysfs
// "descriptors" layout, as readable hex) and an optional string table, for
// hubs and for broken or unusual descriptor sets. OUT data is swallowed;
// IN transfers never complete.
#include "sim_descriptors.h"
#include "sim_model.h"
#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

// Every control request stalls with -EPIPE. Transfers whose endpoint address has bit 7 set (IN)
// return false and stay pending, while OUT transfers complete at once with their full length.
class RawModel : public SimModel {
public:
    RawModel(std::vector<uint8_t> blob, std::map<int, std::vector<uint8_t>> strings, SimIdentity id)
        : blob_(std::move(blob)), strings_(std::move(strings)), id_(std::move(id))
    {
    }
    const std::vector<uint8_t>& descriptors() const override { return blob_; }
    const std::map<int, std::vector<uint8_t>>& strings() const override { return strings_; }
    const SimIdentity& identity() const override { return id_; }
    int control(const usb_ctrlrequest&, uint8_t*) override { return -EPIPE; }
    bool transfer(SimXfer& x, SimClock::time_point) override
    {
        if (x.ep & 0x80)
            return false;
        x.actual = x.length;
        return true;
    }

private:
    std::vector<uint8_t> blob_;
    std::map<int, std::vector<uint8_t>> strings_;
    SimIdentity id_;
};

// Reads the whole file into one string and fails only when it cannot be opened.
bool readText(const std::string& path, std::string* out)
{
    std::ifstream f(path);
    if (!f)
        return false;
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

// One string per line: "<index> <hex bytes of the whole descriptor>".
bool parseStrings(const std::string& text, std::map<int, std::vector<uint8_t>>* out)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines, and lines whose first non-blank character is '#', are skipped.
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] == '#')
            continue;
        char* end = nullptr;
        // Base 0 accepts decimal, 0x hex or leading-zero octal, so "0x03 ..." gives index 3. end
        // must have moved past at least one digit, or the line is rejected.
        long idx = std::strtol(line.c_str() + p, &end, 0);
        if (end == line.c_str() + p || idx < 0 || idx > 255)
            return false;
        std::vector<uint8_t> bytes;
        // The hex bytes are parsed from just after the index. A later line with the same index
        // replaces the earlier entry.
        if (!parseHexBytes(end, &bytes))
            return false;
        (*out)[static_cast<int>(idx)] = bytes;
    }
    return true;
}

}  // namespace

std::unique_ptr<SimModel> makeRawModel(const SimOptions& o, std::string* err)
{
    std::string text;
    std::vector<uint8_t> blob;
    // A file that parses to no bytes at all is refused just like one that cannot be read.
    if (!readText(simOpt(o, "file"), &text) || !parseHexBytes(text, &blob) || blob.empty()) {
        *err = "cannot read descriptor file";
        return nullptr;
    }
    std::map<int, std::vector<uint8_t>> strings;
    std::string spath = simOpt(o, "strings");
    // Without a strings option the table stays empty; text is reused for the second file.
    if (!spath.empty() && (!readText(spath, &text) || !parseStrings(text, &strings))) {
        *err = "cannot read string file";
        return nullptr;
    }
    // vid=, pid= and bcd= override the blob's device descriptor.
    const struct {
        const char* key;
        size_t off;
    } ids[] = {{"vid", 8}, {"pid", 10}, {"bcd", 12}};
    for (const auto& k : ids) {
        // -1 lies outside the accepted range 0..0xffff, so only a value stored by simOptInt passes
        // the v >= 0 test below.
        long v = -1;
        if (!simOptInt(o, k.key, 0, 0xffff, &v)) {
            *err = "bad number";
            return nullptr;
        }
        // For example, pid=0x1234 writes 0x34 to blob[10] and 0x12 to blob[11]. A blob too short
        // to hold the field keeps it unchanged.
        if (v >= 0 && blob.size() >= k.off + 2) {
            blob[k.off] = static_cast<uint8_t>(v);
            blob[k.off + 1] = static_cast<uint8_t>(v >> 8);
        }
    }
    // The identity comes straight from the options and is not read from the blob's string
    // descriptors.
    SimIdentity id{simOpt(o, "manufacturer"), simOpt(o, "product"), simOpt(o, "serial")};
    return std::unique_ptr<SimModel>(new RawModel(std::move(blob), std::move(strings), std::move(id)));
}
