/*
 * Tests the file helpers in fileutil.h and the certificate walk in certfiles.h, each inside a
 * private TempRoot tree. Cases cover sizes and change times, FAT attribute ioctls on a non-FAT
 * filesystem, and copies whose mode follows privacy rather than the process mask. Others cover the
 * CRC kept while copying, last and first line reads, integer parsing and nameless temporary files.
 * The rest check that writeAll resumes after signal-interrupted writes on a full pipe, the
 * non-blocking flag, and the order in which forEachCertFile visits files and stops.
 */
#include "fileutil.h"
#include "certfiles.h"
#include "temp_root.h"
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

TEST(UtilsFiles, FileSizeOfDirectoryFileAndMissingPath)
{
    TempRoot root;
    root.write("/f", "12345");
    root.mkdirs("/d");
    // A directory gives 1 rather than a byte size, and a missing path gives -1.
    EXPECT_EQ(fileSize(root.path("/d").c_str(), nullptr, 0, nullptr), 1);
    EXPECT_EQ(fileSize(root.path("/f").c_str(), nullptr, 0, nullptr), 5);
    EXPECT_EQ(fileSize(root.path("/missing").c_str(), nullptr, 0, nullptr), -1);

    char when[32];
    // when receives the change time as year-month-day hour:minute in UTC, matching the strftime
    // with gmtime below.
    ASSERT_EQ(fileSize(root.path("/f").c_str(), when, sizeof when, nullptr), 5);
    struct stat st;
    ASSERT_EQ(stat(root.path("/f").c_str(), &st), 0);
    char want[32];
    time_t t = st.st_ctime;
    strftime(want, sizeof want, "%Y-%m-%d %H:%M", gmtime(&t));
    EXPECT_STREQ(when, want);
}

TEST(UtilsFiles, FatAttributesOffFatLeaveTheFlagAlone)
{
    // No vfat here: the ioctls fail, which must only print and change nothing.
    TempRoot root;
    root.write("/f", "x");
    bool archive = true;
    // With a flag pointer given, the return is still the byte count, 1 here.
    EXPECT_EQ(fileSize(root.path("/f").c_str(), nullptr, 0, &archive), 1);
    EXPECT_TRUE(archive);
    archive = false;
    fileSize(root.path("/f").c_str(), nullptr, 0, &archive);
    EXPECT_FALSE(archive);
    int fd = open(root.path("/f").c_str(), O_RDONLY);
    // archivBit also returns 1 on this filesystem, where its ioctl fails.
    EXPECT_EQ(archivBit(fd, true), 1);
    close(fd);
}

// One row gives the source mode, whether the copy is private, whether a destination already
// exists, and the permission bits the destination should end with.
struct CopyCase {
    const char* name;
    mode_t sourceMode;
    bool priv;
    bool destExists;
    mode_t want;
};

void PrintTo(const CopyCase& c, std::ostream* os)
{
    *os << c.name;
}

class UtilsCopyFile : public ::testing::TestWithParam<CopyCase> {};

TEST_P(UtilsCopyFile, ModeFollowsPrivacyWhateverTheProcessMask)
{
    const CopyCase& c = GetParam();
    TempRoot root;
    mode_t old = umask(077);  // the appliance's process mask
    root.write("/src", "secret", c.sourceMode);
    if (c.destExists)
        root.write("/dst", "a much longer old content", 0644);
    EXPECT_TRUE(copyFile(root.path("/src").c_str(), root.path("/dst").c_str(), c.priv, nullptr));
    // The mask is restored before any ASSERT can end the test early.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(root.path("/dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want);
    EXPECT_EQ(root.read("/dst"), "secret");
}

// The private flag gives 0600. Otherwise a new destination takes the source mode despite the 077
// mask, and an existing destination keeps its own 0644 even when the source is 0600.
INSTANTIATE_TEST_SUITE_P(, UtilsCopyFile,
                         ::testing::Values(CopyCase{"private_flag", 0644, true, false, 0600},
                                           CopyCase{"source_0600", 0600, false, false, 0600},
                                           CopyCase{"source_0644", 0644, false, false, 0644},
                                           CopyCase{"existing_dest_emptied", 0644, false, true,
                                                    0644},
                                           CopyCase{"existing_dest_keeps_its_mode", 0600,
                                                    false, true, 0644}),
                         [](const ::testing::TestParamInfo<CopyCase>& i) { return i.param.name; });

TEST(UtilsFiles, CopyOfMissingSourceFails)
{
    TempRoot root;
    EXPECT_FALSE(copyFile(root.path("/nothing").c_str(), root.path("/dst").c_str(), false, nullptr));
}

TEST(UtilsFiles, CopyCrcIsReflectedWithoutInversion)
{
    TempRoot root;
    root.write("/check", "123456789");
    int fd = open(root.path("/out").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // copyFileToFd returns its CRC through this pointer; the test starts it at 0.
    uint32_t crc = 0;
    ASSERT_TRUE(copyFileToFd(root.path("/check").c_str(), fd, &crc));
    close(fd);
    // zlib inverts before and after; undo both to get the plain register.
    uint32_t oracle = ~(uint32_t)crc32(0xFFFFFFFFul, (const Bytef*)"123456789", 9);
    // Pins the oracle itself, so any change in how it is derived is caught.
    EXPECT_EQ(oracle, 0x2DFD2D88u);
    EXPECT_EQ(crc, oracle);
    EXPECT_EQ(root.read("/out"), "123456789");
}

TEST(UtilsFiles, CopyCrcRunsOverBlocks)
{
    TempRoot root;
    // Large enough that the CRC must carry over between the copy's reads; because 7 is odd, i * 7
    // truncated to a char reaches every byte value.
    std::string big(10000, 0);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (char)(i * 7);
    root.write("/big", big);
    int fd = open(root.path("/out").c_str(), O_WRONLY | O_CREAT, 0600);
    uint32_t crc = 0;
    ASSERT_TRUE(copyFileToFd(root.path("/big").c_str(), fd, &crc));
    close(fd);
    uint32_t oracle = ~(uint32_t)crc32(0xFFFFFFFFul, (const Bytef*)big.data(), (uInt)big.size());
    EXPECT_EQ(crc, oracle);
    EXPECT_EQ(root.read("/out"), big);
}

struct LastLineCase {
    const char* name;
    std::string text;
    size_t size;
    bool ok;
    const char* want;
};

void PrintTo(const LastLineCase& c, std::ostream* os)
{
    *os << c.name;
}

class UtilsLastLine : public ::testing::TestWithParam<LastLineCase> {};

TEST_P(UtilsLastLine, Text)
{
    const LastLineCase& c = GetParam();
    TempRoot root;
    root.write("/log", c.text);
    int fd = open(root.path("/log").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Filled with 'Z' so that any byte lastLine leaves unterminated shows up in the string
    // compare.
    std::vector<char> buf(c.size, 'Z');
    EXPECT_EQ(lastLine(fd, buf.data(), buf.size()), c.ok);
    close(fd);
    EXPECT_STREQ(buf.data(), c.want);
}

// With size 8, the longest last line that fits is 6 characters, because the buffer also holds the
// line feed before it and the terminator. A final line feed gives an empty line. A file with no
// line feed gives an empty line when it fits and fails when it is longer.
INSTANTIATE_TEST_SUITE_P(
    , UtilsLastLine,
    ::testing::Values(LastLineCase{"trailing_lf", "first\nsecond\n", 16, true, ""},
                      LastLineCase{"no_final_lf", "first\nsecond", 16, true, "second"},
                      LastLineCase{"no_lf_in_range", "abcdefghijklmnopqrstuvwxyz", 8, false, ""},
                      LastLineCase{"line_too_long", "a\n0123456789", 8, false, ""},
                      LastLineCase{"longest_line_that_fits", "abcdef\n012345", 8, true, "012345"},
                      LastLineCase{"short_file", "x", 8, true, ""},
                      LastLineCase{"empty_file", "", 8, true, ""}),
    [](const ::testing::TestParamInfo<LastLineCase>& i) { return i.param.name; });

TEST(UtilsFiles, ReadFirstLineStopsAtLineFeedAndSize)
{
    TempRoot root;
    root.write("/two", "first line\nsecond\n");
    char buf[64];
    ASSERT_TRUE(readFirstLine(buf, sizeof buf, root.path("/two").c_str()));
    EXPECT_STREQ(buf, "first line");
    char small[6];
    // A 6-byte buffer keeps 5 characters plus the terminator, so "first line" is cut to "first".
    ASSERT_TRUE(readFirstLine(small, sizeof small, root.path("/two").c_str()));
    EXPECT_STREQ(small, "first");
    EXPECT_FALSE(readFirstLine(buf, sizeof buf, root.path("/none").c_str()));
}

struct IntCase {
    const char* text;
    bool hex;
    bool ok;
    long want;
};

void PrintTo(const IntCase& c, std::ostream* os)
{
    *os << "'" << c.text << "'" << (c.hex ? " hex" : "");
}

class UtilsReadIntFile : public ::testing::TestWithParam<IntCase> {};

TEST_P(UtilsReadIntFile, Value)
{
    TempRoot root;
    root.write("/n", GetParam().text);
    // Preset so that a failed read can be seen to leave v unchanged.
    long v = -12345;
    EXPECT_EQ(readIntFile(&v, root.path("/n").c_str(), GetParam().hex), GetParam().ok);
    EXPECT_EQ(v, GetParam().want);
}

// Decimal parsing reads "010" as ten, not as octal; hex mode accepts an optional 0x prefix; an
// empty file fails.
INSTANTIATE_TEST_SUITE_P(, UtilsReadIntFile,
                         ::testing::Values(IntCase{"42\n", false, true, 42},
                                           IntCase{"0x1f\n", true, true, 31},
                                           IntCase{"ff", true, true, 255},
                                           IntCase{"010", false, true, 10},
                                           IntCase{"", false, false, -12345}));

TEST(UtilsFiles, TempFileLeavesNoNameBehind)
{
    TempRoot root;
    root.mkdirs("/tmp");
    // The file is made under the root's /tmp and keeps no name there, so only the open descriptor
    // refers to it.
    int fd = tempFile();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    DIR* d = opendir(root.path("/tmp").c_str());
    ASSERT_NE(d, nullptr);
    int names = 0;
    while (struct dirent* e = readdir(d))
        names += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(names, 0);
    close(fd);
}

TEST(UtilsFiles, TempFileFailureGivesMinusOne)
{
    TempRoot root;  // no /tmp below the root
    EXPECT_EQ(tempFile(), -1);
}

TEST(UtilsFiles, WriteTextFile)
{
    TempRoot root;
    EXPECT_TRUE(writeTextFile(root.path("/t").c_str(), "500\n"));
    EXPECT_EQ(root.read("/t"), "500\n");
    // A missing parent directory is not created, so the write fails.
    EXPECT_FALSE(writeTextFile(root.path("/no/dir/t").c_str(), "x"));
}

namespace {

// Atomic because the handler runs on the writer thread while the main thread polls the count.
std::atomic<int> g_signals{0};

void countSignal(int)
{
    ++g_signals;
}

}  // namespace

// A signal that arrives while the writer waits on a full pipe interrupts
// the write (no SA_RESTART, as a task's handlers are installed); the rest
// must still arrive, in order, and the write count as done.
TEST(UtilsFiles, WriteAllGoesOnAfterASignal)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = countSignal;
    sigemptyset(&sa.sa_mask);
    // sa is zero-initialised, so sa_flags lacks SA_RESTART, and a blocked write returns early
    // instead of being restarted.
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // F_SETPIPE_SZ returns the capacity actually set, which may be larger than asked; every wait
    // below uses that value.
    const int capacity = fcntl(p[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);

    // Eight pipe capacities of data, so the writer blocks on a full pipe several times before all
    // of it is written.
    std::string data(8 * size_t(capacity), '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 26);
    std::atomic<bool> done{false}, ok{false};
    std::thread writer([&] {
        ok = writeAll(p[1], data.data(), data.size());
        done = true;
    });
    // Each signal while the pipe is full: the first may end a write that
    // moved some bytes, the next finds one that has moved none.
    for (int k = 0; k < 4 && !done; ++k) {
        int queued = 0;
        // Waits up to about five seconds for the pipe to fill, at which point the writer is
        // blocked inside write.
        for (int wait = 0; wait < 5000 && queued < capacity && !done; ++wait) {
            ioctl(p[0], FIONREAD, &queued);
            if (queued < capacity)
                usleep(1000);
        }
        if (done)
            break;
        const int before = g_signals.load();
        // Signals the writer thread itself, so the handler runs on it and interrupts its write.
        pthread_kill(writer.native_handle(), SIGUSR1);
        // Waits for the handler to run before the next round, so each signal hits a separate
        // blocked write.
        for (int wait = 0; wait < 5000 && g_signals.load() == before; ++wait)
            usleep(1000);
    }
    // Everything the writer wrote; it stops early only when it gave up.
    std::string got;
    char buf[4096];
    // Drains until all the data has arrived or about five seconds pass with nothing queued; an
    // empty pipe after done means no more data can come.
    for (int idle = 0; got.size() < data.size() && idle < 5000;) {
        int queued = 0;
        ioctl(p[0], FIONREAD, &queued);
        if (queued == 0) {
            if (done)
                break;
            usleep(1000);
            ++idle;
            continue;
        }
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    writer.join();
    EXPECT_TRUE(ok.load());
    // Compared under EXPECT_TRUE, so a failure reports the expression rather than printing both
    // large strings.
    EXPECT_TRUE(got == data);
    close(p[0]);
    close(p[1]);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(UtilsFiles, NonBlockingFlag)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A fresh pipe end is blocking; setNonBlocking(fd, true) turns that off and false turns it
    // back on.
    EXPECT_TRUE(isBlocking(p[0]));
    EXPECT_TRUE(setNonBlocking(p[0], true));
    EXPECT_FALSE(isBlocking(p[0]));
    EXPECT_TRUE(setNonBlocking(p[0], false));
    EXPECT_TRUE(isBlocking(p[0]));
    close(p[0]);
    close(p[1]);
    // An invalid descriptor counts as not blocking, and setting its flag fails.
    EXPECT_FALSE(isBlocking(-1));
    EXPECT_FALSE(setNonBlocking(-1, true));
    EXPECT_FALSE(setNonBlocking(p[0], true));  // closed
}

namespace {
std::vector<std::string> g_visited;
bool visit(const char* path)
{
    g_visited.push_back(path);
    return true;
}
bool stopAtImported(const char* path)
{
    g_visited.push_back(path);
    // Returns false at certFile[1]; since that is the first path visited, the walk stops after one
    // call.
    return std::strcmp(path, certFile[1]) != 0;
}
}  // namespace

TEST(UtilsFiles, ForEachCertFileSkipsTheServerPairAndVisitsCaFiles)
{
    TempRoot root;
    // certFile[5] is never written, and certFile[0] and certFile[3] are written yet not visited.
    for (int i = 0; i < CertsNumber; ++i)
        if (i != 5)
            root.write(certFile[i], "pem");
    // Only the .0 hash name counts: the .1 file and short.0 are skipped, and the 802.1x
    // subdirectory is searched as well.
    root.write("/etc/certs/0a1b2c3d.0", "ca");
    root.write("/etc/certs/0a1b2c3d.1", "not a first hash");
    root.write("/etc/certs/short.0", "no");
    root.write("/etc/certs/802.1x/deadbeef.0", "ca");
    g_visited.clear();
    EXPECT_TRUE(forEachCertFile(visit));
    // Visits follow certFile order, then the CA files.
    std::vector<std::string> want = {certFile[1], certFile[2], certFile[4], certFile[6],
                                     certFile[7], certFile[8], "/etc/certs/0a1b2c3d.0",
                                     "/etc/certs/802.1x/deadbeef.0"};
    EXPECT_EQ(g_visited, want);

    g_visited.clear();
    EXPECT_FALSE(forEachCertFile(stopAtImported));
    EXPECT_EQ(g_visited.size(), 1u);
}
