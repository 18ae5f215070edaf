// File routines: sizes, copies, small text files, descriptor flags.
#include "applog.h"
#include "fileutil.h"
#include "certfiles.h"
#include "paths.h"
#include <fcntl.h>
#include <glob.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The archive bit within the attribute word that the FAT ioctls read and write.
constexpr uint32_t kFatArchive = 0x20;

// Reflected IEEE 802.3 polynomial.
constexpr uint32_t crcEntry(uint32_t i)
{
    uint32_t c = i;
    for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c;
}

struct CrcTable {
    uint32_t v[256];
    constexpr CrcTable() : v()
    {
        for (uint32_t i = 0; i < 256; ++i)
            v[i] = crcEntry(i);
    }
};

// Built at compile time; crc32tab copies its 256 entries.
constexpr CrcTable kCrc;

}  // namespace

bool writeAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    // A short write continues where it stopped and EINTR retries; an error or a zero-byte write
    // returns false.
    while (size > 0) {
        const ssize_t w = write(fd, p, size);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        size -= size_t(w);
    }
    return true;
}

bool readFull(int fd, void* buf, size_t size)
{
    char* p = static_cast<char*>(buf);
    while (size > 0) {
        // End of file before size bytes is a failure: reading 8 bytes from a 5-byte file copies 5,
        // then read returns 0 and the result is false.
        const ssize_t r = read(fd, p, size);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        size -= size_t(r);
    }
    return true;
}

// The macros expand to kCrc.v[0] through kCrc.v[255] in order: R4 gives four entries, R16 four
// R4s, and R64 four R16s.
const uint32_t crc32tab[256] = {
#define R4(i) kCrc.v[i], kCrc.v[i + 1], kCrc.v[i + 2], kCrc.v[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

long fileSize(const char* path, char* timeText, size_t size, bool* archive)
{
    struct stat st;
    // Returns -1 when stat fails, 1 for any directory, and otherwise the size in bytes.
    if (stat(path, &st) != 0)
        return -1;
    if (timeText && size) {
        struct tm tm;
        time_t t = st.st_ctime;
        // Shows the change time, not the modification time; a failed conversion leaves an empty
        // string.
        if (!localtime_r(&t, &tm) || !strftime(timeText, size, "%Y-%m-%d %H:%M", &tm))
            timeText[0] = 0;
    }
    if (archive) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        uint32_t attrs = 0;
        // The ioctl works only on FAT; elsewhere it fails, the error is logged, and *archive keeps
        // its previous value.
        if (fd < 0 || ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attrs) != 0)
            LOGF_ERROR("utils", kLogStderr, "fileSize: %s", std::strerror(errno));
        else
            *archive = (attrs & kFatArchive) != 0;
        if (fd >= 0)
            close(fd);
    }
    return S_ISDIR(st.st_mode) ? 1 : (long)st.st_size;
}

int archivBit(int fd, bool on)
{
    uint32_t attrs = 0;
    if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attrs) != 0) {
        LOGF_ERROR("utils", kLogStderr, "archivBit: %s", std::strerror(errno));
        return 1;
    }
    // The bit is set or cleared and flushed with sync only when it differs; the result is 1 on
    // every path.
    if (((attrs & kFatArchive) != 0) != on) {
        attrs = on ? attrs | kFatArchive : attrs & ~kFatArchive;
        if (ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attrs) != 0)
            LOGF_ERROR("utils", kLogStderr, "archivBit: %s", std::strerror(errno));
        sync();
    }
    return 1;
}

bool copyFileToFd(const char* path, int fd, uint32_t* crc)
{
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // The caller's fd is closed here only when the buffer cannot be allocated; on every other path
    // it stays open for the caller.
    char* buf = static_cast<char*>(std::malloc(4096));
    if (!buf) {
        close(in);
        close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, 4096);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (crc) {
            // A table-driven CRC with no inversion before or after: *crc goes in and comes out as
            // is, so copies in pieces chain, and the caller picks the start value and any final
            // step.
            uint32_t c = *crc;
            for (ssize_t i = 0; i < n; ++i)
                c = crc32tab[(c ^ (uint8_t)buf[i]) & 0xff] ^ (c >> 8);
            *crc = c;
        }
        if (!writeAll(fd, buf, (size_t)n)) {
            ok = false;
            break;
        }
    }
    std::free(buf);
    close(in);
    return ok;
}

bool copyFile(const char* source, const char* dest, bool priv, uint32_t* crc)
{
    struct stat st;
    // The copy is private when asked for, when the source cannot be stat'ed, or when others may
    // not read the source.
    bool secret = priv || stat(source, &st) != 0 || !(st.st_mode & S_IROTH);
    // The mode of a new file is given to the file itself, never through the
    // process-wide creation mask, so that a copy in one thread cannot widen
    // a file another thread creates. An existing file keeps its mode.
    mode_t mode = secret ? 0600 : 0644;
    // O_EXCL separates a new file from an existing one: a new file gets fchmod because open's mode
    // passes through the umask, while an existing file is truncated below and keeps its mode.
    int fd = open(dest, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        if (fchmod(fd, mode) != 0)
            LOGF_ERROR("utils", kLogStderr, "copyFile: %s", std::strerror(errno));
    } else if (errno == EEXIST) {
        fd = open(dest, O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    if (fd < 0)
        return false;
    bool ok = copyFileToFd(source, fd, crc);
    close(fd);
    return ok;
}

int tempFile()
{
    std::string tmpl = sysPath("/tmp/temp.XXXXXX");
    // Unlinked at once, so the file lives only through the descriptor and disappears when it is
    // closed.
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) {
        LOGF_ERROR("utils", kLogStderr, "mkstemp: %s", std::strerror(errno));
        return -1;
    }
    unlink(tmpl.c_str());
    return fd;
}

bool replaceFile(const char* target, const void* data, size_t size)
{
    const std::string path = target;
    // /etc/a.conf gives dir /etc/; a bare name gives an empty dir, which is opened below as the
    // current directory.
    std::string dir = path.substr(0, path.rfind('/') + 1);
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    fchmod(fd, 0600);
    // The data is flushed to disk before the rename, so the target holds either the old content or
    // all of the new, never part; errno is kept for the caller.
    bool ok = writeAll(fd, data, size) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
        return false;
    }
    // The directory is synced so that the rename itself survives a power loss.
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool writeTextFile(const char* path, const char* text)
{
    // The e flag opens the file close-on-exec; fclose can report a write error still held in the
    // stream buffer.
    FILE* f = std::fopen(path, "we");
    if (!f) {
        LOGF_ERROR("utils", kLogStderr, "%s: %s", path, std::strerror(errno));
        return false;
    }
    bool ok = std::fputs(text, f) >= 0;
    if (std::fclose(f) != 0)
        ok = false;
    if (!ok)
        LOGF_ERROR("utils", kLogStderr, "%s: %s", path, std::strerror(errno));
    return ok;
}

bool readIntFile(long* out, const char* path, bool hex)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[129];
    // Reads at most 128 bytes and drops one trailing newline; strtol takes what it can, so 0x1f
    // with hex gives 31, and text without digits gives 0 while still returning true.
    ssize_t n = read(fd, buf, 128);
    close(fd);
    if (n <= 0)
        return false;
    if (buf[n - 1] == '\n')
        --n;
    buf[n] = 0;
    *out = std::strtol(buf, nullptr, hex ? 16 : 10);
    return true;
}

bool readFirstLine(char* buf, size_t size, const char* path)
{
    if (!buf || size == 0)
        return false;
    // O_NONBLOCK keeps a read of a pipe or device with nothing ready from waiting; only one read
    // is done, cut at the first newline, so an empty file gives an empty string and true.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0) {
        buf[0] = 0;
        return false;
    }
    buf[n] = 0;
    if (char* lf = static_cast<char*>(std::memchr(buf, '\n', (size_t)n)))
        *lf = 0;
    return true;
}

bool lastLine(int fd, char* buf, size_t size)
{
    if (!buf || size < 2)
        return false;
    buf[0] = 0;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0)
        return false;
    // Only the last size bytes are read: the 5-byte file ab, newline, cd with size 8 gives want 5,
    // start 3 and the line cd.
    off_t from = end > (off_t)size ? end - (off_t)size : 0;
    size_t want = (size_t)(end - from);
    if (want < 2)
        return true;
    // Read into the caller's buffer: size bytes, then shift the line down.
    ssize_t got = pread(fd, buf, want, from);
    if (got != (ssize_t)want) {
        buf[0] = 0;
        return false;
    }
    // A file that ends in a newline gives an empty line and success.
    if (buf[want - 1] == '\n') {
        buf[0] = 0;
        return true;
    }
    size_t start = want;
    while (start > 0 && buf[start - 1] != '\n')
        --start;
    size_t len = want - start;
    // Fails when no newline comes before the line inside the window, which includes a one-line
    // file, or when the line is longer than size - 2.
    if (start == 0 || len >= size - 1) {
        buf[0] = 0;
        return false;
    }
    std::memmove(buf, buf + start, len);
    buf[len] = 0;
    return true;
}

void readLines(const char* path, int count, int n)
{
    FILE* f = std::fopen(path, "re");
    if (!f)
        return;
    // The buffer is at least two bytes, because fgets with one byte reads nothing and the inner
    // loop would never advance.
    std::string line((size_t)(n > 2 ? n : 2), '\0');
    for (int i = 0; i < count && std::fgets(&line[0], (int)line.size(), f); ++i) {
        // A line longer than the buffer still counts as one line.
        while (!std::strchr(line.c_str(), '\n') && std::fgets(&line[0], (int)line.size(), f)) {
        }
    }
    std::fclose(f);
}

namespace {

int globErr(const char* path, int err)
{
    LOGF_ERROR("utils", kLogStderr, "glob %s: %s", path, std::strerror(err));
    // Returning 0 lets glob carry on past a directory it cannot read.
    return 0;
}

bool eachCa(const char* dir, bool (*fn)(const char*))
{
    // Matches names of eight characters followed by .0 in that directory.
    std::string pattern = sysPath(dir) + "/????????.0";
    glob_t g;
    std::memset(&g, 0, sizeof g);
    int r = glob(pattern.c_str(), 0, globErr, &g);
    bool ok = true;
    // No match is not a failure, so ok stays true.
    if (r == 0) {
        size_t strip = applianceRoot().size();
        // The length of applianceRoot is cut from the front of each match; the walk stops at the
        // first fn that returns false.
        for (size_t i = 0; i < g.gl_pathc && ok; ++i)
            ok = fn(g.gl_pathv[i] + strip);
    }
    globfree(&g);
    return ok;
}

}  // namespace

bool forEachCertFile(bool (*fn)(const char* path))
{
    bool ok = true;
    // Indexes 0 and 3 are skipped; of the rest, only files that exist under sysPath reach fn,
    // passed by their certFile name.
    for (int i = 0; i < CertsNumber && ok; ++i) {
        if (i == 0 || i == 3)
            continue;
        struct stat st;
        if (stat(sysPath(certFile[i]).c_str(), &st) == 0)
            ok = fn(certFile[i]);
    }
    if (ok)
        ok = eachCa(certDir, fn);
    if (ok)
        ok = eachCa("/etc/certs/802.1x", fn);
    // sync runs whatever fn returned.
    sync();
    return ok;
}

bool isBlocking(int fd)
{
    if (fd < 0)
        return false;
    int fl = fcntl(fd, F_GETFL);
    // Returns false for a bad descriptor or a failed fcntl, so NonBlockingScope leaves such a
    // descriptor alone.
    return fl >= 0 && !(fl & O_NONBLOCK);
}

bool setNonBlocking(int fd, bool on)
{
    if (fd < 0)
        return false;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return false;
    // Only O_NONBLOCK changes; the other status flags are written back as they were read.
    fl = on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK;
    return fcntl(fd, F_SETFL, fl) == 0;
}
