// The kept IPv6 address list follows the kernel's changes at once.
#include "inet6_list.h"
#include "netns_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Inet6ListTest : public NetnsTest {
protected:
    std::string now()
    {
        std::string text;
        EXPECT_TRUE(list_.text(text));
        return text;
    }
    Inet6List list_;
};

constexpr char kExtra[] = "20010db8000000000000000000000055";

TEST_F(Inet6ListTest, AnAddedOrRemovedAddressShowsInTheNextText)
{
    ASSERT_EQ(ip("addr add 2001:db8::2/64 dev eth0 nodad"), 0);
    const std::string before = now();
    EXPECT_NE(before.find("20010db8000000000000000000000002"), std::string::npos) << before;
    EXPECT_EQ(before.find(kExtra), std::string::npos);
    EXPECT_EQ(now(), before);  // nothing changed: the kept text

    ASSERT_EQ(ip("addr add 2001:db8::55/64 dev eth0 nodad"), 0);
    EXPECT_NE(now().find(kExtra), std::string::npos);

    ASSERT_EQ(ip("addr del 2001:db8::55/64 dev eth0"), 0);
    EXPECT_EQ(now().find(kExtra), std::string::npos);

    // A device that comes later brings its own addresses (the simulated
    // board's VLAN device is a macvlan).
    ASSERT_EQ(ip("link add link eth0 name eth0.7 type macvlan mode bridge"), 0);
    ASSERT_EQ(ip("link set eth0.7 up"), 0);
    ASSERT_EQ(ip("addr add 2001:db8:7::2/64 dev eth0.7 nodad"), 0);
    EXPECT_NE(now().find("eth0.7"), std::string::npos);
}

// More announcements than the watch's queue holds (it reports the loss):
// the text is still the kernel's current list.
TEST_F(Inet6ListTest, ManyChangesBetweenTwoLooksStillGiveTheCurrentList)
{
    ASSERT_EQ(ip("addr add 2001:db8::2/64 dev eth0 nodad"), 0);
    now();
    std::string batch;
    for (int i = 1; i <= 80; ++i)
        batch += "addr add 2001:db8:1::" + std::to_string(i) + "/64 dev eth0 nodad\n";
    ASSERT_EQ(sh("printf '" + batch + "' | ip -n " + ns_ + " -batch -"), 0);
    const std::string text = now();
    EXPECT_NE(text.find("20010db8000100000000000000000080"), std::string::npos);
    EXPECT_NE(text.find("20010db8000100000000000000000001"), std::string::npos);
}

}  // namespace
