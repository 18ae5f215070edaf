// A simulated host on a fresh temporary appliance root.
#pragma once
#include "paths.h"
#include "usbhost.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "../../../src/sim/usb/sim_usbhost.h"
#include "../../../src/sim/usb/sim_descriptors.h"

class SimHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/us.XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("APPLIANCE_ROOT", root_.c_str(), 1);
        reloadApplianceRoot();
        host_.reset(new SimUsbHost);
        ASSERT_TRUE(host_->prepare());
    }
    void TearDown() override
    {
        host_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Plugs a device and returns its device number.
    int plug(const std::string& args)
    {
        std::string r = host_->command("plug " + args);
        EXPECT_EQ(r.compare(0, 10, "ok devnum="), 0) << r;
        return r.compare(0, 10, "ok devnum=") == 0 ? std::atoi(r.c_str() + 10) : -1;
    }
    std::string cmd(const std::string& line) { return host_->command(line); }

    std::unique_ptr<UsbDeviceFile> open(int bus, int devnum, int flags = O_RDWR)
    {
        EXPECT_EQ(host_->makeNode(bus, devnum, 189, 0), 0);
        std::unique_ptr<UsbDeviceFile> f;
        EXPECT_EQ(host_->open(bus, devnum, flags, &f), 0);
        return f;
    }

    // A loop device on bus 1 opened read-write.
    std::unique_ptr<UsbDeviceFile> openLoop(const std::string& extra = "", int* devnum = nullptr)
    {
        int n = plug("id=a model=loop bus=1 devpath=1.3 " + extra);
        if (devnum)
            *devnum = n;
        return open(1, n);
    }

    static bool ready(const UsbDeviceFile& f, int ms)
    {
        pollfd p{f.pollFd(), POLLOUT, 0};
        return ::poll(&p, 1, ms) == 1 && (p.revents & POLLOUT);
    }

    // Waits for a completion and reaps it.
    static usbdevfs_urb* reapWait(UsbDeviceFile& f, int ms = 2000)
    {
        if (!ready(f, ms))
            return nullptr;
        usbdevfs_urb* u = nullptr;
        return f.reapUrbNdelay(&u) == 0 ? u : nullptr;
    }

    std::string readFile(const std::string& rel)
    {
        std::ifstream in(root_ + rel, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string root_;
    std::unique_ptr<SimUsbHost> host_;
};

// A parameterised case's name from its description.
inline std::string testName(const char* what)
{
    std::string r;
    for (const char* p = what; *p; ++p)
        r += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return r;
}

// A bulk or interrupt URB with its own buffer.
struct TestUrb {
    std::vector<unsigned char> buf;
    usbdevfs_urb urb{};  // last: it ends in the packet array
    TestUrb(unsigned char type, unsigned char ep, size_t len, unsigned char fill = 0xEE)
        : buf(len, fill)
    {
        urb.type = type;
        urb.endpoint = ep;
        urb.buffer = len ? buf.data() : nullptr;
        urb.buffer_length = static_cast<int>(len);
    }
};
