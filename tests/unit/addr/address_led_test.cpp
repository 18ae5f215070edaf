// The network LED follows address changes, on the simulated board.
#include "../platform/board_fixture.h"
#include "addr_listener.h"
#include "iface.h"
#include "ip_addr.h"
#include "netns_fixture.h"
#include "network_led.h"

namespace {
class AddressLed : public NetnsTest {
protected:
    void SetUp() override
    {
        NetnsTest::SetUp();
        if (HasFatalFailure())
            return;
        // The board root and simulated board are set up before the interface socket; TearDown
        // removes the root before the namespace goes.
        root = boardtest::makeRoot("307");
        boardtest::startBoard();
        ifc.name = "eth0";
        ASSERT_TRUE(ifc.openSocket());
    }
    void TearDown() override
    {
        boardtest::removeRoot(root);
        NetnsTest::TearDown();
    }
    // The number of GPIO requests the simulated board has recorded since its last clear.
    static size_t ledRequests() { return SimGpioBoard::get().requests().size(); }

    std::string root;
    IFace ifc;
};

TEST_F(AddressLed, OnlyAChangeRefreshesTheLedAndIsAnnouncedOnce)
{
    ASSERT_TRUE(ifc.setAddress(IpAddr(198, 18, 5, 1)));
    AddrListener* l = AddrListener::launch();
    ASSERT_NE(l, nullptr);
    SimGpioBoard::get().clearRequests();
    EXPECT_TRUE(ifc.setAddress(IpAddr(198, 18, 5, 1)));
    // Setting the address it already has makes no LED request.
    EXPECT_EQ(ledRequests(), 0u);
    EXPECT_TRUE(ifc.setAddress(IpAddr(198, 18, 5, 2)));
    EXPECT_EQ(AddrListener::awaitChanges(1), 1);
    // The change's requests are captured, then compared with one direct refreshNetworkLed(). Equal
    // sizes, requests and words in order show the change did exactly one refresh.
    const auto change = SimGpioBoard::get().requests();
    // Exactly the requests of one refresh.
    SimGpioBoard::get().clearRequests();
    refreshNetworkLed();
    const auto one = SimGpioBoard::get().requests();
    ASSERT_FALSE(one.empty());
    ASSERT_EQ(change.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(change[i].request, one[i].request) << i;
        EXPECT_EQ(change[i].words, one[i].words) << i;
    }
    AddrListener::stop(l);
}
}  // namespace
