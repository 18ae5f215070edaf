#include "moni_netns.h"
#include "simboard.h"
#include "net_ns.h"
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <cstdlib>

void MoniNetnsFixture::SetUp()
{
    MoniFixture::SetUp();
    ASSERT_TRUE(visit_.enter(""));
    // Both ends here; eth0 stays down until the test sets the link.
    th::VethPair pair;
    pair.appAddr = pair.peerAddr = pair.appUp = false;
    ASSERT_TRUE(th::makePair(pair));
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
    visit_.leave();
    MoniFixture::TearDown();
}

void MoniNetnsFixture::setLink(bool up)
{
    ASSERT_EQ(std::system(up ? "ip link set eth0 up" : "ip link set eth0 down"), 0);
}
