// The start-up's own files and rules: prefix length, usbfs limit, kernel
// write-back, the old root-certificate link, the certificate directories,
// an imported key without its certificate, and the restart counters.
#include "../paramdefs/table_fixture.h"
#include "ip_addr.h"
#include "param.h"
#include "paramdefs.h"
#include "product.h"
#include "ptable.h"
#include "startup_steps.h"
#include "supervisor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

// pfxlen is the prefix length already set and want is the expected result; as the cases show, the
// mask replaces only the default of 24.
struct PrefixCase {
    const char* name;
    const char* mask;  // null: no mask set
    int pfxlen;
    int want;
};

class StartupFilesPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(StartupFilesPrefix, FromTheMask)
{
    const PrefixCase& c = GetParam();
    // Without a mask a zero address stands in, and the flag passed as false tells the step that no
    // mask was set.
    IpAddr mask(c.mask ? c.mask : "0.0.0.0");
    EXPECT_EQ(startPrefixLength(mask, c.mask != nullptr, c.pfxlen), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFilesPrefix,
    ::testing::Values(PrefixCase{"Mask22", "255.255.252.0", 24, 22},
                      PrefixCase{"LengthNotDefaultUnchanged", "255.255.252.0", 16, 16},
                      PrefixCase{"AllOnes", "255.255.255.255", 24, 32},
                      PrefixCase{"Mask8", "255.0.0.0", 24, 8},
                      PrefixCase{"NoMaskUnchanged", nullptr, 24, 24},
                      PrefixCase{"Ipv6MaskGivesZero", "ffff:ffff:ffff:ffff::", 24, 0}),
    [](const ::testing::TestParamInfo<PrefixCase>& i) { return std::string(i.param.name); });

// The limit switches at exactly 128 MiB of free RAM: 128 MiB still gives "16", and one byte more
// gives "512".
TEST(StartupFiles, UsbfsLimitByFreeRam)
{
    const uint64_t mib = 1024 * 1024;
    EXPECT_STREQ(usbfsLimitText(0), "16");
    EXPECT_STREQ(usbfsLimitText(128 * mib), "16");
    EXPECT_STREQ(usbfsLimitText(128 * mib + 1), "512");
    EXPECT_STREQ(usbfsLimitText(uint64_t(4096) * mib), "512");
}

// full() appends its argument to the root path, so the helpers take paths with a leading "/",
// while root.write and root.read take relative ones.
class StartupFilesRoot : public ::testing::Test {
protected:
    TempRoot root;
    std::string full(const char* p) const { return root.path() + p; }
    // lstat looks at the link itself, so a broken link still counts as a link.
    bool isLink(const char* p) const
    {
        struct stat st;
        return lstat(full(p).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    std::string linkTarget(const char* p) const
    {
        char buf[PATH_MAX];
        // readlink adds no terminator, so the string is built from the n bytes it returned; a
        // failure yields "".
        ssize_t n = readlink(full(p).c_str(), buf, sizeof buf - 1);
        return n < 0 ? "" : std::string(buf, size_t(n));
    }
    // Permission bits only, taken through any link, with 0 when the path does not exist.
    unsigned mode(const char* p) const
    {
        struct stat st;
        return stat(full(p).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
    void link(const char* target, const char* p) { ASSERT_EQ(symlink(target, full(p).c_str()), 0); }
};

TEST_F(StartupFilesRoot, KernelWritebackAndUsbfsLimit)
{
    root.write("proc/sys/vm/dirty_expire_centisecs", "3000\n");
    root.write("proc/sys/vm/dirty_writeback_centisecs", "500\n");
    root.write("sys/module/usbcore/parameters/usbfs_memory_mb", "16\n");
    // Both write-back files are expected to read "100" afterwards.
    writeKernelWriteback();
    EXPECT_EQ(root.read("proc/sys/vm/dirty_expire_centisecs"), "100");
    EXPECT_EQ(root.read("proc/sys/vm/dirty_writeback_centisecs"), "100");
    ASSERT_TRUE(writeUsbfsLimit());
    std::string limit = root.read("sys/module/usbcore/parameters/usbfs_memory_mb");
    // Either limit is accepted, because the value depends on the free RAM of the host running the
    // test.
    EXPECT_TRUE(limit == "16" || limit == "512") << limit;
}

// With none of the host files under the root, the write-back step changes nothing, the usbfs step
// reports false, and neither step creates the missing directories.
TEST_F(StartupFilesRoot, MissingHostFilesAreSkipped)
{
    writeKernelWriteback();
    EXPECT_FALSE(writeUsbfsLimit());
    EXPECT_NE(access(full("/proc/sys").c_str(), F_OK), 0) << "nothing is made up";
}

struct LinkCase {
    const char* name;
    const char* target;  // what "cert_root.pem" points to
    int fileSize;        // of "/etc/certs/ca_root.pem"; -1 none
    bool dot1xBlocked;   // a plain file named "802.1x" is in the way
    bool newLink;        // "802.1x/ca_root.pem" -> "../ca_root.pem" made
    bool oldLinkKept;
};

class StartupFilesRootLink : public StartupFilesRoot, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(StartupFilesRootLink, MovesIntoDot1x)
{
    const LinkCase& c = GetParam();
    root.write("etc/certs/.keep", "");
    if (c.fileSize >= 0)
        root.write("etc/certs/ca_root.pem", std::string(size_t(c.fileSize), 'x'));
    if (c.dot1xBlocked)
        root.write("etc/certs/802.1x", "not a folder");
    // The old link is made before the move, pointing at the case's target.
    link(c.target, "/etc/certs/cert_root.pem");
    moveRootCertLink();
    EXPECT_EQ(isLink("/etc/certs/cert_root.pem"), c.oldLinkKept);
    EXPECT_EQ(isLink("/etc/certs/802.1x/ca_root.pem"), c.newLink);
    if (c.newLink) {
        EXPECT_EQ(linkTarget("/etc/certs/802.1x/ca_root.pem"), "../ca_root.pem");
        EXPECT_EQ(mode("/etc/certs/802.1x"), 0755u);
        // Reading through the new link gives the file's size, so the relative target
        // "../ca_root.pem" resolves from inside the 802.1x directory.
        EXPECT_EQ(root.read("etc/certs/802.1x/ca_root.pem").size(), size_t(c.fileSize)) << "the link resolves";
    }
}

// A 600-byte file gets the new link and a 512-byte one does not, so the move depends on the file's
// size. In both cases, and with a broken link, the old link is removed; it is kept only when a
// plain file blocks the 802.1x directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFilesRootLink,
    ::testing::Values(LinkCase{"AbsoluteTarget", "/etc/certs/ca_root.pem", 600, false, true, false},
                      LinkCase{"RelativeTarget", "ca_root.pem", 600, false, true, false},
                      LinkCase{"SmallFileOnlyRemoved", "ca_root.pem", 512, false, false, false},
                      LinkCase{"BrokenLinkOnlyRemoved", "ca_root.pem", -1, false, false, false},
                      LinkCase{"NoFolderKeepsTheOldLink", "ca_root.pem", 600, true, false, true}),
    [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

// Without an old link the step creates nothing, not even /etc/certs.
TEST_F(StartupFilesRoot, NoOldLinkNothingHappens)
{
    moveRootCertLink();
    EXPECT_NE(access(full("/etc/certs").c_str(), F_OK), 0);
}

TEST_F(StartupFilesRoot, CertificateFoldersAre0755UnderAPrivateMask)
{
    // With umask 077 and /etc/certs created as 0700, a result of 0755 shows that makeCertDirs sets
    // the modes itself; the mask is restored right after the call.
    mode_t old = umask(077);
    root.write("etc/.keep", "");
    mkdir(full("/etc/certs").c_str(), 0700);
    makeCertDirs();
    umask(old);
    EXPECT_EQ(mode("/etc/certs"), 0755u);
    EXPECT_EQ(mode("/etc/certs/802.1x"), 0755u);
}

TEST_F(StartupFilesRoot, CertificateFolderInTheWayIsSkipped)
{
    // A plain file where the directory should be is left with its content unchanged.
    root.write("etc/certs", "a file");
    makeCertDirs();
    EXPECT_EQ(root.read("etc/certs"), "a file");
}

struct KeyCase {
    const char* name;
    int keyBytes;   // -1: no key
    int certBytes;  // -1: no certificate
    bool orphaned;
};

class StartupFilesKey : public StartupFilesRoot, public ::testing::WithParamInterface<KeyCase> {};

// The cases expect an orphaned key only when it has at least two bytes and the certificate is
// missing or empty.
TEST_P(StartupFilesKey, ImportedKeyWithoutCertificate)
{
    const KeyCase& c = GetParam();
    if (c.keyBytes >= 0)
        root.write("etc/certs/cert_fpkey.pem", std::string(size_t(c.keyBytes), 'k'));
    if (c.certBytes >= 0)
        root.write("etc/certs/cert_fsrv.pem", std::string(size_t(c.certBytes), 'c'));
    EXPECT_EQ(importedKeyOrphaned(), c.orphaned);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupFilesKey,
                         ::testing::Values(KeyCase{"KeyAlone", 2, -1, true}, KeyCase{"KeyEmptyCert", 900, 0, true},
                                           KeyCase{"OneByteKey", 1, -1, false},
                                           KeyCase{"KeyAndCert", 900, 1200, false},
                                           KeyCase{"NoKey", -1, -1, false}),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

// The counters go into the first commit after the load, and the save
// writes them.
struct CounterCase {
    const char* name;
    const char* file;
    int crashCount;  // the process's count from "/var/crashes"
    bool afterCrash;  // this start follows a crash
    const char* life;
    const char* crashes;
    const char* pfxlen;
};

class StartupFilesCounters : public ::testing::TestWithParam<CounterCase> {};

TEST_P(StartupFilesCounters, CountedAndSaved)
{
    const CounterCase& c = GetParam();
    ProductParams product = productOf("295");  // through a root of its own
    TempRoot root;
    root.write("etc/params.dat", c.file);
    FreshTable t;
    // crashes and shutdownOk are process globals, so they are set for this start and restored
    // before any check can fail.
    const int savedCrashes = crashes;
    const bool savedOk = shutdownOk;
    crashes = c.crashCount;
    shutdownOk = !c.afterCrash;
    // The counters change only in the commit that follows the load, and the saved file is read
    // after it, so it shows what the save wrote.
    loadParameterFile(*t, product);
    commitLoadedParameters(*t, countRestart);
    crashes = savedCrashes;
    shutdownOk = savedOk;
    const std::string saved = root.read("etc/params.dat");
    EXPECT_EQ(t.get("life")->stored(), c.life);
    EXPECT_EQ(t.get("crashes")->stored(), c.crashes);
    EXPECT_EQ(t.get("ip_pfxlen")->stored(), c.pfxlen);
    EXPECT_NE(saved.find(std::string("life = ") + c.life), std::string::npos) << saved;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFilesCounters,
    ::testing::Values(
        CounterCase{"FirstStart", "", 0, false, "1", "0", "24"},
        CounterCase{"SecondStart", " life = 1\n", 0, false, "2", "0", "24"},
        CounterCase{"AfterACrash", " life = 5\n crashes = 2\n", 3, true, "6", "3", "24"},
        CounterCase{"MaskGivesThePrefix", " ip_mask = 255.255.252.0\n", 0, false, "1", "0", "22"},
        CounterCase{"PrefixAlreadySet", " ip_mask = 255.255.252.0\n ip_pfxlen = 16\n", 0, false,
                    "1", "0", "16"}),
    [](const ::testing::TestParamInfo<CounterCase>& i) { return std::string(i.param.name); });

// `crashes` counts crashes, as the banner does: one more only when this start
// follows a crash, whatever "/var/crashes" holds.
struct CrashCase {
    const char* name;
    int crashCount;  // the banner's figure
    bool afterCrash;
    const char* stored;  // `crashes` in the file before the start
    const char* want;
};

class CrashCounter : public ::testing::TestWithParam<CrashCase> {};

// The same load, commit and restore as the counter test, starting from a file that holds only a
// stored crashes value.
TEST_P(CrashCounter, CountsCrashesNotStarts)
{
    const CrashCase& c = GetParam();
    ProductParams product = productOf("295");  // through a root of its own
    TempRoot root;
    root.write("etc/params.dat", std::string(" crashes = ") + c.stored + "\n");
    FreshTable t;
    const int savedCrashes = crashes;
    const bool savedOk = shutdownOk;
    crashes = c.crashCount;
    shutdownOk = !c.afterCrash;
    loadParameterFile(*t, product);
    commitLoadedParameters(*t, countRestart);
    crashes = savedCrashes;
    shutdownOk = savedOk;
    EXPECT_EQ(t.get("crashes")->stored(), c.want);
    EXPECT_NE(root.read("etc/params.dat").find(std::string("crashes = ") + c.want),
              std::string::npos);
}

// A crash adds one to the stored value: 0 becomes 1 and 1 becomes 2. A clean start keeps the
// stored value, even when the banner's figure is higher.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashCounter,
    ::testing::Values(CrashCase{"FirstCrash", 1, true, "0", "1"},
                      CrashCase{"CleanStartAfterACrash", 1, false, "1", "1"},
                      CrashCase{"SecondCrash", 2, true, "1", "2"},
                      CrashCase{"CleanStartWithoutCrashes", 0, false, "0", "0"}),
    [](const ::testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.name); });

}  // namespace
