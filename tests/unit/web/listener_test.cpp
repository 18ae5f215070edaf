// The listener against real clients (curl, openssl s_client) in the peer
// namespace: ports, TLS in the connection's task, reload, IP-VLANs, the
// connection cap and refusals.
#include "applog.h"
#include "fixture.h"
#include "httpd.h"
#include "iface.h"
#include "ip_addr.h"
#include "param_access.h"
#include "own_netns.h"
#include "source_slots.h"
#include "web_service.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace web;
using namespace th;

namespace {
constexpr int kHttp = 8080, kHttps = 8443, kIpp = 8631;

template <class P> bool waitUntil(P pred, int ms = 5000)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (pred())
            return true;
        usleep(10000);
    }
    return pred();
}

// Ends when its thread sees PM_FIN; holds a table slot meanwhile.
class Idle : public Task {
public:
    Idle() : Task("Idle") {}
    void run() override
    {
        for (;;)
            wait(-1);
    }
};
}  // namespace

class WebHttpListener : public Conn {
protected:
    void SetUp() override
    {
        Conn::SetUp();
        ASSERT_TRUE(sh("mkdir -p " + root.certs()) == 0);
        ASSERT_EQ(sh("cp " + CertRoot::file("device.key") + " " + root.certs() + "/cert_pkey.pem && cp " +
                     CertRoot::file("device.pem") + " " + root.certs() + "/cert_srv.pem"),
                  0);
        eth0.name = ethFace;
        ASSERT_TRUE(eth0.fd >= 0 || eth0.openSocket());
        ASSERT_TRUE(net.up());
        TestRouter::made = TestRouter::deleted = 0;
        _httpp = kHttp;
        _httpsp = kHttps;
        _ippp = kIpp;
    }
    void TearDown() override
    {
        if (srv) {
            // As at the end of the process: every task is told to end.
            PipeMsg fin = pmFIN;
            Task::postAll(&fin);
            waitUntil([&] { return TestRouter::deleted.load() > 0 || TestRouter::made.load() == 0; });
            EXPECT_EQ(TestRouter::deleted.load(), TestRouter::made.load());
        }
        Conn::TearDown();
    }
    bool startServer(int http = kHttp, int https = kHttps, int ipp = kIpp)
    {
        srv = new Httpd(http, https, ipp, &eth0, &TestRouter::make);
        if (srv->start(0x8000) < 0)
            return false;
        return waitUntil([&] { return srv->openings.load() > 0; });
    }
    // A configuration reload as the appliance makes it: the reload message
    // to every task, then the web record's reload part (the reload
    // watcher's).
    static void reloadAll()
    {
        PipeMsg hup = pmDoHUp;
        Task::postAll(&hup);
        webService().reload();
    }
    // curl from the peer namespace; its output, "" on failure.
    std::string curl(const std::string& args)
    {
        return out("ip netns exec " + net.name() + " curl -s -k --max-time 5 " + args + " 2>&1");
    }
    // A TCP client socket in the peer namespace, connected (from source
    // when given: an address the peer holds).
    int connectFromPeer(const char* addr, int port, const char* source = nullptr, bool keep = true)
    {
        int s = net.socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0)
            return -1;
        // A full listen queue drops the SYN: the connect gives up rather
        // than wait for the retries.
        timeval tv{2, 0};
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source, &from.sin_addr);
            if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                close(s);
                return -1;
            }
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, addr, &sa.sin_addr);
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(s);
            return -1;
        }
        if (keep)
            ends.push_back(s);
        return s;
    }
    // Further addresses of the peer (198.18.0.3, ...), as a second client
    // machine on the link.
    void addPeerAddress(const char* addr)
    {
        ASSERT_EQ(net.ip(std::string("addr add ") + addr + "/24 dev peer0"), 0);
    }

    PeerNet net;
    Httpd* srv = nullptr;
};

TEST_F(WebHttpListener, ServesHttpHttpsAndIppAlike)
{
    ASSERT_TRUE(startServer());
    EXPECT_EQ(curl("http://198.18.0.2:8080/raw/a.txt"), "hello file\n");
    EXPECT_EQ(curl("https://198.18.0.2:8443/raw/a.txt"), "hello file\n");
    EXPECT_EQ(curl("http://198.18.0.2:8631/raw/a.txt"), "hello file\n");
    EXPECT_EQ(curl("http://[2001:db8::2]:8080/raw/a.txt"), "hello file\n");
    EXPECT_EQ(TestRouter::made.load(), 1);
}

TEST_F(WebHttpListener, CurlKeepsOneConnectionForTwoUrls)
{
    ASSERT_TRUE(startServer());
    const std::string v = curl("-v -H 'Connection: keep-alive' http://198.18.0.2:8080/raw/a.txt "
                               "http://198.18.0.2:8080/raw/page.html");
    EXPECT_NE(v.find("Keep-Alive: timeout=5, max=15"), std::string::npos) << v;
    EXPECT_NE(v.find("Keep-Alive: timeout=5, max=14"), std::string::npos) << v;
    EXPECT_NE(v.find("Re-using existing connection"), std::string::npos) << v;
}

TEST_F(WebHttpListener, CurlUploadStoresTheSentBytes)
{
    ASSERT_TRUE(startServer());
    ASSERT_EQ(sh("head -c 1048576 /dev/urandom > " + www + "/up.bin"), 0);
    std::string want = out("sha256sum " + www + "/up.bin | cut -d' ' -f1");
    want.pop_back();
    EXPECT_EQ(curl("-H 'Expect:' -F f=@" + www + "/up.bin http://198.18.0.2:8080/upload"),
              "1048576 " + want + "\r\n\r\n");
    EXPECT_EQ(curl("-H 'Expect:' -d 'a=1&b=two' http://198.18.0.2:8080/form"), "a=1\nb=two\n\r\n\r\n");
}

TEST_F(WebHttpListener, SilentTlsClientDelaysNobody)
{
    ASSERT_TRUE(startServer());
    // Starting curl in the namespace takes its own time on a loaded
    // machine: the delay is measured against a request without them.
    auto timed = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(curl("http://198.18.0.2:8080/raw/a.txt"), "hello file\n");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const double baseline = timed();
    // s_client connects and then waits for input that never comes; a raw
    // client that sends nothing at all holds its handshake for 20 s.
    Peer silent;
    int raw = connectFromPeer("198.18.0.2", kHttps);
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(silent.start({"openssl", "s_client", "-connect", "198.18.0.2:8443", "-quiet"}, net.name()));
    EXPECT_LT(timed(), baseline + 1.0);
    EXPECT_EQ(curl("https://198.18.0.2:8443/raw/a.txt"), "hello file\n");
    // The silent clients go: their handshakes fail and their tasks end
    // (an end of the process inside a handshake would leave its session).
    silent.stop();
    shutdown(raw, SHUT_RDWR);
    EXPECT_TRUE(waitUntil([] { return HttpRequest::live.load() == 0; }));
}

TEST_F(WebHttpListener, GarbageClientHelloFailsAndTheListenerGoesOn)
{
    ASSERT_TRUE(startServer());
    int s = connectFromPeer("198.18.0.2", kHttps);
    ASSERT_GE(s, 0);
    // A handshake record whose ClientHello breaks off after its version.
    const std::string junk("\x16\x03\x01\x00\x08\x01\x00\x00\x04\x03\x03\x00\x00", 13);
    writeAll(s, junk);
    bool closed = false;
    const std::string got = readUntilClose(s, 3000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos) << "a failed handshake serves no request";
    EXPECT_EQ(TestRouter::served.load(), 0);
    EXPECT_EQ(curl("https://198.18.0.2:8443/raw/a.txt"), "hello file\n");
}

TEST_F(WebHttpListener, ReloadReopensEverySocketWithTheCurrentPorts)
{
    ASSERT_TRUE(startServer());
    EXPECT_EQ(curl("http://198.18.0.2:8631/raw/a.txt"), "hello file\n");
    _httpp = 8081;
    _ippp = 8632;
    PipeMsg reload = pmReload;
    srv->post(&reload);
    ASSERT_TRUE(waitUntil([&] { return srv->openings.load() == 2; }));
    EXPECT_EQ(curl("http://198.18.0.2:8081/raw/a.txt"), "hello file\n");
    EXPECT_EQ(curl("http://198.18.0.2:8632/raw/a.txt"), "hello file\n");
    EXPECT_EQ(curl("http://198.18.0.2:8080/raw/a.txt"), "");
    EXPECT_EQ(curl("http://198.18.0.2:8631/raw/a.txt"), "");
    EXPECT_EQ(curl("https://198.18.0.2:8443/raw/a.txt"), "hello file\n");
}

TEST_F(WebHttpListener, ReloadDuringAnUploadLetsItComplete)
{
    ASSERT_TRUE(startServer());
    ASSERT_EQ(sh("head -c 10000000 /dev/zero > " + www + "/ten.bin"), 0);
    std::string result;
    std::thread up([&] {
        result = curl("--limit-rate 4M -H 'Expect:' -F f=@" + www + "/ten.bin http://198.18.0.2:8080/upload");
    });
    ASSERT_TRUE(waitUntil([] { return HttpRequest::live.load() > 0; }));
    for (int i = 0; i < 10; ++i) {
        usleep(150000);
        reloadAll();
    }
    up.join();
    EXPECT_EQ(result.substr(0, 9), "10000000 ") << result;
}

namespace {
struct VlanCase {
    const char* name;
    const char* untag;
    const char* idx;
    bool untagged, vlan3, vlan4;
};
inline void PrintTo(const VlanCase& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

class WebHttpListenerVlans : public WebHttpListener, public ::testing::WithParamInterface<VlanCase> {};

TEST_P(WebHttpListenerVlans, OnlyTheChosenInterfacesAnswer)
{
    const VlanCase& c = GetParam();
    for (int v : {3, 4}) {
        const std::string n = std::to_string(v);
        ASSERT_EQ(sh("ip link add eth0." + n + " type veth peer name peer" + n + " netns " + net.name()), 0);
        ASSERT_EQ(sh("ip link set eth0." + n + " up && ip addr add 198.18." + n + ".2/24 dev eth0." + n), 0);
        ASSERT_EQ(net.ip("link set peer" + n + " up"), 0);
        ASSERT_EQ(net.ip("addr add 198.18." + n + ".1/24 dev peer" + n), 0);
        paramSet(pk::ipvlan_on_, v, "on");
        paramSet(pk::ipvlan_id_, v, n.c_str());
        paramSet(pk::ipvlan_addr_, v, ("198.18." + n + ".2").c_str());
    }
    paramSet(pk::ipvlan_mgmt, "on");
    paramSet(pk::ipvlan_mgmt_untag, c.untag);
    paramSet(pk::ipvlan_mgmt_idx, c.idx);
    ASSERT_TRUE(startServer());
    auto answers = [&](const std::string& addr) {
        return curl("--connect-timeout 1 http://" + addr + ":8080/raw/a.txt") == "hello file\n";
    };
    EXPECT_EQ(answers("198.18.0.2"), c.untagged);
    EXPECT_EQ(answers("198.18.3.2"), c.vlan3);
    EXPECT_EQ(answers("198.18.4.2"), c.vlan4);
    if (c.vlan3) {
        // IPP on a VLAN is plain HTTP too.
        EXPECT_EQ(curl("http://198.18.3.2:8631/raw/a.txt"), "hello file\n");
    }
}

INSTANTIATE_TEST_SUITE_P(WebHttpListener, WebHttpListenerVlans,
                         ::testing::Values(VlanCase{"OnlyRow3", "off", "3", false, true, false},
                                           VlanCase{"EveryRow", "off", "0", false, true, true},
                                           VlanCase{"EveryRowAndUntagged", "on", "0", true, true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(WebHttpListener, NoPortsNoPageLogicAndStillEndsOnFin)
{
    srv = new Httpd(-1, -1, -1, &eth0, &TestRouter::make);
    ASSERT_GE(srv->start(0x8000), 0);
    EXPECT_EQ(srv->pageLogic(), nullptr);
    EXPECT_EQ(TestRouter::made.load(), 0);
    const int alive = Task::tasksAlive.load();
    PipeMsg fin = pmFIN;
    srv->post(&fin);
    srv = nullptr;
    EXPECT_TRUE(waitUntil([&] { return Task::tasksAlive.load() == alive - 1; }));
}

TEST_F(WebHttpListener, AtTheCapAClientWaitsAndIsServedWhenOneEnds)
{
    // Two client machines hold every connection between them (one address
    // gets half the connections).
    addPeerAddress("198.18.0.3");
    ASSERT_TRUE(startServer());
    std::vector<int> idle;
    for (int i = 0; i < kMaxHttpConnections; ++i) {
        int s = connectFromPeer("198.18.0.2", kHttp, i % 2 ? "198.18.0.3" : "198.18.0.1");
        ASSERT_GE(s, 0);
        idle.push_back(s);
    }
    ASSERT_TRUE(waitUntil([] { return HttpRequest::live.load() == kMaxHttpConnections; }));
    int extra = connectFromPeer("198.18.0.2", kHttp);
    ASSERT_GE(extra, 0);
    writeAll(extra, "GET /raw/a.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Neither answered nor closed while every connection is taken.
    bool closed = false;
    EXPECT_EQ(readUntilClose(extra, 300, &closed), "");
    EXPECT_FALSE(closed);
    EXPECT_EQ(HttpRequest::live.load(), kMaxHttpConnections);
    // One ends: the waiting client is served.
    writeAll(idle[0], "GET /raw/a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Reply(readUntilClose(idle[0], 3000)).body, "hello file\n");
    const Reply r(readUntilClose(extra, 5000, &closed));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "hello file\n");
    EXPECT_TRUE(closed);
    EXPECT_EQ(srv->refusedNoTask.load(), 0);
}

TEST_F(WebHttpListener, FiftyConnectionsAtOnceAllGetAnswers)
{
    ASSERT_TRUE(startServer());
    // All 50 connect and ask before any answer is read: those beyond the
    // cap wait for the earlier ones to end instead of being reset.
    HttpRequest::peak = 0;
    std::vector<int> clients;
    for (int i = 0; i < 50; ++i) {
        int s = connectFromPeer("198.18.0.2", kHttp);
        ASSERT_GE(s, 0) << i;
        clients.push_back(s);
    }
    for (int s : clients)
        writeAll(s, "GET /raw/a.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    int answered = 0;
    for (int s : clients) {
        bool closed = false;
        const Reply r(readUntilClose(s, 10000, &closed));
        if (closed && r.statusLine == "HTTP/1.1 200 OK" && r.body == "hello file\n")
            ++answered;
    }
    EXPECT_EQ(answered, 50);
    EXPECT_EQ(srv->refusedNoTask.load(), 0);
    EXPECT_LE(HttpRequest::peak.load(), kMaxHttpConnections);
}

TEST_F(WebHttpListener, FullTaskTableRefusesTheClientAndLeaksNothing)
{
    ASSERT_TRUE(startServer());
    std::vector<Idle*> fillers;
    for (;;) {
        Idle* t = new Idle;
        if (!t->inTable()) {
            delete t;
            break;
        }
        ASSERT_GE(t->start(0), 0);
        fillers.push_back(t);
    }
    int s = connectFromPeer("198.18.0.2", kHttp);
    ASSERT_GE(s, 0);
    writeAll(s, "GET /raw/a.txt HTTP/1.1\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(readUntilClose(s, 3000, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(waitUntil([&] { return srv->refusedNoTask.load() == 1; }));
    EXPECT_EQ(HttpRequest::live.load(), 0);
    for (Idle* t : fillers) {
        PipeMsg fin = pmFIN;
        t->post(&fin);
    }
    ASSERT_TRUE(waitUntil([&] { return Task::tasksAlive.load() <= 1; }));
    EXPECT_EQ(curl("http://198.18.0.2:8080/raw/a.txt"), "hello file\n");
}

TEST_F(WebHttpListener, DescriptorLimitRefusesTheClientAndTheProcessLivesOn)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes need spare descriptors of their own";
#endif
    ASSERT_TRUE(startServer());
    // The client's socket first; then every descriptor but one is taken:
    // the accept gets the last, and the connection task can make neither
    // its pipe nor its epoll set.
    int c = net.socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    ends.push_back(c);
    std::vector<int> hogs;
    for (int fd; (fd = dup(0)) >= 0;)
        hogs.push_back(fd);
    close(hogs.back());
    hogs.pop_back();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kHttp);
    inet_pton(AF_INET, "198.18.0.2", &sa.sin_addr);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const bool refused = waitUntil([&] { return srv->refusedNoTask.load() >= 1; });
    for (int fd : hogs)
        close(fd);
    EXPECT_TRUE(refused);
    writeAll(c, "GET /raw/a.txt HTTP/1.1\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(readUntilClose(c, 3000, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(curl("http://198.18.0.2:8080/raw/a.txt"), "hello file\n");
}

TEST_F(WebHttpListener, DescriptorsAbove1023StillWork)
{
    crowdDescriptors();
    ASSERT_TRUE(startServer());
    EXPECT_GT(srv->socketAt(0, 0)->fd, 1023);
    EXPECT_EQ(curl("http://198.18.0.2:8080/raw/a.txt"), "hello file\n");
    EXPECT_EQ(curl("https://198.18.0.2:8443/raw/a.txt"), "hello file\n");
}

// A connection that carries no further request is ended by the server
// right after the answer: the server, not the client, holds its TIME-WAIT
// (a client that does would run out of ports under polling), and the answer
// arrives whole.
struct ClosingCase {
    const char* name;
    const char* args;  // curl's, the URL last
    int port;
    const char* expect;  // curl's output
};

class WebHttpListenerClosing : public WebHttpListener, public ::testing::WithParamInterface<ClosingCase> {
protected:
    // TIME-WAIT entries of the appliance's side (local port) or of the
    // peer's (remote port).
    int serverTimeWaits(int port)
    {
        return std::atoi(out("ss -Htan state time-wait '( sport = :" + std::to_string(port) + " )' | wc -l").c_str());
    }
    int peerTimeWaits(int port)
    {
        return std::atoi(out("ip netns exec " + net.name() + " ss -Htan state time-wait '( dport = :" +
                             std::to_string(port) + " )' | wc -l")
                             .c_str());
    }
};

TEST_P(WebHttpListenerClosing, ServerHoldsTheTimeWait)
{
    const ClosingCase& c = GetParam();
    ASSERT_TRUE(startServer());
    const int before = serverTimeWaits(c.port);
    constexpr int kRounds = 5;
    for (int i = 0; i < kRounds; ++i)
        ASSERT_EQ(curl(c.args), c.expect) << i;
    // ss is a process of its own: asked every 100 ms, not every 10.
    bool held = false;
    for (int i = 0; i < 50 && !held; ++i) {
        held = serverTimeWaits(c.port) - before >= kRounds;
        if (!held)
            usleep(100000);
    }
    EXPECT_TRUE(held) << serverTimeWaits(c.port) - before;
    EXPECT_EQ(peerTimeWaits(c.port), 0);
}

INSTANTIATE_TEST_SUITE_P(
    WebHttpListener, WebHttpListenerClosing,
    ::testing::Values(
        ClosingCase{"ConnectionClose", "-H 'Connection: close' http://198.18.0.2:8080/raw/a.txt", kHttp,
                    "hello file\n"},
        ClosingCase{"Http10", "-0 http://198.18.0.2:8080/raw/a.txt", kHttp, "hello file\n"},
        ClosingCase{"Http10OnIpp", "-0 http://198.18.0.2:8631/raw/a.txt", kIpp, "hello file\n"},
        ClosingCase{"TemplatePageConnectionClose", "-H 'Connection: close' http://198.18.0.2:8080/tpl/page.html",
                    kHttp, "<p>page</p>\n"},
        ClosingCase{"ErrorAnswerCloses", "-o /dev/null -w '%{http_code}' http://198.18.0.2:8080/raw/none.txt", kHttp,
                    "404"},
        ClosingCase{"TlsConnectionClose", "-H 'Connection: close' https://198.18.0.2:8443/raw/a.txt", kHttps,
                    "hello file\n"},
        ClosingCase{"TlsHttp10", "-0 https://198.18.0.2:8443/raw/a.txt", kHttps, "hello file\n"}),
    [](const ::testing::TestParamInfo<ClosingCase>& i) { return std::string(i.param.name); });

// Clients that hold connections with half a request head, and curl beside
// them: one address gets half the connections, a head that does not come
// is given up after a few seconds.
class WebHeldConnections : public WebHttpListener {
protected:
    void TearDown() override
    {
        stopHolding();
        WebHttpListener::TearDown();
    }
    // count connections from each of sources, each sending half a head and
    // opened again as soon as the appliance closes it (a stand-in: no
    // client program sends half a head on purpose).
    void hold(std::vector<const char*> sources, int count)
    {
        holder_ = std::thread([this, sources, count] {
            std::vector<pollfd> fds;
            std::vector<const char*> from;
            auto open = [&](const char* source) {
                int s = connectFromPeer("198.18.0.2", kHttp, source, false);
                if (s >= 0) {
                    const std::string half = "GET /raw/a.txt HTTP/1.1\r\nHost: 198.18.0.2\r\nUser-Agent: hold";
                    ssize_t n = write(s, half.data(), half.size());
                    (void)n;
                    ++opened_;
                }
                return s;
            };
            for (const char* source : sources)
                for (int i = 0; i < count; ++i) {
                    fds.push_back({open(source), POLLIN, 0});
                    from.push_back(source);
                }
            while (!stop_) {
                poll(fds.data(), fds.size(), 50);
                for (size_t i = 0; i < fds.size(); ++i) {
                    char b[256];
                    if (fds[i].fd >= 0 && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    if (fds[i].fd >= 0 && read(fds[i].fd, b, sizeof b) > 0)
                        continue;
                    if (fds[i].fd >= 0) {
                        close(fds[i].fd);
                        ++closedByAppliance_;
                    }
                    fds[i].fd = open(from[i]);
                    fds[i].revents = 0;
                }
                for (const char* source : sources)
                    mostHeld_ = std::max(mostHeld_.load(), sourceSlotsHeld(IpAddr(source)));
            }
            for (pollfd& p : fds)
                if (p.fd >= 0)
                    close(p.fd);
        });
    }
    void stopHolding()
    {
        stop_ = true;
        if (holder_.joinable())
            holder_.join();
    }
    // A curl GET from source: the seconds it took, or -1 without the file.
    double timedGet(const char* source, int maxSeconds)
    {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string body =
            out("ip netns exec " + net.name() + " curl -s --max-time " + std::to_string(maxSeconds) +
                " --interface " + source + " http://198.18.0.2:8080/raw/a.txt 2>&1");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return body == "hello file\n" ? took : -1;
    }

    std::thread holder_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0}, closedByAppliance_{0}, mostHeld_{0};
};

TEST_F(WebHeldConnections, FortyFromOneAddressLeaveTheOtherHalfToCurl)
{
    addPeerAddress("198.18.0.3");
    ASSERT_TRUE(startServer());
    hold({"198.18.0.1"}, 40);
    ASSERT_TRUE(waitUntil([&] { return sourceSlotsHeld(IpAddr("198.18.0.1")) == kPerSourceConnections; }));
    // Fresh requests from another machine come in at once: no head time
    // limit needs to run out for them.
    for (int i = 0; i < 5; ++i) {
        const double took = timedGet("198.18.0.3", 20);
        EXPECT_GE(took, 0) << "request " << i;
        EXPECT_LT(took, kHeadTicks / 100.0) << "request " << i;
    }
    EXPECT_EQ(mostHeld_.load(), kPerSourceConnections);
    EXPECT_LE(HttpRequest::live.load(), kPerSourceConnections);
}

TEST_F(WebHeldConnections, EverySlotHeldFromTwoAddressesStillServesAThirdWithinSeconds)
{
    addPeerAddress("198.18.0.3");
    addPeerAddress("198.18.0.4");
    ASSERT_TRUE(startServer());
    hold({"198.18.0.1", "198.18.0.3"}, 20);
    ASSERT_TRUE(waitUntil([] { return HttpRequest::live.load() == kMaxHttpConnections; }));
    // The held connections are given up after the head limit and opened
    // again at once; the kernel's queue lets curl in between them.
    for (int i = 0; i < 3; ++i) {
        const double took = timedGet("198.18.0.4", 30);
        EXPECT_GE(took, 0) << "request " << i;
        EXPECT_LT(took, 2.5 * kHeadTicks / 100.0) << "request " << i;
    }
    EXPECT_GT(closedByAppliance_.load(), 0);
    EXPECT_LE(mostHeld_.load(), kPerSourceConnections);
}

TEST_F(WebHeldConnections, AHalfHeadIsClosedAfterTheHeadLimit)
{
    ASSERT_TRUE(startServer());
    int s = connectFromPeer("198.18.0.2", kHttp);
    ASSERT_GE(s, 0);
    const auto t0 = std::chrono::steady_clock::now();
    writeAll(s, "GET /raw/a.txt HTTP/1.1\r\nHost: 198.18.0.2\r\n");
    bool closed = false;
    EXPECT_EQ(readUntilClose(s, 4 * kHeadTicks * 10, &closed), "");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(closed);
    EXPECT_NEAR(took, kHeadTicks / 100.0, 1.5);
    EXPECT_EQ(TestRouter::served.load(), 0);
    EXPECT_TRUE(waitUntil([] { return HttpRequest::live.load() == 0; }));
    EXPECT_EQ(sourceSlotsHeld(IpAddr("198.18.0.1")), 0);
}

TEST_F(WebHeldConnections, AnAddressBeyondItsHalfWaitsAndIsServedInTurn)
{
    ASSERT_TRUE(startServer());
    // A browser opens its connections and asks on each at once: those
    // beyond the address's half wait (accepted, not reset) and are served
    // as the first ones end.
    std::vector<int> clients;
    for (int i = 0; i < kPerSourceConnections + 4; ++i) {
        int s = connectFromPeer("198.18.0.2", kHttp);
        ASSERT_GE(s, 0) << i;
        clients.push_back(s);
    }
    ASSERT_TRUE(waitUntil([&] { return srv->parkedNow.load() == 4; }));
    EXPECT_EQ(HttpRequest::live.load(), kPerSourceConnections);
    for (int s : clients)
        writeAll(s, "GET /raw/a.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    for (int s : clients) {
        bool closed = false;
        const Reply r(readUntilClose(s, 10000, &closed));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(srv->parkedNow.load(), 0);
    EXPECT_EQ(srv->refusedSource.load(), 0);
    EXPECT_TRUE(waitUntil([] { return sourceSlotsHeld(IpAddr("198.18.0.1")) == 0; }));
}

// Twenty addresses hold every connection with half-sent heads, each
// connection opened again as soon as the appliance closes it: a browser
// from another address still gets its page, as the connection that has
// waited longest for its head is closed for it; one log line for it all.
class WebHeldManyAddresses : public WebHeldConnections {
protected:
    static void captureConsole(bool, const char* text)
    {
        std::lock_guard<std::mutex> lock(consoleMutex_);
        console_ += text;
    }
    static size_t consoleCount(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(consoleMutex_);
        size_t n = 0;
        for (size_t at = console_.find(what); at != std::string::npos; at = console_.find(what, at + 1))
            ++n;
        return n;
    }
    void TearDown() override
    {
        WebHeldConnections::TearDown();
        setLogSinks(nullptr, nullptr);
    }
    static std::mutex consoleMutex_;
    static std::string console_;
};
std::mutex WebHeldManyAddresses::consoleMutex_;
std::string WebHeldManyAddresses::console_;

TEST_F(WebHeldManyAddresses, ABrowserFromAFreshAddressGetsItsPageWithinFiveSeconds)
{
    static const char* const kHolders[] = {
        "198.18.0.100", "198.18.0.101", "198.18.0.102", "198.18.0.103", "198.18.0.104",
        "198.18.0.105", "198.18.0.106", "198.18.0.107", "198.18.0.108", "198.18.0.109",
        "198.18.0.110", "198.18.0.111", "198.18.0.112", "198.18.0.113", "198.18.0.114",
        "198.18.0.115", "198.18.0.116", "198.18.0.117", "198.18.0.118", "198.18.0.119"};
    std::vector<const char*> holders(std::begin(kHolders), std::end(kHolders));
    for (const char* a : holders)
        addPeerAddress(a);
    addPeerAddress("198.18.0.4");
    setLogSinks(captureConsole, nullptr);
    ASSERT_TRUE(startServer());
    hold(holders, kPerSourceConnections);
    ASSERT_TRUE(waitUntil([] { return HttpRequest::live.load() == kMaxHttpConnections; }));
    // The holders have held a while, as they would.
    usleep(1500 * 1000);
    for (int i = 0; i < 5; ++i) {
        const double took = timedGet("198.18.0.4", 10);
        EXPECT_GE(took, 0) << "request " << i;
        EXPECT_LT(took, 5.0) << "request " << i;
    }
    EXPECT_GT(srv->evicted.load(), 0);
    EXPECT_LE(mostHeld_.load(), kPerSourceConnections);
    EXPECT_EQ(consoleCount("connections without a request are closed"), 1u);
}

// A parameter save posts a reload to every task: the listener opens again
// only the sockets whose port, address family or interface changed, and
// what it keeps, it keeps with every connection on it.
namespace {
struct SaveCase {
    const char* name;
    const char* key;  // parameter changed before the reload; null: a port
    const char* value;
    bool httpReopened;   // the HTTP port's socket is a new one
    bool httpsReopened;  // and the HTTPS port's
};
inline void PrintTo(const SaveCase& c, std::ostream* os)
{
    *os << c.name;
}
}  // namespace

class SaveKeepsWebConnections : public WebHttpListener, public ::testing::WithParamInterface<SaveCase> {
protected:
    // Posts the reload of a save to every task and waits until the
    // listener has handled it.
    void save()
    {
        const int before = srv->reloads.load();
        reloadAll();
        ASSERT_TRUE(waitUntil([&] { return srv->reloads.load() > before; }));
    }
};

TEST_P(SaveKeepsWebConnections, OnlyAChangedListenerIsOpenedAgain)
{
    const SaveCase& c = GetParam();
    ASSERT_TRUE(startServer());
    // A socket's identity: its inode (a new socket may get the old one's
    // descriptor and object address).
    auto inode = [&](int kind) {
        struct stat st {};
        TcpConnection* t = srv->socketAt(0, kind);
        return t && fstat(t->fd, &st) == 0 ? st.st_ino : ino_t(0);
    };
    const ino_t http = inode(0), https = inode(1);
    ASSERT_TRUE(http && https);
    const int opened = srv->openings.load();
    if (c.key)
        ASSERT_TRUE(paramSet(c.key, c.value));
    else
        _httpp = kHttp + 1;
    save();
    EXPECT_EQ(inode(0) != http, c.httpReopened);
    EXPECT_EQ(inode(1) != https, c.httpsReopened);
    EXPECT_EQ(srv->openings.load(), opened + (c.httpReopened || c.httpsReopened ? 1 : 0));
    const int port = c.key ? kHttp : kHttp + 1;
    EXPECT_EQ(curl("http://198.18.0.2:" + std::to_string(port) + "/raw/a.txt"), "hello file\n");
    EXPECT_EQ(curl("https://198.18.0.2:8443/raw/a.txt"), "hello file\n");
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveKeepsWebConnections,
                         ::testing::Values(SaveCase{"NameOfTheDevice", "sys_name", "Hall 3", false, false},
                                           SaveCase{"NameServer", "dns_primary", "198.18.0.53", false, false},
                                           SaveCase{"SegmentSize", "tcp_maxseg", "1200", true, true},
                                           SaveCase{"HttpPort", nullptr, nullptr, true, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SaveKeepsWebConnections, KeepAliveAndQueuedClientsGoOnAcrossSaves)
{
    addPeerAddress("198.18.0.3");
    ASSERT_TRUE(startServer());
    // Every slot taken, one client more in the kernel's queue, one
    // keep-alive connection among them that asks again after the saves.
    std::vector<int> held;
    for (int i = 0; i < kMaxHttpConnections; ++i) {
        int s = connectFromPeer("198.18.0.2", kHttp, i % 2 ? "198.18.0.3" : "198.18.0.1");
        ASSERT_GE(s, 0);
        held.push_back(s);
    }
    ASSERT_TRUE(waitUntil([] { return HttpRequest::live.load() == kMaxHttpConnections; }));
    int queued = connectFromPeer("198.18.0.2", kHttp, "198.18.0.3");
    ASSERT_GE(queued, 0);
    writeAll(queued, "GET /raw/a.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    writeAll(held[0], "GET /raw/a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(Reply(readUntilClose(held[0], 1000, &closed)).body, "hello file\n");
    EXPECT_FALSE(closed);
    paramSet(pk::sys_name, "Hall 3");
    for (int i = 0; i < 5; ++i)
        save();
    writeAll(held[0], "GET /raw/page.html HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Reply(readUntilClose(held[0], 3000, &closed)).statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(closed);
    // Served when the first of the silent ones is given up.
    const Reply r(readUntilClose(queued, 10000, &closed));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "hello file\n");
}
