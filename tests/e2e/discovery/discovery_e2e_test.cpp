// The appliance found on its LAN: an SLP client (tests/e2e/discovery/
// slp_client.py), python3-zeroconf and dig in the peer namespace against a
// whole appliance run.
#include "appliance_run.h"
#include "peer_process.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {
const std::string kDir = APPLIANCE_SOURCE_DIR "/tests/e2e/discovery/";

class DiscoveryProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(run.ready());
        const std::string peerIf = run.netns().peerIfName();
        ASSERT_EQ(run.netns().runInPeer("ip route add 224.0.0.0/4 dev " + peerIf), 0);
    }
    void startAppliance(const std::string& moreParams = "")
    {
        run.write("/etc/params.dat",
                  "ip_addr = 198.18.0.2\nip_pfxlen = 24\nip_dhcp = off\nipv6 = on\n" + moreParams);
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.waitForOutput("alive on eth0")) << run.output();
    }
    std::string inPeer(const std::string& cmd)
    {
        return th::out("ip netns exec " + run.netns().peerNs() + " " + cmd + " 2>&1");
    }
    std::string slp(const std::string& paths)
    {
        return inPeer("/usr/bin/python3 " + kDir + "slp_client.py " + run.netns().peerIfName() +
                      " " + paths);
    }
    ApplianceRun run;
};

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

TEST_F(DiscoveryProcess, SlpClientGetsOneReplyPerPath)
{
    startAppliance();
    // The responder answers once its sockets are open.
    std::string first;
    for (int i = 0; i < 50 && first.find("replies=1") == std::string::npos; ++i)
        first = slp("198.18.0.2 --wait 0.2");
    ASSERT_NE(first.find("replies=1"), std::string::npos) << first << run.output();
    // IPv6 may still be tentative: a few tries.
    std::string v6;
    for (int i = 0; i < 30 && v6.find("v6group replies=1") == std::string::npos; ++i)
        v6 = slp("v6group --wait 0.3");
    // One answer per sender and second: the paths a second apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string got = slp("v4group 198.18.0.2 --wait 1.2") + v6;
    for (const char* path : {"v4group", "198.18.0.2", "v6group"})
        EXPECT_NE(got.find(std::string(path) + " replies=1"), std::string::npos) << path << "\n"
                                                                                 << got;
    EXPECT_EQ(count(got,
                    "xid=ok lang=en error=0 lifetime=10800 "
                    "url=service:x-vyrps://198.18.0.2;x-vyr-name=DS20;"),
              2)
        << got;
    EXPECT_NE(got.find("v6group reply xid=ok lang=en error=0 lifetime=10800 "
                       "url=service:x-vyrps://[2001:db8::2];"),
              std::string::npos)
        << got;
    EXPECT_NE(
        got.find(
            ";x-vyr-product=USB Device Server 20;x-vyr-up=9200,9443;x-vyr-ids=0000NQDF00000000l0;"
            "x-vyr-project=0127:1.0"),
        std::string::npos)
        << got;
    // Another service type: nothing (also not for want of the window).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string other = slp("v4group --predicate service:printer:// --wait 0.5");
    EXPECT_NE(other.find("v4group replies=0"), std::string::npos) << other;
}

TEST_F(DiscoveryProcess, ZeroconfResolvesBothServicesAndDigGetsTheAddress)
{
    startAppliance();
    const std::string browse =
        inPeer("/usr/bin/python3 " + kDir + "mdns_peer.py browse 198.18.0.1 8");
    const std::string name = "USB Device Server 20@DS20";
    EXPECT_NE(browse.find("service _https._tcp.local. " + name +
                          "._https._tcp.local. port=443 txt=00 "
                          "addresses=198.18.0.2 server=DS20.local."),
              std::string::npos)
        << browse;
    EXPECT_NE(browse.find("service _http._tcp.local. " + name +
                          "._http._tcp.local. port=80 txt=00 "
                          "addresses=198.18.0.2 server=DS20.local."),
              std::string::npos)
        << browse;
    // dig: a legacy unicast query; it accepts only an answer with its id.
    const std::string dig = inPeer("dig @198.18.0.2 -p 5353 DS20.local A +short +tries=2 +time=2");
    EXPECT_EQ(dig, "198.18.0.2\n") << dig;
}

// dig asks one service type by unicast: the answer repeats its question
// (a conventional DNS client drops any other) and holds that type's PTR.
class MdnsUnicastQuestionProcess : public DiscoveryProcess {};

TEST_F(MdnsUnicastQuestionProcess, DigGetsItsOwnQuestionBack)
{
    startAppliance();
    // Answers come once the names are announced.
    std::string ready;
    for (int i = 0; i < 30 && ready != "198.18.0.2\n"; ++i)
        ready = inPeer("dig @198.18.0.2 -p 5353 DS20.local A +short +tries=1 +time=1");
    ASSERT_EQ(ready, "198.18.0.2\n") << ready << run.output();
    for (const std::string service : {"_https", "_http"}) {
        const std::string got = inPeer("dig @198.18.0.2 -p 5353 " + service +
                                       "._tcp.local PTR +tries=2 +time=2 +nocmd +nostats");
        EXPECT_EQ(got.find("mismatch"), std::string::npos) << got;
        EXPECT_NE(got.find("status: NOERROR"), std::string::npos) << got;
        EXPECT_NE(got.find("QUERY: 1, ANSWER: 1,"), std::string::npos) << got;
        EXPECT_NE(got.find(";" + service + "._tcp.local.\t\tIN\tPTR\n"), std::string::npos) << got;
        EXPECT_NE(got.find(service +
                           "._tcp.local.\t7200\tIN\tPTR\tUSB\\032Device\\032Server\\03220\\@DS20." +
                           service + "._tcp.local.\n"),
                  std::string::npos)
            << got;
    }
}

TEST_F(DiscoveryProcess, AvahiBrowsesAndResolves)
{
    startAppliance();
    char tmpl[] = "/tmp/avahi-peer.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string peerIf = run.netns().peerIfName();
    const std::string got = inPeer(kDir + "avahi_peer.sh " + peerIf + " " + tmpl +
                                   " sh -c 'avahi-browse -rtpk _https._tcp; avahi-browse -rtpk "
                                   "_http._tcp; avahi-resolve -4 -n DS20.local'");
    th::sh(std::string("rm -rf ") + tmpl);
    EXPECT_NE(got.find(";IPv4;USB\\032Device\\032Server\\03220\\064DS20;_https._tcp;local;DS20."
                       "local;198.18.0.2;443;"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find(";IPv4;USB\\032Device\\032Server\\03220\\064DS20;_http._tcp;local;DS20."
                       "local;198.18.0.2;80;"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("DS20.local\t198.18.0.2"), std::string::npos) << got;
}

TEST_F(DiscoveryProcess, NameTakenOnTheLanIsRenamed)
{
    // A host that announced "Office (2)" first.
    th::Peer peer;
    ASSERT_TRUE(peer.start({"/usr/bin/python3", kDir + "mdns_peer.py", "register", "198.18.0.1",
                            "Office (2)", "60"},
                           run.netns().peerNs(), "zeroconf"));
    ASSERT_TRUE(peer.waitOutput("registered", 20000)) << peer.output();
    startAppliance("bonjour_name = Office\n");
    std::string browse;
    for (int i = 0; i < 3 &&
         (browse.find("Office (3)._http") == std::string::npos ||
          browse.find("Office (2)._http") == std::string::npos);
         ++i)
        browse = inPeer("/usr/bin/python3 " + kDir + "mdns_peer.py browse 198.18.0.1 5");
    EXPECT_NE(browse.find("Office (3)._http._tcp.local. port=80"), std::string::npos) << browse;
    EXPECT_NE(browse.find("Office (2)._http._tcp.local. port=8080"), std::string::npos) << browse;
}
}  // namespace
