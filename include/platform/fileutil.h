// Library: platform.
// Small file routines shared by every subsystem. Paths given to them are
// used as they stand: callers pass sysPath() forms of appliance paths.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// What tells a file's content apart without reading it: device, inode,
// size and modification time (a cache keeps it to know when to read the
// file again).
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};

    FileIdentity() = default;
    explicit FileIdentity(const struct stat& st) : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim) {}
    bool operator==(const FileIdentity& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// The reflected CRC-32 table of IEEE 802.3.
extern const uint32_t crc32tab[256];

// -1 when stat fails, 1 for a directory, else the size. timeText (size
// bytes) receives the status change time "%Y-%m-%d %H:%M"; archive the FAT
// archive attribute (left alone when it cannot be read).
long fileSize(const char* path, char* timeText, size_t size, bool* archive);
// Sets or clears the FAT archive attribute of the open file. Returns 1.
int archivBit(int fd, bool on);
// Writes all size bytes to fd, again after a signal interrupted a write;
// false when a write fails or writes nothing.
bool writeAll(int fd, const void* data, size_t size);
// Reads all size bytes from fd, again after a signal interrupted a read;
// false on an error or an end of file first.
bool readFull(int fd, void* buf, size_t size);
// Copies the file into fd in 4096-byte blocks, keeping a running CRC-32 in
// *crc when given (started by the caller, no inversion). True when all of
// it was written.
bool copyFileToFd(const char* path, int fd, uint32_t* crc);
// Copies source to dest (created or emptied). A new dest is 0600 when
// private is set or source is not readable by others, else 0644; an
// existing dest keeps its mode.
bool copyFile(const char* source, const char* dest, bool priv, uint32_t* crc);
// Descriptor of an anonymous temporary file, -1 on failure.
int tempFile();
// Replaces the file at path as a whole with size bytes: a private file
// path + ".tmp" (one fixed name: a crash leaves at most that one behind,
// which the next call reuses), made durable, renamed over path, and the
// directory entry made durable. A crash at any point leaves either the old
// or the new file. False (errno set, no temporary file left) on failure.
bool replaceFile(const char* path, const void* data, size_t size);
// Writes text to path ("w"). False on failure.
bool writeTextFile(const char* path, const char* text);
// Reads a number of up to 128 bytes (hex or decimal). True when a byte was read.
bool readIntFile(long* out, const char* path, bool hex);
// First line of the file (at most size - 1 characters). True when read.
bool readFirstLine(char* buf, size_t size, const char* path);
// The text after the last line feed within the last size bytes of fd.
bool lastLine(int fd, char* buf, size_t size);
// Reads up to count lines (of about n bytes) of a text file and discards them.
void readLines(const char* path, int count, int n);
// Calls fn with the appliance path ("/etc/certs/...", as in certFile) of
// every existing certificate file but the server pair's key and certificate,
// then of every CA certificate; false at the first false.
bool forEachCertFile(bool (*fn)(const char* path));
// O_NONBLOCK of fd.
bool isBlocking(int fd);
bool setNonBlocking(int fd, bool on);
// Total and free kilobytes of the file system holding path.
bool diskSpaceKB(const char* path, unsigned long* total, unsigned long* free);
// Free, available (free + cached) and total KiB from meminfo; procFile
// defaults to the host's "/proc/meminfo".
bool readMemInfo(unsigned long* freeKB, unsigned long* availKB, unsigned long* totalKB,
                 const char* procFile = nullptr);
// The current CPU clock in MHz, 0 when unknown.
int cpuFreqMHz();
// Busy and total jiffies of cpu0 and cpu1 from the host's "/proc/stat"
// (or procFile); total1 is -1 without a second CPU.
bool readCpuStat(long long* busy0, long long* total0, long long* busy1, long long* total1,
                 const char* procFile = nullptr);
