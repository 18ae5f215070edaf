/*
 * Provides the two backings that openMscStore chooses between: an anonymous private mapping when
 * no file is named, otherwise a regular file reached through sysPath. Both check every range
 * against size_ before touching memory or the descriptor. Each owns its resource and unmaps or
 * closes it on destruction.
 */
#include "msc_store.h"
#include "paths.h"
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>

namespace {

class RamStore : public MscStore {
public:
    RamStore(uint8_t* p, uint64_t n) : p_(p) { size_ = n; }
    ~RamStore() override { ::munmap(p_, size_); }
    bool read(uint64_t off, uint8_t* p, size_t n) override
    {
        // Testing off first and then comparing n with size_ - off cannot wrap around the way off +
        // n could. For example, with size 1024, off 1000 and n 30, 30 > 24 refuses the transfer.
        if (off > size_ || n > size_ - off)
            return false;
        std::memcpy(p, p_ + off, n);
        return true;
    }
    bool write(uint64_t off, const uint8_t* p, size_t n) override
    {
        if (off > size_ || n > size_ - off)
            return false;
        std::memcpy(p_ + off, p, n);
        return true;
    }

private:
    uint8_t* p_;
};

class FileStore : public MscStore {
public:
    FileStore(int fd, uint64_t n) : fd_(fd) { size_ = n; }
    ~FileStore() override { ::close(fd_); }
    bool read(uint64_t off, uint8_t* p, size_t n) override
    {
        if (off > size_ || n > size_ - off)
            return false;
        while (n) {
            // pread may return fewer bytes than asked for, so the loop moves the pointer and
            // offset on by r and asks again for the rest; EINTR retries the same range.
            ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(off));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return false;
            if (r == 0) {  // a hole at the end reads as zeros
                std::memset(p, 0, n);
                return true;
            }
            p += r;
            off += static_cast<uint64_t>(r);
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool write(uint64_t off, const uint8_t* p, size_t n) override
    {
        if (off > size_ || n > size_ - off)
            return false;
        while (n) {
            ssize_t r = ::pwrite(fd_, p, n, static_cast<off_t>(off));
            if (r < 0 && errno == EINTR)
                continue;
            // A zero return also counts as failure, so the loop cannot spin without progress.
            if (r <= 0)
                return false;
            p += r;
            off += static_cast<uint64_t>(r);
            n -= static_cast<size_t>(r);
        }
        return true;
    }

private:
    int fd_;
};

// "/a/b.img": absolute and without "." or ".." parts, so it stays below the root.
bool pathBelowRoot(const std::string& file)
{
    if (file.size() < 2 || file[0] != '/')
        return false;
    // relative_path drops the leading slash, so only the parts below the root are checked; "/"
    // alone has already been refused by the size test.
    for (const auto& part : std::filesystem::path(file).relative_path())
        if (part == "." || part == "..")
            return false;
    return true;
}

}  // namespace

std::unique_ptr<MscStore> openMscStore(const std::string& file, uint64_t size, std::string* err)
{
    if (file.empty()) {
        // Pages are only allocated when first touched. A zero size makes mmap fail, and that is
        // reported as MAP_FAILED.
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            *err = "cannot map the store";
            return nullptr;
        }
        // The store takes over the mapping and unmaps it with the same size it was mapped with.
        return std::unique_ptr<MscStore>(new RamStore(static_cast<uint8_t*>(p), size));
    }
    if (!pathBelowRoot(file)) {
        *err = "bad file";
        return nullptr;
    }
    std::string path = sysPath(file);
    std::error_code ec;
    // Errors are ignored here; a directory that could not be made shows up as a failed open below.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat st;
    // Directories and device nodes are refused. ftruncate runs only when the file is shorter, so a
    // longer file keeps its extra bytes, but the store exposes just size of them.
    if (fd < 0 || ::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) ||
        (static_cast<uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) < 0)) {
        // Every failing step closes a descriptor that did open, so none is left behind.
        if (fd >= 0)
            ::close(fd);
        *err = "cannot open file " + file;
        return nullptr;
    }
    return std::unique_ptr<MscStore>(new FileStore(fd, size));
}
