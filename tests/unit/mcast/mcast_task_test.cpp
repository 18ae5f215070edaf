#include "mcast_fixture.h"

TEST_F(McastResponder, SlpSocketsByRowAndSlot)
{
    ASSERT_TRUE(start(true));
    EXPECT_TRUE(seen.openOk);
    Layout want = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 4}};
    EXPECT_EQ(layout(), want);
}

TEST_F(McastResponder, MdnsLeavesTheUnsetGroupsEmpty)
{
    ASSERT_TRUE(start(false));
    Layout want = {{0, 0}, {0, 1}, {0, 4}, {1, 0}, {1, 1}, {2, 4}};
    EXPECT_EQ(layout(), want);
}

TEST_F(McastResponder, NoIpv6NoSlotFour)
{
    paramSet(pk::ipv6, "off");
    ASSERT_TRUE(start(false));
    Layout want = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    EXPECT_EQ(layout(), want);
}

TEST_F(McastResponder, ManagementOnATaggedVlanSkipsThePlainInterface)
{
    paramSet(pk::ipvlan_mgmt, "on");
    paramSet(pk::ipvlan_mgmt_untag, "off");
    ASSERT_TRUE(start(false));
    Layout want = {{1, 0}, {1, 1}, {2, 4}};
    EXPECT_EQ(layout(), want);
}

TEST_F(McastResponder, UnicastFailureClosesEverything)
{
    setRow(3, true, 7, "198.18.7.2");  // no device eth0.7
    ASSERT_TRUE(start(false));
    EXPECT_FALSE(seen.openOk);
    EXPECT_TRUE(layout().empty());
}

TEST_F(McastResponder, GroupDatagramOnAVlanIsAnsweredThroughItsUnicastSocket)
{
    ASSERT_TRUE(start(true));
    EXPECT_EQ(exchange("198.18.3.1", "224.0.1.22"), "198.18.3.2");
    usleep(200000);
    std::lock_guard<std::mutex> l(seen.m);
    // One datagram, read once: the unicast socket of the VLAN, bound to
    // all addresses, does not get a copy of the group's traffic.
    ASSERT_EQ(seen.from.size(), 1u);
    EXPECT_EQ(seen.from[0], std::make_pair(1, 1));
    EXPECT_EQ(seen.via[0], std::make_pair(1, 0));
}

TEST_F(McastResponder, UnicastDatagramIsAnsweredByItsOwnSocket)
{
    ASSERT_TRUE(start(true));
    EXPECT_EQ(exchange("198.18.0.1", "198.18.0.2"), "198.18.0.2");
    EXPECT_EQ(lastFrom(), std::make_pair(0, 0));
    EXPECT_EQ(lastVia(), std::make_pair(0, 0));
}

TEST_F(McastResponder, OversizedDatagramIsDroppedAndServingGoesOn)
{
    ASSERT_TRUE(start(false));
    EXPECT_EQ(exchange("198.18.0.1", "198.18.0.2", 4000), "");
    {
        std::lock_guard<std::mutex> l(seen.m);
        ASSERT_FALSE(seen.results.empty());
        EXPECT_EQ(seen.results.back(), -1);
    }
    EXPECT_EQ(exchange("198.18.0.1", "198.18.0.2"), "198.18.0.2");
}

TEST_F(McastResponder, MessagesAreServedWhileWaiting)
{
    ASSERT_TRUE(start(false));
    int before = seen.layouts;
    PipeMsg addr = {0, PM_ADDRCHG, 0, 0};
    Task::postById(id_, &addr);
    ASSERT_TRUE(waitUntil([&] { return seen.layouts > before; }, 3000)) << "the message was handled";
    EXPECT_EQ(seen.reopenedSeen, 0) << "an address change rebuilds no group socket";
    {
        std::lock_guard<std::mutex> l(seen.m);
        Layout groups = {{0, 1}, {0, 4}, {1, 1}, {2, 4}};
        EXPECT_EQ(seen.marked, groups) << "only the unicast sockets are made anew";
        EXPECT_EQ(seen.layout.size(), 6u);
    }
    EXPECT_EQ(exchange("198.18.0.1", "198.18.0.2"), "198.18.0.2") << "the rebound unicast socket serves";
}

TEST_F(McastResponder, ReloadRebuildsAndPicksUpTheConfiguration)
{
    ASSERT_TRUE(start(false));
    setRow(1, false, 3, "198.18.3.2");
    int before = seen.layouts;
    Task::postById(id_, &pmReload);
    ASSERT_TRUE(waitUntil([&] { return seen.layouts > before; }, 5000));
    EXPECT_EQ(seen.reopenedSeen, 1);
    Layout want = {{0, 0}, {0, 1}, {0, 4}, {2, 4}};
    EXPECT_EQ(layout(), want);
    std::lock_guard<std::mutex> l(seen.m);
    EXPECT_TRUE(seen.marked.empty()) << "every socket made anew";
}

// A reload during a rebuild (here: the group join of VLAN 5 waits for its
// address) is not nested into it but done once more afterwards, so that a
// change made meanwhile is not lost.
TEST_F(McastResponder, ReloadDuringARebuildIsDoneAfterIt)
{
    ASSERT_TRUE(start(false));
    ASSERT_EQ(sh("ip addr del 198.18.5.2/24 dev eth0.5"), 0);
    setRow(2, true, 5, "198.18.5.2");
    int before = seen.layouts;
    Task::postById(id_, &pmReload);
    usleep(1000000);  // the rebuild waits in VLAN 5's group join
    setRow(1, false, 3, "198.18.3.2");
    Task::postById(id_, &pmReload);
    Task::postById(id_, &pmReload);
    usleep(300000);
    ASSERT_EQ(sh("ip addr add 198.18.5.2/24 dev eth0.5"), 0);
    ASSERT_TRUE(waitUntil([&] { return seen.layouts > before; }, 15000));
    std::lock_guard<std::mutex> l(seen.m);
    EXPECT_EQ(seen.nestedResults, (std::vector<unsigned>{0, 0})) << "messages during the rebuild";
    EXPECT_EQ(seen.reopenedSeen, 1);
    // The second rebuild saw VLAN 3 switched off.
    Layout want = {{0, 0}, {0, 1}, {0, 4}, {2, 0}, {2, 1}};
    EXPECT_EQ(seen.layout, want);
}

TEST_F(McastResponder, RowsEndAtTheFirstMissingParameter)
{
    // Row 2's id is not there (hidden parameters are missing to a lookup
    // by key): row 3, a valid VLAN 3, is not reached.
    setRow(1, false, 3, "198.18.3.2");
    setRow(3, true, 3, "198.18.3.2");
    Param* id2 = paramTable().ref(pk::ipvlan_id_, 2);
    ASSERT_NE(id2, nullptr);
    id2->addFlags(PF_HIDDEN);
    bool started = start(false);
    id2->removeFlags(PF_HIDDEN);
    ASSERT_TRUE(started);
    EXPECT_TRUE(seen.openOk);
    Layout want = {{0, 0}, {0, 1}, {0, 4}};
    EXPECT_EQ(layout(), want);
}

// A reload or an address change that comes while the responder holds a
// datagram (here: in a wait before its answer) leaves every socket as it
// is until the answer is out; the next receive makes the change.
class McastReloadDuringWait : public McastResponder {
protected:
    void holdAndPost(unsigned flags)
    {
        ASSERT_TRUE(start(false));
        int s = net.socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
        ASSERT_EQ(sendto(s, "wait", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
        ASSERT_TRUE(waitUntil([&] { return seen.holding.load(); }, 3000));
        PipeMsg msg = {0, flags, 0, 0};
        Task::postById(id_, &msg);
        pollfd p = {s, POLLIN, 0};
        char echo[8];
        EXPECT_EQ(poll(&p, 1, 3000), 1) << "the answer went out through the socket in hand";
        EXPECT_EQ(recv(s, echo, sizeof echo, MSG_DONTWAIT), 4);
        close(s);
        ASSERT_TRUE(seen.held);
        std::lock_guard<std::mutex> l(seen.m);
        const Layout all = {{0, 0}, {0, 1}, {0, 4}, {1, 0}, {1, 1}, {2, 4}};
        EXPECT_EQ(seen.markedAfterHold, all) << "no socket made anew while the datagram was held";
    }
};

TEST_F(McastReloadDuringWait, ReloadIsMadeByTheNextReceive)
{
    holdAndPost(PM_RELOAD);
    ASSERT_TRUE(waitUntil([&] { return seen.reopenedSeen.load() == 1; }, 5000));
    std::lock_guard<std::mutex> l(seen.m);
    EXPECT_TRUE(seen.marked.empty()) << "every socket made anew";
}

TEST_F(McastReloadDuringWait, AddressChangeIsMadeByTheNextReceive)
{
    holdAndPost(PM_ADDRCHG);
    Layout groups = {{0, 1}, {0, 4}, {1, 1}, {2, 4}};
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> l(seen.m);
            return seen.marked == groups;
        },
        5000))
        << "the unicast sockets are made anew";
    EXPECT_EQ(seen.reopenedSeen, 0);
}
