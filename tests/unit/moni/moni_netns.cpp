#include "moni_netns.h"
#include "simboard.h"
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <cstdlib>

void MoniNetnsFixture::SetUp()
{
    MoniFixture::SetUp();
    origNet_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    origMnt_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(origNet_, 0);
    ASSERT_GE(origMnt_, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    // Commands run in a child of this thread, so in its namespace.
    ASSERT_EQ(std::system("ip link add eth0 type veth peer name peer0 && ip link set peer0 up"), 0);
    face_.name = "eth0";
    ASSERT_TRUE(face_.openSocket());
    savedPif_ = pif;
    pif = &face_;
    setenv("APPLIANCE_SIM", "1", 1);
    reloadSimBoard();
}

void MoniNetnsFixture::TearDown()
{
    pif = savedPif_;
    if (face_.fd >= 0) {
        close(face_.fd);
        face_.fd = -1;
    }
    unsetenv("APPLIANCE_SIM");
    reloadSimBoard();
    if (origNet_ >= 0) {
        setns(origNet_, CLONE_NEWNET);
        close(origNet_);
    }
    if (origMnt_ >= 0) {
        setns(origMnt_, CLONE_NEWNS);
        close(origMnt_);
    }
    MoniFixture::TearDown();
}

void MoniNetnsFixture::setLink(bool up)
{
    ASSERT_EQ(std::system(up ? "ip link set eth0 up" : "ip link set eth0 down"), 0);
}
