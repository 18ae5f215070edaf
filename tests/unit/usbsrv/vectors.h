// The shared protocol byte vectors (tests/fixtures/usbproto/vectors.json),
// also read by the Python client's self-tests.
#pragma once
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline const nlohmann::json& vectors()
{
    static const nlohmann::json v = [] {
        std::ifstream f(std::string(APPLIANCE_SOURCE_DIR) + "/tests/fixtures/usbproto/vectors.json");
        return nlohmann::json::parse(f, nullptr, false);
    }();
    return v;
}

// Hex text with optional blanks to bytes.
inline Bytes unhex(const std::string& text)
{
    Bytes out;
    int hi = -1;
    for (char c : text) {
        if (!isxdigit(static_cast<unsigned char>(c)))
            continue;
        int d = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
        if (hi < 0) {
            hi = d;
        } else {
            out.push_back(uint8_t(hi << 4 | d));
            hi = -1;
        }
    }
    return out;
}

inline Bytes unhex(const char* text)
{
    return unhex(std::string(text));
}

inline Bytes unhex(const nlohmann::json& j)
{
    return unhex(j.get<std::string>());
}

// A heap copy of exactly len bytes, so that the sanitizer build catches any
// read past its end.
inline std::unique_ptr<uint8_t[]> exactCopy(const Bytes& b, size_t len)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[len]);
    std::copy(b.begin(), b.begin() + len, p.get());
    return p;
}

// Names for parameterised cases from a vector's "name" field.
inline std::string caseName(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// The rows of one table of the vectors.
inline std::vector<nlohmann::json> vectorRows(const char* key)
{
    return vectors()[key].get<std::vector<nlohmann::json>>();
}

// A parameterised case's name: its row's "name", else its index.
inline std::string vectorCaseName(const ::testing::TestParamInfo<nlohmann::json>& i)
{
    if (i.param.contains("name"))
        return caseName(i.param["name"].get<std::string>());
    return "case" + std::to_string(i.index);
}
