// The Linux side never meets a USB device here: these tests cover its
// failure paths and its file-system work.
#include "paths.h"
#include "usbhost.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace {

// Each test runs against a fresh directory set as the appliance root, so every path the host
// builds (usbNodePath shows one below) lies under root_. TearDown removes the whole tree, whatever
// the test left in it.
class usbhost_linux : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/uh.XXXXXX";
        // mkdtemp fills in the X's of tmpl in place, and root_ copies the result before tmpl goes
        // out of scope.
        root_ = ::mkdtemp(tmpl);
        ::setenv("APPLIANCE_ROOT", root_.c_str(), 1);
        // The variable must be set before the reload, and the reload done before makeLinuxUsbHost,
        // so the host made next works under this test's root.
        reloadApplianceRoot();
        host_ = makeLinuxUsbHost();
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(root_, ec);
    }
    // A regular file where the node would be: opens, but is no usbfs node.
    std::unique_ptr<UsbDeviceFile> openPlainFile(int oflags)
    {
        // Bus 1, device 2 maps to dev/bus/usb/001/002, and a one-byte regular file there opens
        // like a node. A failed open is recorded by EXPECT_EQ and f comes back empty, so callers
        // ASSERT_TRUE on it.
        std::filesystem::create_directories(root_ + "/dev/bus/usb/001");
        std::ofstream(root_ + "/dev/bus/usb/001/002") << "x";
        std::unique_ptr<UsbDeviceFile> f;
        EXPECT_EQ(host_->open(1, 2, oflags, &f), 0);
        return f;
    }
    std::string root_;
    std::unique_ptr<UsbHost> host_;
};

TEST_F(usbhost_linux, OpeningAMissingNodeIsEnoent)
{
    std::unique_ptr<UsbDeviceFile> f;
    EXPECT_EQ(host_->open(1, 2, O_RDWR, &f), -ENOENT);
    EXPECT_FALSE(f);
    // Bus and device numbers are padded to three digits: 3 and 17 give 003/017.
    EXPECT_EQ(usbNodePath(3, 17), root_ + "/dev/bus/usb/003/017");
}

TEST_F(usbhost_linux, NodesGetExactModesWhateverTheUmask)
{
    EXPECT_EQ(host_->makeNode(2, 4, 189, 131), -ENOENT);  // no usbfs directory yet
    std::filesystem::create_directories(root_ + "/dev/bus/usb");
    // The first pass makes device 4 under umask 0 and the second makes device 5 under 077. Both
    // are checked for 0600 below, so the modes cannot come from the umask.
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        mode_t old = ::umask(mask);
        ASSERT_EQ(host_->makeNode(2, mask ? 5 : 4, 189, 131), 0);
        mode_t now = ::umask(old);
        EXPECT_EQ(now, mask);  // the process mask was left alone
    }
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/dev/bus/usb/002").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const char* n : {"/dev/bus/usb/002/004", "/dev/bus/usb/002/005"}) {
        ASSERT_EQ(::stat((root_ + n).c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_rdev, makedev(189, 131));
    }
    // Making a node that already exists succeeds instead of failing with EEXIST.
    EXPECT_EQ(host_->makeNode(2, 4, 189, 131), 0);  // already there
}

TEST_F(usbhost_linux, NodeUnderAFileIsRefused)
{
    // With a regular file at $ROOT/dev, any path below it fails with ENOTDIR, which makeNode hands
    // back negated.
    std::ofstream(root_ + "/dev") << "not a directory";
    EXPECT_EQ(host_->makeNode(1, 2, 189, 1), -ENOTDIR);
}

TEST_F(usbhost_linux, PrepareFailsWithoutAMountPoint)
{
    EXPECT_FALSE(host_->prepare());  // no $ROOT/sys to mount on
}

struct CallCase {
    const char* name;
    int (*call)(UsbDeviceFile& f);
};

const CallCase kCalls[] = {
    {"control", [](UsbDeviceFile& f) {
         usbdevfs_ctrltransfer ct{0x80, 6, 0x100, 0, 0, 1000, nullptr};
         return f.control(&ct);
     }},
    {"submit", [](UsbDeviceFile& f) {
         usbdevfs_urb u{};
         return f.submitUrb(&u);
     }},
    {"reap", [](UsbDeviceFile& f) {
         usbdevfs_urb* u;
         return f.reapUrbNdelay(&u);
     }},
    {"discard", [](UsbDeviceFile& f) {
         usbdevfs_urb u{};
         return f.discardUrb(&u);
     }},
    {"claim", [](UsbDeviceFile& f) { return f.claimInterface(0); }},
    {"release", [](UsbDeviceFile& f) { return f.releaseInterface(0); }},
    {"setInterface", [](UsbDeviceFile& f) { return f.setInterface(0, 1); }},
    {"setConfiguration", [](UsbDeviceFile& f) { return f.setConfiguration(1); }},
    {"reset", [](UsbDeviceFile& f) { return f.reset(); }},
    {"resetEndpoint", [](UsbDeviceFile& f) { return f.resetEndpoint(0x81); }},
    {"clearHalt", [](UsbDeviceFile& f) { return f.clearHalt(0x81); }},
    {"platformReset", [](UsbDeviceFile& f) { return f.platformReset(); }},
};

class usbhost_linux_ioctl : public usbhost_linux, public ::testing::WithParamInterface<CallCase> {};

TEST_P(usbhost_linux_ioctl, RequestOnANonUsbfsFileIsEnotty)
{
    // A real descriptor on a regular file lets every usbfs ioctl reach the kernel, which refuses
    // it on a non-device file with ENOTTY.
    auto f = openPlainFile(O_RDWR);
    ASSERT_TRUE(f);
    EXPECT_GE(f->pollFd(), 0);
    EXPECT_EQ(GetParam().call(*f), -ENOTTY);
}

// The case name becomes the test's suffix, such as RequestOnANonUsbfsFileIsEnotty/clearHalt.
INSTANTIATE_TEST_SUITE_P(usbhost_linux, usbhost_linux_ioctl, ::testing::ValuesIn(kCalls),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(usbhost_linux, FailedMappingIsNull)
{
    auto f = openPlainFile(O_RDONLY);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->mapBuffer(4096), nullptr);  // shared writable map of a read-only open
    int x;
    // An address one byte into a stack int is not page-aligned, so munmap refuses it with EINVAL.
    EXPECT_EQ(f->unmapBuffer(reinterpret_cast<char*>(&x) + 1, 4096), -EINVAL);
}

TEST_F(usbhost_linux, UeventSourceReportsErrorsAsNegativeErrno)
{
    auto src = host_->openUevents();
    ASSERT_TRUE(src);
    char buf[16];
    EXPECT_EQ(src->receive(buf, 0), -EINVAL);
    // Nothing happens in this test's namespace worth a uevent; -EAGAIN unless
    // the machine produced one just now.
    ssize_t r = src->receive(buf, sizeof buf);
    EXPECT_TRUE(r == -EAGAIN || r >= 0) << r;
}

}  // namespace
