// Drawing the load history and writing it as a 4-bit BMP.
#include "bmp_image.h"
#include "fileutil.h"
#include "load_history.h"
#include "param_access.h"
#include "product.h"
#include "sensor_tables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {
// Draws the load history into a 16-colour canvas and writes it as a BMP file, raw or
// RLE4-compressed. BmpImage::drawLoad allocates one block that holds the canvas, a copy of the
// sample ring taken under its lock by copyLoadRing, and, when compressing, room for the encoded
// rows. drawGrid then draws the grid lines and drawTraces draws the CPU bars followed by the
// kTraces rows that the wl_filter parameter and the product model allow. fillHeader builds the
// file header, the info header and the palette. writePicture stores the result through a temporary
// file and a rename.
enum : uint8_t {
    kGridColour = 12,
    kFanColour = 5,
};

// index: red, green, blue
const uint8_t kPalette[16][3] = {
    {0, 0, 64},      {255, 255, 162}, {255, 215, 0},  {210, 105, 30},
    {255, 140, 0},   {229, 197, 4},   {237, 74, 1},   {153, 255, 102},
    {80, 187, 17},   {6, 140, 50},    {0, 102, 34},   {148, 0, 211},
    {0, 0, 128},     {190, 190, 190}, {105, 105, 105}, {221, 160, 221},
};

// Which models draw a channel.
enum class Models : uint8_t { All, MainTemp, Model317, Extended, Model295 };

// One channel of the ring drawn on every column; its filterBit must be set in wl_filter and
// drawnOn must accept its models for it to appear.
struct Trace {
    uint32_t filterBit;  // of `wl_filter`
    int channel;
    uint8_t colour;
    bool bar;            // a bar from the bottom, else one point
    Models models;
};

// In drawing order: later traces cover earlier ones. The CPU bars come
// before these.
const Trace kTraces[] = {
    {0x2000, LC_USB_OUT, 14, true, Models::All},
    {0x1000, LC_USB_IN, 13, true, Models::All},
    {0x8, LC_MEM, 15, false, Models::All},
    {0x4, LC_MEMNOCACHE, 11, false, Models::All},
    {0x10, LC_TEMP_MAIN, 6, false, Models::MainTemp},
    {0x20, LC_TEMP_SECOND, 3, false, Models::Model317},
    {0x40, LC_TEMP_THIRD, 4, false, Models::Model317},
    {0x20, LC_TEMP_SECOND, 3, false, Models::Extended},
    {0x200, LC_CURRENT2, 8, false, Models::Extended},
    {0x100, LC_CURRENT1, 7, false, Models::Extended},
    {0x40, LC_TEMP_THIRD, 4, false, Models::Model295},
    {0x80, LC_TEMP_PHY, 5, false, Models::Model295},
    {0x400, LC_CURRENT3, 9, false, Models::Model295},
    {0x800, LC_CURRENT4, 10, false, Models::Model295},
};

// Vertical grid spacing in columns by `deltaload` key: the numerator over
// the row's value, or a fixed spacing.
struct GridRule {
    // Compared with strcmp against the key of the current deltaload row.
    const char* key;
    // When nonzero this spacing is used as is and the row's value is ignored.
    int fixed;
    // Divided by the row's value, so "1h" with a value of 10 gives 600 / 10 = 60 columns between
    // vertical lines.
    int numerator;
};
// The first row whose key matches wins; a key that is not listed gives no vertical lines.
const GridRule kGridRules[] = {
    {"10m", 60, 0},
    {"1h", 0, 600},
    {"8h", 0, 3600},
    {"1d", 0, 3600},
    {"1w", 0, 86400},
};

// Decides from the product parameters whether a trace's model group applies; a value outside the
// enum falls through to false.
bool drawnOn(Models m, const ProductParams& p)
{
    switch (m) {
    case Models::All:
        return true;
    case Models::MainTemp:
        return samplesChannel(p, LC_TEMP_MAIN);
    case Models::Model317:
        return p.hw_project == 317;
    case Models::Extended:
        return hasSensorSet(p.hw_project);
    case Models::Model295:
        return p.hw_project == 295;
    }
    return false;
}

// Four bits per pixel, two pixels per byte, even x in the high nibble, width_/2 bytes per row. Row
// 0 is the first stored row, which a BMP with positive height shows at the bottom, so bars grow
// upward. Writes outside the picture are dropped.
class Canvas {
public:
    Canvas(uint8_t* bytes, int width, int height) : bytes_(bytes), width_(width), height_(height) {}

    void set(int x, int row, uint8_t colour)
    {
        // An odd last column has no nibble of its own.
        if (x < 0 || x >= width_ / 2 * 2 || row < 0 || row >= height_)
            return;
        // Example: width 10, x 5, row 2 gives byte 2 * 5 + 2 = 12; x is odd, so the low nibble is
        // replaced and the high one kept.
        uint8_t& b = bytes_[size_t(row) * size_t(width_ / 2) + size_t(x / 2)];
        b = (x & 1) ? uint8_t((b & 0xf0) | colour) : uint8_t((b & 0x0f) | (colour << 4));
    }
    // Fills rows 0 to value - 1; a value of 0 or less draws nothing and a tall value is cut at the
    // top.
    void bar(int x, int value, uint8_t colour)
    {
        for (int r = 0; r < std::min(value, height_); ++r)
            set(x, r, colour);
    }
    // A value of 0 is taken as nothing to draw; a value at or above the height is dropped by set.
    void point(int x, int value, uint8_t colour)
    {
        if (value > 0)
            set(x, value, colour);
    }
    void row(int r, uint8_t colour)
    {
        for (int x = 0; x < width_; ++x)
            set(x, r, colour);
    }
    void column(int x, uint8_t colour)
    {
        for (int r = 0; r < height_; ++r)
            set(x, r, colour);
    }

private:
    uint8_t* bytes_;
    int width_;
    int height_;
};

// Vertical grid spacing in columns; 0 when there is no current deltaload row, the key is not in
// kGridRules, or a divided rule's value is 0 or less. Keys longer than 15 characters are cut short
// by deltaLoadRow and then match nothing.
int gridSpacing()
{
    char key[16];
    int n = 0;
    if (!deltaLoadRow(key, sizeof key, &n))
        return 0;
    for (const GridRule& g : kGridRules) {
        if (std::strcmp(g.key, key) != 0)
            continue;
        if (g.fixed)
            return g.fixed;
        return n > 0 ? g.numerator / n : 0;
    }
    return 0;
}

// Horizontal lines at a quarter, half and three quarters of the height. Vertical lines start at
// the right edge and step left: width 400 with spacing 60 draws x = 340, 280, … 40, and x = 0 is
// never drawn.
void drawGrid(Canvas& c, int width, int height)
{
    c.row(height / 4, kGridColour);
    c.row(height / 2, kGridColour);
    c.row(3 * height / 4, kGridColour);
    int s = gridSpacing();
    if (s <= 0)
        return;
    for (int x = width - s; x > 0; x -= s)
        c.column(x, kGridColour);
}

// Column x reads slot (x + ring.index) % kLoadSlots. ring.index is the next slot to be written, so
// x = 0 is the oldest sample. When the width equals kLoadSlots, the newest sample is on the right.
void drawTraces(Canvas& c, const LoadRing& ring, int width, int height)
{
    // The default of -1 sets every bit, so every trace is enabled when the parameter is absent.
    uint32_t filter = uint32_t(paramInt(pk::wl_filter, -1));
    const ProductParams& p = product_params;
    bool fan = modelHas(p.hw_project, ModelFeature::Fan);
    for (int x = 0; x < width; ++x) {
        int slot = (x + ring.index) % kLoadSlots;
        // Bits 0x1 and 0x2 of the filter select the two CPU bars; a channel that is off counts as
        // 0.
        int cpu0 = (filter & 1) ? ring.at(LC_CPU0, slot) : 0;
        int cpu1 = (filter & 2) ? ring.at(LC_CPU1, slot) : 0;
        // The taller bar first, so that the shorter stays visible.
        if (cpu1 > cpu0) {
            c.bar(x, cpu1, 2);
            c.bar(x, cpu0, 1);
        } else {
            c.bar(x, cpu0, 1);
            c.bar(x, cpu1, 2);
        }
        for (const Trace& t : kTraces) {
            if (!(filter & t.filterBit) || !drawnOn(t.models, p))
                continue;
            int v = ring.at(t.channel, slot);
            if (t.bar)
                c.bar(x, v, t.colour);
            else
                c.point(x, v, t.colour);
        }
        // The fan is marked by a single pixel on the top row of the column while the slot's fan
        // value is nonzero.
        if (fan && ring.at(LC_FAN, slot))
            c.set(x, height - 1, kFanColour);
    }
}

// Little-endian, as every BMP header field is stored.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Fills bytes 0 to 117: a 14-byte file header, a 40-byte info header at 14 and 16 four-byte
// palette entries at 54, so kHeaderBytes must be at least 118. The rest of kHeaderBytes stays zero
// from the memset.
void fillHeader(uint8_t* h, int width, int height, bool compressed, uint32_t fileSize)
{
    std::memset(h, 0, BmpImage::kHeaderBytes);
    h[0] = 'B';
    h[1] = 'M';
    // A first size only; writePicture overwrites it with the length actually written.
    put32(h + 2, fileSize);
    put32(h + 10, BmpImage::kHeaderBytes);
    put32(h + 14, 40);
    put32(h + 18, uint32_t(width));
    put32(h + 22, uint32_t(height));
    put16(h + 26, 1);
    put16(h + 28, 4);
    // BMP compression 2 is RLE4 and 0 is uncompressed.
    put32(h + 30, compressed ? 2 : 0);
    put32(h + 34, 0);
    // The horizontal and vertical resolution fields in pixels per metre.
    put32(h + 38, 3780);
    put32(h + 42, 3780);
    put32(h + 46, 16);
    put32(h + 50, 0);
    for (int i = 0; i < 16; ++i) {
        uint8_t* e = h + 54 + 4 * i;
        // BMP palette entries are blue, green, red, reserved, so kPalette's red-green-blue order
        // is reversed here.
        e[0] = kPalette[i][2];
        e[1] = kPalette[i][1];
        e[2] = kPalette[i][0];
        e[3] = 0;
    }
}

// RLE4 of the canvas: per row runs of at most 127 equal bytes as (pixel
// count, byte), 0 0 after each row, 0 1 at the end. Returns the length;
// out holds at least 2 * byteSize + 2 * height + 2 bytes.
size_t encodeRle4(const uint8_t* canvas, int width, int height, uint8_t* out)
{
    // The worst case is every byte a run of its own: two output bytes per input byte, plus two per
    // row end and two for the end marker. That is the bound drawLoad reserves.
    size_t n = 0;
    size_t stride = size_t(width / 2);
    for (int r = 0; r < height; ++r) {
        const uint8_t* row = canvas + size_t(r) * stride;
        size_t i = 0;
        while (i < stride) {
            size_t run = 1;
            while (i + run < stride && run < 127 && row[i + run] == row[i])
                ++run;
            // The count is in pixels, two per byte, so a run of the 127-byte maximum is 254 pixels
            // and still fits in one byte.
            out[n++] = uint8_t(2 * run);
            out[n++] = row[i];
            i += run;
        }
        out[n++] = 0;
        out[n++] = 0;
    }
    out[n++] = 0;
    out[n++] = 1;
    return n;
}

// Writes the picture under a temporary name beside path and renames it
// over path, so that a reader never gets half a picture and two drawings
// at once do not mix.
void writePicture(const char* path, uint8_t* header, const uint8_t* data, size_t length)
{
    // mkstemp needs the name to end in six X characters and rewrites them in place, so the
    // string's buffer is passed as writable.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return;
    // The real file size goes into the header here, which for RLE4 differs from the raw size
    // fillHeader was given.
    put32(header + 2, uint32_t(length + BmpImage::kHeaderBytes));
    bool ok = fchmod(fd, 0744) == 0 && writeAll(fd, header, BmpImage::kHeaderBytes) &&
              writeAll(fd, data, length);
    // close runs even when a write failed, and its error also counts, since a delayed write error
    // can show up only at close.
    ok = (::close(fd) == 0) && ok;
    // On any failure the temporary file is removed and path is left as it was.
    if (!ok || rename(tmp.c_str(), path) != 0)
        unlink(tmp.c_str());
}
}  // namespace

// Negative sizes become 0. byteSize_ is one nibble per pixel, for example 400 × 100 gives 20000
// bytes.
BmpImage::BmpImage(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)),
      byteSize_(size_t(width_) * size_t(height_) / 2)
{
}

int BmpImage::drawLoad(bool compressed, const char* path)
{
    // Returns 0 for an empty picture or a failed allocation and 1 otherwise, also when
    // writePicture could not write the file.
    if (byteSize_ == 0)
        return 0;
    // Canvas, the ring copy and room for the worst-case encoding.
    size_t encodedMax = 2 * byteSize_ + 2 * size_t(height_) + 2;
    // Rounds the canvas size up to LoadRing's alignment so the ring can be constructed in the same
    // block; for example, 20001 bytes with alignment 4 gives 20004.
    size_t ringAt = (byteSize_ + alignof(LoadRing) - 1) / alignof(LoadRing) * alignof(LoadRing);
    size_t total = ringAt + sizeof(LoadRing) + (compressed ? encodedMax : 0);
    uint8_t* block = new (std::nothrow) uint8_t[total];
    if (!block)
        return 0;
    uint8_t* canvas = block;
    LoadRing* ring = new (block + ringAt) LoadRing;
    // Palette index 0 is the background everywhere the grid and traces do not draw.
    std::memset(canvas, 0, byteSize_);
    copyLoadRing(ring);

    Canvas c(canvas, width_, height_);
    drawGrid(c, width_, height_);
    drawTraces(c, *ring, width_, height_);

    uint8_t header[kHeaderBytes];
    fillHeader(header, width_, height_, compressed, uint32_t(byteSize_ + kHeaderBytes));
    if (compressed) {
        uint8_t* encoded = block + ringAt + sizeof(LoadRing);
        size_t n = encodeRle4(canvas, width_, height_, encoded);
        writePicture(path, header, encoded, n);
    } else {
        writePicture(path, header, canvas, byteSize_);
    }
    delete[] block;
    return 1;
}
