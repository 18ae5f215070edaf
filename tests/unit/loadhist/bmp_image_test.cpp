/*
 * Tests BmpImage::drawLoad, which draws the sampled load history as a 4-bit BMP, either plain or
 * run-length encoded. decode turns either form back into a pixel grid with row 0 at the bottom, so
 * most tests compare colour indices rather than bytes. The WorkloadBmp fixture starts a simulated
 * device and sets the span (deltaload) and the trace filter (wl_filter). Samples come from
 * referenceSample followed by sampleLoad, and draw writes the picture to root/tmp/workload.bmp.
 * The checks cover grid lines, exact bytes, the colour of each trace, equal output from both
 * encodings, a reading by ImageMagick, the file mode and the paths that fail.
 */
#include "shell.h"
#include "bmp_image.h"
#include "load_fixture.h"
#include "gpio.h"
#include "param_access.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {
using Bytes = std::vector<uint8_t>;

// A missing file gives an empty vector, which decode then rejects.
Bytes readBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The caller must make sure that bytes at to at+3 exist.
uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Pixels [row][x], row 0 at the bottom, decoded from either form; empty
// when the file is not one of ours.
using Pixels = std::vector<std::vector<int>>;

// 118 is the 14-byte file header, the 40-byte info header and 16 four-byte palette entries. Every
// pixel starts at -1, so any pixel the data never sets shows up in a comparison.
Pixels decode(const Bytes& b)
{
    if (b.size() < 118 || b[0] != 'B' || b[1] != 'M')
        return {};
    int w = int(le32(b, 18)), h = int(le32(b, 22));
    uint32_t compression = le32(b, 30);
    Pixels px(size_t(h), std::vector<int>(size_t(w), -1));
    size_t at = le32(b, 10);
    if (compression == 0) {
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) {
                // Two pixels a byte, high nibble first. The row stride is w/2 with no padding,
                // which is valid here because 768 and 16 give 384 and 8, both multiples of 4.
                uint8_t v = b[at + size_t(r) * size_t(w / 2) + size_t(x / 2)];
                px[r][x] = (x & 1) ? (v & 0xf) : (v >> 4);
            }
        return px;
    }
    int r = 0, x = 0;
    // RLE4 pairs: a count, then a byte whose two nibbles alternate over the run. (16, 0xcc) gives
    // 16 pixels of 12, and (16, 0x66) gives 16 of 6.
    while (at + 1 < b.size()) {
        uint8_t n = b[at], v = b[at + 1];
        at += 2;
        // 0,0 ends a row and 0,1 ends the picture. Any other escape is refused below.
        if (n == 0 && v == 0) {
            ++r;
            x = 0;
        } else if (n == 0 && v == 1) {
            return px;
        } else if (n == 0) {
            return {};  // we never write absolute runs or deltas
        } else {
            for (int i = 0; i < n; ++i, ++x) {
                // A run that passes the row's end or the last row makes the picture invalid.
                if (r >= h || x >= w)
                    return {};
                px[r][x] = (i & 1) ? (v & 0xf) : (v >> 4);
            }
        }
    }
    // Data that ran out without the end-of-picture marker.
    return {};
}

class WorkloadBmp : public LoadFixture {
protected:
    // A span of "---" together with a filter of -1 gives an empty history. The tmp directory may
    // already exist, so its result is ignored.
    void startWith(const std::string& product, const std::string& tree, const char* span,
                   const char* filter)
    {
        start(product, tree);
        ASSERT_TRUE(paramSet(pk::deltaload, span));
        ASSERT_TRUE(paramSet(pk::wl_filter, filter));
        picture = root + "/tmp/workload.bmp";
        ::mkdir((root + "/tmp").c_str(), 0755);
    }
    // drawLoad must report 1. The pixels come from reading the file back, not from the object.
    Pixels draw(bool compressed, int w = 768, int h = 128)
    {
        BmpImage img(w, h);
        EXPECT_EQ(img.drawLoad(compressed, picture.c_str()), 1);
        return decode(readBytes(picture));
    }
    std::string picture;
};

// Horizontal grid lines at a quarter, half and three quarters of 128 rows, in colour 12.
bool gridRow(int r) { return r == 32 || r == 64 || r == 96; }

TEST_F(WorkloadBmp, NoSamplingShowsOnlyTheGridRows)
{
    startWith("295", "295", "---", "-1");
    Pixels px = draw(false);
    ASSERT_EQ(px.size(), 128u);
    for (int r = 0; r < 128; ++r)
        for (int x = 0; x < 768; ++x)
            ASSERT_EQ(px[r][x], gridRow(r) ? 12 : 0) << "row " << r << " column " << x;
}

// The spacing in pixels of the vertical time lines for each span.
struct GridCase {
    const char* span;
    int spacing;
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.span; }

class WorkloadBmpGrid : public WorkloadBmp, public ::testing::WithParamInterface<GridCase> {};

TEST_P(WorkloadBmpGrid, VerticalLinesFromTheRightEdge)
{
    startWith("296", "", GetParam().span, "-1");
    Pixels px = draw(true);
    ASSERT_EQ(px.size(), 128u);
    std::vector<int> expected, seen;
    // Lines run leftward from the right edge while they stay above 0. A spacing of 60 gives 708,
    // 648, ... down to 48, which is 12 lines.
    for (int x = 768 - GetParam().spacing; x > 0; x -= GetParam().spacing)
        expected.insert(expected.begin(), x);
    for (int x = 0; x < 768; ++x)
        if (px[10][x] == 12)
            seen.push_back(x);
    EXPECT_EQ(seen, expected);
    for (int x : expected)
        for (int r = 0; r < 128; ++r)
            ASSERT_EQ(px[r][x], 12);
}

INSTANTIATE_TEST_SUITE_P(Spans, WorkloadBmpGrid,
                         ::testing::Values(GridCase{"10m", 60}, GridCase{"1h", 120}, GridCase{"8h", 94},
                                           GridCase{"1d", 31}, GridCase{"1w", 109}),
                         [](const ::testing::TestParamInfo<GridCase>& i) {
                             return std::string("Span") + i.param.span;
                         });

// An empty row of 768 pixels is runs of 254, 254, 254 and 6 plus an end-of-row, 10 bytes. The file
// is therefore 118 + 128*10 + 2 bytes, and compression 2 is RLE4.
TEST_F(WorkloadBmp, EmptyRowsAreFourRunsAndTheSizeFieldIsTheFileSize)
{
    startWith("296", "", "---", "-1");
    draw(true);
    Bytes b = readBytes(picture);
    ASSERT_EQ(b.size(), 118u + 128 * 10 + 2);
    EXPECT_EQ(le32(b, 2), b.size());
    EXPECT_EQ(le32(b, 30), 2u);
    const Bytes empty = {254, 0, 254, 0, 254, 0, 6, 0, 0, 0};
    const Bytes grid = {254, 0xcc, 254, 0xcc, 254, 0xcc, 6, 0xcc, 0, 0};
    for (int r = 0; r < 128; ++r) {
        Bytes row(b.begin() + 118 + r * 10, b.begin() + 118 + (r + 1) * 10);
        EXPECT_EQ(row, gridRow(r) ? grid : empty) << "row " << r;
    }
    EXPECT_EQ(b[b.size() - 2], 0);
    EXPECT_EQ(b[b.size() - 1], 1);
}

// A 16 x 8 picture of a full ring whose main temperature is 25 °C: grid
// rows 2, 4 and 6, the temperature point in row 3 of every column.
TEST_F(WorkloadBmp, SmallPictureGoldenBytes)
{
    // 25000 millidegrees is 25 °C. Sampling kLoadSlots times after the reference fills the whole
    // ring.
    startWith("315", "315", "10m", "16");
    setSensor("/sys/devices/virtual/thermal/thermal_zone0/temp", "25000");
    referenceSample();
    for (int i = 0; i < kLoadSlots; ++i)
        sampleLoad();
    BmpImage img(16, 8);
    ASSERT_EQ(img.drawLoad(true, picture.c_str()), 1);
    // Each of the 8 rows is a single run of 16 plus an end-of-row, 4 bytes each, so the file is
    // 118 + 32 + 2 = 152 bytes.
    const Bytes golden = {
        'B', 'M', 152, 0, 0, 0, 0, 0, 0, 0, 118, 0, 0, 0,                         // file header
        40, 0, 0, 0, 16, 0, 0, 0, 8, 0, 0, 0, 1, 0, 4, 0, 2, 0, 0, 0,            // info header
        0, 0, 0, 0, 0xc4, 0x0e, 0, 0, 0xc4, 0x0e, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0,
        64, 0, 0, 0, 162, 255, 255, 0, 0, 215, 255, 0, 30, 105, 210, 0,          // palette
        0, 140, 255, 0, 4, 197, 229, 0, 1, 74, 237, 0, 102, 255, 153, 0,
        17, 187, 80, 0, 50, 140, 6, 0, 34, 102, 0, 0, 211, 0, 148, 0,
        128, 0, 0, 0, 190, 190, 190, 0, 105, 105, 105, 0, 221, 160, 221, 0,
        16, 0x00, 0, 0,  16, 0x00, 0, 0,  16, 0xcc, 0, 0,  16, 0x66, 0, 0,     // rows 0-3
        16, 0xcc, 0, 0,  16, 0x00, 0, 0,  16, 0xcc, 0, 0,  16, 0x00, 0, 0,     // rows 4-7
        0, 1,
    };
    EXPECT_EQ(readBytes(picture), golden);
}

// The row to probe and its expected colour index, for one product and one filter mask.
struct TraceCase {
    const char* name;
    const char* product;
    const char* filter;
    int row;     // in the newest column
    int colour;  // expected there
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class WorkloadBmpTraces : public WorkloadBmp, public ::testing::WithParamInterface<TraceCase> {};

// One sample: CPU 0 at 32 and CPU 1 at 64 (of 128), memory 90 and without
// cache 52, USB receive 12 and send 3, the fan on; the model's tree gives
// the sensor channels.
TEST_P(WorkloadBmpTraces, FilterBitsAndColours)
{
    const TraceCase& c = GetParam();
    // The newest sample is drawn in column 767, the right edge. Column 766 must show only the
    // background or the grid.
    startWith(c.product, c.product, "---", c.filter);
    referenceSample();
    writeStat(1032, 1096, 1064, 1064);
    writeMeminfo(1000, 300, 300);
    ticks = 100;
    usbDtaIN = 20 * 1024;
    usbDtaOUT = 5 * 1024;
    fanMode = 1;
    sampleLoad();
    Pixels px = draw(false);
    ASSERT_EQ(px.size(), 128u);
    EXPECT_EQ(px[c.row][767], c.colour);
    EXPECT_EQ(px[c.row][766], gridRow(c.row) ? 12 : 0) << "only the newest column has the sample";
}

// The filter is a bit mask of traces. With 3, CPU 0's shorter bar (height 32) lies in front at row
// 0 and CPU 1's shows at row 40. With 8195, the send bar covers both at row 0. The fan shows on
// 295 even with no bits set.
INSTANTIATE_TEST_SUITE_P(
    Bits, WorkloadBmpTraces,
    ::testing::Values(
        TraceCase{"Cpu0Bar", "296", "1", 31, 1},
        TraceCase{"Cpu0BarTop", "296", "1", 33, 0},
        TraceCase{"Cpu1Bar", "296", "2", 0, 2},
        TraceCase{"Cpu1BarTop", "296", "2", 63, 2},
        TraceCase{"ShorterBarInFront", "296", "3", 0, 1},
        TraceCase{"TallerBarBehind", "296", "3", 40, 2},
        TraceCase{"ReceiveBar", "296", "4096", 11, 13},
        TraceCase{"ReceiveBarTop", "296", "4096", 12, 0},
        TraceCase{"SendBar", "296", "8192", 2, 14},
        TraceCase{"SendCoversCpu", "296", "8195", 0, 14},
        TraceCase{"Memory", "296", "8", 90, 15},
        TraceCase{"MemoryOff", "296", "7", 90, 0},
        TraceCase{"MemoryNoCache", "296", "4", 52, 11},
        TraceCase{"MainTemp295", "295", "16", 14, 6},
        TraceCase{"MainTemp315", "315", "16", 22, 6},
        TraceCase{"SecondTemp295", "295", "32", 19, 3},
        TraceCase{"FirstCurrent295", "295", "256", 20, 7},
        TraceCase{"SecondCurrent295", "295", "512", 30, 8},
        TraceCase{"ThirdTemp295", "295", "64", 25, 4},
        TraceCase{"PhyTemp295", "295", "128", 31, 5},
        TraceCase{"ThirdCurrent295", "295", "1024", 40, 9},
        TraceCase{"FourthCurrent295", "295", "2048", 50, 10},
        TraceCase{"Fan295WithoutBits", "295", "0", 127, 5},
        TraceCase{"FanNotOn296", "296", "-1", 127, 0},
        TraceCase{"SecondTemp307", "307", "32", 19, 3},
        TraceCase{"PhyTempNotOn307", "307", "128", 35, 0},
        TraceCase{"SecondTemp317", "317", "32", 37, 3},
        TraceCase{"ThirdTemp317", "317", "64", 22, 4}),
    [](const ::testing::TestParamInfo<TraceCase>& i) { return std::string(i.param.name); });

TEST_F(WorkloadBmp, TwentyOneDegreesDrawNothing)
{
    startWith("295", "295", "---", "16");
    // On 295 the main temperature comes from hwmon3. At 21 °C it must leave no pixel of its
    // colour, 6, anywhere.
    setSensor("/sys/class/hwmon/hwmon3/temp1_input", "21000");
    referenceSample();
    for (int i = 0; i < 10; ++i)
        sampleLoad();
    Pixels px = draw(false);
    ASSERT_EQ(px.size(), 128u);
    for (const std::vector<int>& row : px)
        for (int p : row)
            ASSERT_NE(p, 6);
}

class WorkloadBmpBusy : public WorkloadBmp {
protected:
    // A full ring that moves: every channel changes from sample to sample.
    void fillRing()
    {
        startWith("295", "295", "1h", "-1");
        referenceSample();
        // kLoadSlots + 100 samples make the ring wrap. Each input changes with i over its own
        // period, and the fan switches every 50 samples.
        for (int i = 1; i <= kLoadSlots + 100; ++i) {
            writeStat(1000 + 3 * i * (i % 7), 1000 + 300 * i, 1000 + i * (i % 11), 1000 + 200 * i);
            writeMeminfo(4096, 4096 - 10 * (i % 300), 5 * (i % 100));
            setSensor("/sys/class/hwmon/hwmon3/temp1_input", std::to_string(22000 + 1000 * (i % 100)));
            setSensor("/sys/class/hwmon/hwmon0/temp1_input", std::to_string(30000 + 700 * (i % 90)));
            setSensor("/sys/class/hwmon/hwmon4/current_c2", std::to_string(20000 * (i % 60)));
            ticks += 100;
            usbDtaIN = 1024 * (i % 150);
            usbDtaOUT = 1024 * (i % 90);
            fanMode = (i / 50) % 2;
            sampleLoad();
        }
    }
};

TEST_F(WorkloadBmpBusy, CompressedAndPlainGiveTheSamePixels)
{
    fillRing();
    Pixels plain = draw(false);
    // The picture is drawn from the same ring both ways. The size field checked below belongs to
    // the later, RLE file.
    Pixels rle = draw(true);
    ASSERT_EQ(plain.size(), 128u);
    EXPECT_EQ(rle, plain);
    Bytes b = readBytes(picture);
    EXPECT_EQ(le32(b, 2), b.size());
}

using th::out;

// ImageMagick is probed at a fixed path, and the test is skipped without it.
bool haveImageMagick() { return ::access("/usr/bin/identify", X_OK) == 0; }

// ImageMagick reads the picture as we drew it: format, size, colours and
// every pixel's colour from the palette.
TEST_F(WorkloadBmpBusy, ImageMagickReadsThePicture)
{
    if (!haveImageMagick())
        GTEST_SKIP() << "ImageMagick (package imagemagick) is not installed";
    fillRing();
    Pixels px = draw(true);
    ASSERT_EQ(px.size(), 128u);
    // identify must report BMP, the size and 16 colours, and then RLE as the compression.
    std::string id = out("/usr/bin/identify '" + picture + "' 2>&1");
    EXPECT_NE(id.find("BMP"), std::string::npos) << id;
    EXPECT_NE(id.find(" 768x128 "), std::string::npos) << id;
    EXPECT_NE(id.find(" 16c "), std::string::npos) << id;
    std::string compression = out("/usr/bin/identify -format '%C' '" + picture + "' 2>&1");
    EXPECT_EQ(compression, "RLE") << compression;

    // Palette entry i in red, green, blue order, the reverse of the blue, green, red order of the
    // file's palette entries.
    static const int kRgb[16][3] = {
        {0, 0, 64},    {255, 255, 162}, {255, 215, 0}, {210, 105, 30}, {255, 140, 0},  {229, 197, 4},
        {237, 74, 1},  {153, 255, 102}, {80, 187, 17}, {6, 140, 50},   {0, 102, 34},   {148, 0, 211},
        {0, 0, 128},   {190, 190, 190}, {105, 105, 105}, {221, 160, 221}};
    std::istringstream txt(out("/usr/bin/convert '" + picture + "' -depth 8 txt:- 2>&1"));
    std::string line;
    int checked = 0;
    while (std::getline(txt, line)) {
        int x, y, r, g, b;
        // Lines that do not parse as a pixel, such as the header line of the text form, are
        // skipped.
        if (std::sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &x, &y, &r, &g, &b) != 5)
            continue;
        // The text form counts rows from the top.
        int colour = px[127 - y][x];
        ASSERT_EQ(r, kRgb[colour][0]) << line;
        ASSERT_EQ(g, kRgb[colour][1]) << line;
        ASSERT_EQ(b, kRgb[colour][2]) << line;
        ++checked;
    }
    // Each of the 768*128 pixels must have been compared.
    EXPECT_EQ(checked, 768 * 128);
}

// Names not starting with a dot; a missing directory gives an empty list.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    ::closedir(d);
    return out;
}

// The old file's mode of 0600 must give way to 0744, and tmp must afterwards hold only the
// picture.
TEST_F(WorkloadBmp, ReplacesTheOldPictureWithMode0744)
{
    startWith("296", "", "---", "-1");
    std::ofstream(picture) << "an old picture";
    ::chmod(picture.c_str(), 0600);
    Pixels px = draw(true);
    EXPECT_EQ(px.size(), 128u);
    struct stat st;
    ASSERT_EQ(::stat(picture.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0744u);
    EXPECT_EQ(entries(root + "/tmp"), std::vector<std::string>{"workload.bmp"}) << "no temporary left";
}

// With the parent directory missing, drawLoad still reports 1, and it creates neither the file nor
// the directory.
TEST_F(WorkloadBmp, UncreatablePathIsSkipped)
{
    startWith("296", "", "---", "-1");
    std::string path = root + "/missing/workload.bmp";
    BmpImage img(768, 128);
    EXPECT_EQ(img.drawLoad(true, path.c_str()), 1);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_NE(::access((root + "/missing").c_str(), F_OK), 0);
}

TEST_F(WorkloadBmp, NoCanvasNoPicture)
{
    startWith("296", "", "---", "-1");
    // A width of 0 makes drawLoad report 0 and write nothing.
    BmpImage img(0, 128);
    EXPECT_EQ(img.drawLoad(true, picture.c_str()), 0);
    EXPECT_NE(::access(picture.c_str(), F_OK), 0);
}

}  // namespace
