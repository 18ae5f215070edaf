// A fresh appliance root on tmpfs (the log writes every line with O_DSYNC),
// a fixed clock and default log parameters.
#pragma once
#include <gtest/gtest.h>
#include <ctime>
#include <string>
#include <vector>

class MoniFixture : public ::testing::Test {
protected:
    // 2026-03-03 14:05:09 UTC
    static constexpr time_t kNow = 1772546709;

    void SetUp() override;
    void TearDown() override;

    // Writes 500-byte lines until the log moves on to its next file;
    // returns how many lines that took.
    int fillFile();

    // The file indexes the log handed to its upload starter, oldest first
    // (SetUp installs a recording starter).
    static std::vector<int> uploadStarts();

    std::string root;
    std::string logPath(int index) const;
    std::string recordPath(int index) const;
    static std::string readFile(const std::string& path);
    static std::vector<std::string> readLines(const std::string& path);  // CR LF kept
    static void writeFile(const std::string& path, const std::string& text);
    static bool exists(const std::string& path);
};
