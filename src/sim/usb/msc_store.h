// The medium of a simulated disk: RAM (untouched pages cost nothing) or a
// sparse file under the appliance root.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class MscStore {
public:
    virtual ~MscStore() = default;
    uint64_t size() const { return size_; }
    // Whole transfers only: false on an I/O error or outside the medium.
    virtual bool read(uint64_t off, uint8_t* p, size_t n) = 0;
    virtual bool write(uint64_t off, const uint8_t* p, size_t n) = 0;

protected:
    uint64_t size_ = 0;
};

// A store of size bytes in RAM (file empty) or in the file, a path below the
// root given as "/...", created or grown (never shrunk) to size. nullptr
// with *err set on failure.
std::unique_ptr<MscStore> openMscStore(const std::string& file, uint64_t size, std::string* err);
