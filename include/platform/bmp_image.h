// Library: platform.
// The workload picture: the load history drawn as a 16-colour BMP.
#pragma once
#include <cstddef>
#include <cstdint>

// Where the workload page keeps the picture (an appliance path).
constexpr const char* kWorkloadPicture = "/tmp/workload.bmp";

class BmpImage {
public:
    static constexpr int kHeaderBytes = 118;  // file and info header, palette

    BmpImage(int width, int height);

    // Draws the load history (grid, then the channels chosen by
    // `wl_filter`) and writes it to path, RLE4-compressed or not. The file
    // replaces the old one in one step, so readers see the old picture or
    // the new one. 0 when the canvas cannot be had; a file that cannot be
    // written is skipped (still 1).
    int drawLoad(bool compressed, const char* path);

    int width() const { return width_; }
    int height() const { return height_; }
    size_t byteSize() const { return byteSize_; }

private:
    int width_;
    int height_;
    size_t byteSize_;
};
