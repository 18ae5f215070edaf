/*
 * Exercises the simulated USB host's control socket, a line protocol in which every command gets
 * one reply line that starts with "ok" or "err". The fixture starts the host's control listener
 * and connects a LineClient to root_/sim/usb/ctl before each test, then drops that client before
 * the base teardown. One parameterised suite plugs a device and checks, for each command, the
 * start of its reply and that the socket still answers. The other tests cover split and overlong
 * lines, the per-device stats counters, port power cycling with uevents, the port placer, and
 * refusal of a socket path that is too long.
 */
#include "line_client.h"
#include "sim_fixture.h"

namespace {

class usbsim_ctl : public SimHostTest {
protected:
    // The control listener has to be running before the LineClient is built, because the client
    // connects to the socket path at once. An ASSERT failure here stops the test body from
    // running.
    void SetUp() override
    {
        SimHostTest::SetUp();
        ASSERT_TRUE(host_->startControl());
        c_.reset(new LineClient(root_ + "/sim/usb/ctl"));
        ASSERT_TRUE(c_->ok());
    }
    // The client is released first, so its connection is closed before the base fixture's teardown
    // runs.
    void TearDown() override
    {
        c_.reset();
        SimHostTest::TearDown();
    }
    std::unique_ptr<LineClient> c_;
};

// One command line and the text its reply has to start with.
struct CmdCase {
    const char* line;
    const char* reply;  // expected start of the answer
};
class usbsim_ctl_cmd : public usbsim_ctl, public ::testing::WithParamInterface<CmdCase> {};

TEST_P(usbsim_ctl_cmd, EveryCommandAnswersOverTheSocket)
{
    // Every case begins with device a on bus 1, devpath 1.3, port 3, which gets devnum 2. So a
    // second plug gets devnum 3, and a replug of a also gets 3 rather than its old 2.
    ASSERT_EQ(c_->ask("plug id=a model=loop bus=1 devpath=1.3 port=3"), "ok devnum=2");
    // rfind(prefix, 0) == 0 tests whether the reply starts with the prefix. For example, "ok
    // devnum=3 ..." matches "ok devnum=3". The streamed message is evaluated only on failure, and
    // it sends the command a second time to show a reply.
    EXPECT_EQ(c_->ask(GetParam().line).rfind(GetParam().reply, 0), 0u)
        << GetParam().line << " -> " << c_->ask(GetParam().line);
    // Even after an "err" reply the same connection must still answer "list" with "ok".
    EXPECT_EQ(c_->ask("list").rfind("ok", 0), 0u);  // still serving
}

// Cases are named n0, n1, ... by index because the command lines contain spaces and symbols.
// Without a placer, a plug given only a port answers "err no port mapping". A duplicate id is
// checked with a free devpath and a duplicate devpath with a free id, so each refusal has a single
// cause.
INSTANTIATE_TEST_SUITE_P(
    usbsim_ctl, usbsim_ctl_cmd,
    ::testing::Values(CmdCase{"plug id=b model=loop bus=1 devpath=1.4", "ok devnum=3"},
                      CmdCase{"unplug id=a", "ok"},
                      CmdCase{"replug id=a", "ok devnum=3"},
                      CmdCase{"power port=3 off", "ok"},
                      CmdCase{"stall id=a ep=0x81 count=2", "ok"},
                      CmdCase{"nak id=a ep=0x01 ms=10", "ok"},
                      CmdCase{"ctltimeout id=a req=0xC001", "ok"},
                      CmdCase{"fail id=a op=submit errno=5 count=2", "ok"},
                      CmdCase{"shortin id=a ep=0x81 len=10,20", "ok"},
                      CmdCase{"memlimit mb=4", "ok"},
                      CmdCase{"stats id=a", "ok bytes_in=0"},
                      CmdCase{"list", "ok a:bus=1,devpath=1.3,devnum=2,port=3,model=loop"},
                      CmdCase{"sdcard remove", "ok"},
                      CmdCase{"", "err"},
                      CmdCase{"frobnicate", "err unknown command"},
                      CmdCase{"unplug", "err id missing"},
                      CmdCase{"unplug id=zz", "err unknown id"},
                      CmdCase{"stall id=a ep=0x1ff", "err bad number"},
                      CmdCase{"stall id=a ep=12x", "err bad number"},
                      CmdCase{"nak id=a ep=1", "err bad number"},
                      CmdCase{"fail id=a op=explode errno=5", "err unknown op"},
                      CmdCase{"fail id=a op=reset errno=0", "err bad number"},
                      CmdCase{"power port=3 sideways", "err"},
                      CmdCase{"plug id=a model=loop bus=1 devpath=1.5", "err id in use"},
                      CmdCase{"plug id=c model=loop bus=1 devpath=1.3", "err devpath in use"},
                      CmdCase{"plug id=c model=tape bus=1 devpath=2", "err unknown model"},
                      CmdCase{"plug id=c model=loop bus=200 devpath=2", "err bad number"},
                      CmdCase{"plug id=c model=loop bus=1 devpath=1..2", "err bad devpath"},
                      CmdCase{"plug id=c model=loop port=2", "err no port mapping"},
                      CmdCase{"plug id=c model=loop bus=1 devpath=2 speed=warp", "err bad speed"},
                      CmdCase{"plug id=c model=loop bus=1 devpath=2 =x", "err malformed"},
                      CmdCase{"stall id=zz ep=1", "err unknown id"},
                      CmdCase{"stats", "err id missing"}),
    [](const auto& i) { return "n" + std::to_string(i.index); });

// Lines may arrive in pieces, and a line over the limit is refused without closing the connection
// or blocking other clients.
TEST_F(usbsim_ctl, PartialAndOverlongLinesKeepTheSocketServing)
{
    // "li" and "st\r\n" join into one line, "list\r\n", whose trailing CR does not spoil the
    // command.
    c_->send("li");
    c_->send("st\r\n");
    // Replies arrive in order. ask("") therefore returns the "ok" of the list (no devices are
    // plugged), and the reply to the empty line is read next with line().
    EXPECT_EQ(c_->ask(""), "ok");
    EXPECT_EQ(c_->line(), "err empty command");
    // 5000 bytes with no newline are refused as they come in, without waiting for a line end.
    c_->send(std::string(5000, 'x'));
    EXPECT_EQ(c_->line(), "err line too long");
    // The leading newline draws an err reply first; then "list" is answered "ok", so the stream is
    // back in step.
    EXPECT_EQ(c_->ask("\nlist").rfind("err", 0), 0u);
    EXPECT_EQ(c_->line(), "ok");
    // A second connection to the same path is still accepted and served.
    LineClient second(root_ + "/sim/usb/ctl");
    EXPECT_EQ(second.ask("list"), "ok");
}

TEST_F(usbsim_ctl, StatsCountWhatTouchedTheDevice)
{
    // Before any transfer, stats show only the totals, with no per-endpoint keys, and config=1
    // straight after the plug.
    int n = plug("id=a model=loop bus=1 devpath=1");
    EXPECT_EQ(c_->ask("stats id=a"),
              "ok bytes_in=0 bytes_out=0 resets=0 platform_resets=0 claims=0 opens=0 "
              "ctl_standard=0 ctl_class=0 ctl_vendor=0 set_configs=0 set_interfaces=0 ep_resets=0 "
              "clear_halts=0 config=1");
    auto f = open(1, n);
    TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, 10);  // pending: the FIFO is empty
    ASSERT_EQ(f->submitUrb(&in.urb), 0);
    // The discard counts as discarded_81=1, yet the URB is still reaped below. It adds nothing to
    // bytes_in, so the 18 bytes of bytes_in come from the control read alone.
    ASSERT_EQ(f->discardUrb(&in.urb), 0);
    TestUrb out(USBDEVFS_URB_TYPE_BULK, 0x01, 10);
    ASSERT_EQ(f->submitUrb(&out.urb), 0);
    // The discarded IN URB comes back before the OUT URB, in the order they were submitted.
    ASSERT_EQ(reapWait(*f), &in.urb);
    ASSERT_EQ(reapWait(*f), &out.urb);
    ASSERT_EQ(f->reset(), 0);
    unsigned char d[18];
    // Standard GET_DESCRIPTOR for the device descriptor: request type 0x80, request 6, value
    // 0x100, 18 bytes, with a 1000 ms timeout. It counts as ctl_standard=1.
    usbdevfs_ctrltransfer ct{0x80, 6, 0x100, 0, 18, 1000, d};
    ASSERT_EQ(f->control(&ct), 18);
    // The per-endpoint keys appear once an endpoint has been used. claims=1 appears although the
    // test never calls claimInterface before this point.
    EXPECT_EQ(c_->ask("stats id=a"),
              "ok submitted_01=1 reaped_01=1 discarded_01=0 submitted_81=1 reaped_81=1 "
              "discarded_81=1 bytes_in=18 bytes_out=10 resets=1 platform_resets=0 claims=1 "
              "opens=1 ctl_standard=1 ctl_class=0 ctl_vendor=0 set_configs=0 set_interfaces=0 "
              "ep_resets=0 clear_halts=0 config=1");
    ASSERT_EQ(f->clearHalt(0x81), 0);
    ASSERT_EQ(f->resetEndpoint(0x01), 0);
    ASSERT_EQ(f->setInterface(0, 0), 0);
    // After setInterface, the stats carry the interface's alternate setting and claim state right
    // after config.
    EXPECT_NE(c_->ask("stats id=a").find(" config=1 alt_0=0 claimed_0=1"), std::string::npos);
    ASSERT_EQ(f->releaseInterface(0), 0);
    // Setting configuration 1 while it is already current still counts set_configs=1.
    ASSERT_EQ(f->setConfiguration(1), 0);
    std::string st = c_->ask("stats id=a");
    EXPECT_NE(st.find(" set_configs=1 set_interfaces=1 ep_resets=1 clear_halts=1 config=1"),
              std::string::npos) << st;
    // After the release, the claimed_0 key is gone altogether rather than shown as 0.
    EXPECT_EQ(st.find("claimed_0"), std::string::npos) << st;
    ASSERT_EQ(f->claimInterface(0), 0);
    EXPECT_NE(c_->ask("stats id=a").find(" claimed_0=1"), std::string::npos);
}

TEST_F(usbsim_ctl, PortPowerUnplugsAndReplugsWithNewNumbers)
{
    // The uevent source is opened before anything is plugged, so it captures every add and remove
    // that follows.
    auto src = host_->openUevents();
    ASSERT_EQ(c_->ask("plug id=a model=loop bus=1 devpath=1.3 port=3"), "ok devnum=2");
    ASSERT_EQ(c_->ask("plug id=b model=loop bus=1 devpath=1.4 port=4"), "ok devnum=3");
    auto f = open(1, 2);
    ASSERT_EQ(c_->ask("power port=3 off"), "ok");
    // The open handle becomes ready at once when the device file disappears.
    EXPECT_TRUE(ready(*f, 0));  // the file is gone
    EXPECT_FALSE(std::filesystem::exists(root_ + "/sys/devices/simhcd/usb1/1-1.3"));
    // A powered-off device stays listed, as "a:off,port=3", after the live devices.
    EXPECT_EQ(c_->ask("list"), "ok b:bus=1,devpath=1.4,devnum=3,port=4,model=loop a:off,port=3");
    ASSERT_EQ(c_->ask("power port=3 on"), "ok");
    // When power returns, a comes back with devnum 4, the next number after 2 and 3, and is listed
    // before b again.
    EXPECT_EQ(c_->ask("list"),
              "ok a:bus=1,devpath=1.3,devnum=4,port=3,model=loop "
              "b:bus=1,devpath=1.4,devnum=3,port=4,model=loop");
    EXPECT_EQ(readFile("/sys/devices/simhcd/usb1/1-1.3/devnum"), "4\n");
    char buf[4096];
    std::vector<std::string> kinds;
    pollfd p{src->fd(), POLLIN, 0};
    // Events are read until 50 ms pass without one. Each event's action is the text before '@'.
    while (::poll(&p, 1, 50) == 1 && src->receive(buf, sizeof buf) > 0)
        kinds.push_back(std::string(buf).substr(0, std::string(buf).find('@')));
    // Two plugged devices give four adds, so each appearance raises two events. Port 3 off gives
    // two removes and port 3 on gives two adds.
    EXPECT_EQ(kinds, (std::vector<std::string>{"add", "add", "add", "add", "remove", "remove",
                                               "add", "add"}));
}

TEST_F(usbsim_ctl, PortPicksBusAndDevpathThroughThePlacer)
{
    // The placer maps ports up to 4 to bus 1 and devpath "1.<port>", and refuses anything above 4.
    host_->setPortPlacer([](int port, int* bus, std::string* devpath) {
        if (port > 4)
            return false;
        *bus = 1;
        *devpath = "1." + std::to_string(port);
        return true;
    });
    ASSERT_EQ(c_->ask("plug id=a model=loop port=3"), "ok devnum=2");
    EXPECT_EQ(readFile("/sys/devices/simhcd/usb1/1-1.3/devpath"), "1.3\n");
    // A port the placer refuses answers "err no such port". This differs from "err no port
    // mapping", which a plug by port gets when no placer is set.
    EXPECT_EQ(c_->ask("plug id=b model=loop port=5"), "err no such port");
    ASSERT_EQ(c_->ask("power port=3 off"), "ok");
    ASSERT_EQ(c_->ask("power port=3 on"), "ok");
    // After the power cycle, a keeps its placed devpath and gets devnum 3.
    EXPECT_EQ(c_->ask("list"), "ok a:bus=1,devpath=1.3,devnum=3,port=3,model=loop");
}

TEST_F(usbsim_ctl, SocketPathTooLongIsRefused)
{
    SimHostTest::TearDown();
    // The socket path is this root plus "/sim/usb/ctl". That exceeds the 108 bytes a Unix socket
    // address can hold on Linux, so startControl has to fail.
    std::string deep = "/tmp/" + std::string(110, 'd');
    ::setenv("APPLIANCE_ROOT", deep.c_str(), 1);
    reloadApplianceRoot();
    SimUsbHost h;
    EXPECT_FALSE(h.startControl());
    SimHostTest::SetUp();
}

}  // namespace
