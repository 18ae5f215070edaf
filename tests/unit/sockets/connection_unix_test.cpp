// Local datagram sockets: names, stale files and live servers, clients
// that wait for their server.
#include "connection.h"
#include "paths.h"
#include "sock_harness.h"
#include "task.h"

#include <gtest/gtest.h>
#include <cstring>
#include <sys/un.h>

#include <set>
#include <thread>

using namespace th;

namespace {
bool exists(const std::string& p)
{
    // Only existence is checked, not whether the file is a socket or is in use.
    return access(p.c_str(), F_OK) == 0;
}

// A socket file nobody listens on any more.
void staleFile(const std::string& path)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must fit in sun_path, 108 bytes on Linux including the terminating null.
    std::strcpy(a.sun_path, path.c_str());
    // Binding creates the socket file. Closing the socket leaves the file behind with nobody
    // receiving on it.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
}

}  // namespace

class UnixSock : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/unixsock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(sh("mkdir -p " + dir + "/var"), 0);
        // APPLIANCE_ROOT points at the fresh directory, and reloadApplianceRoot makes generated
        // socket names land in its var, as GeneratedNamesNeverClash checks.
        setenv("APPLIANCE_ROOT", dir.c_str(), 1);
        reloadApplianceRoot();
    }
    void TearDown() override
    {
        // Tasks a test started are ended before their directory is removed.
        endTasks();
        sh("rm -rf " + dir);
    }
    std::string dir;
};

TEST_F(UnixSock, GeneratedNamesNeverClash)
{
    constexpr int kPerThread = 100;
    std::vector<std::string> names[2];
    // Each thread opens 100 unnamed sockets and records a name only when openUnix succeeds.
    auto open = [&](int t) {
        for (int i = 0; i < kPerThread; ++i) {
            Connection* c = new Connection;
            if (c->openUnix(nullptr))
                names[t].push_back(reinterpret_cast<sockaddr_un*>(&c->local)->sun_path);
            delete c;
        }
    };
    std::thread a(open, 0), b(open, 1);
    a.join();
    b.join();
    std::set<std::string> all(names[0].begin(), names[0].end());
    all.insert(names[1].begin(), names[1].end());
    // 200 distinct names prove both that every open succeeded and that no two names clashed across
    // the threads.
    EXPECT_EQ(all.size(), size_t(2 * kPerThread));
    // Generated names start with dir/var/unixsock_, then the process id and a dash. The smallest
    // name in the set is checked.
    EXPECT_EQ(all.begin()->rfind(dir + "/var/unixsock_" + std::to_string(getpid()) + "-", 0), 0u) << *all.begin();
}

TEST_F(UnixSock, NameInUseIsReplaced)
{
    const std::string path = dir + "/srv";
    staleFile(path);
    Connection c;
    // A file already at the name does not stop openUnix from binding it.
    EXPECT_TRUE(c.openUnix(path.c_str()));
    EXPECT_EQ(c.family, AF_UNIX);
}

TEST_F(UnixSock, OverlongNameFails)
{
    Connection c;
    // Five characters of "/tmp/" plus 103 fill all 108 bytes of sun_path and leave no room for the
    // null, so the open fails and fd stays -1.
    EXPECT_FALSE(c.openUnix(("/tmp/" + std::string(103, 'n')).c_str()));  // 108 characters
    EXPECT_EQ(c.fd, -1);
    // 106 minus the directory's length in n characters plus the slash makes 107, which leaves
    // exactly one byte for the null.
    EXPECT_TRUE(c.openUnix((dir + "/" + std::string(size_t(106 - dir.size()), 'n')).c_str()));  // 107
}

TEST_F(UnixSock, StaleServerFileIsRemoved)
{
    const std::string path = dir + "/stale";
    staleFile(path);
    Connection c;
    ASSERT_TRUE(c.openUnix(nullptr));
    // Connecting to a file with no receiver fails, and connectUnix is expected to delete that
    // file.
    EXPECT_FALSE(c.connectUnix(path.c_str()));
    EXPECT_FALSE(exists(path));
}

TEST_F(UnixSock, LiveServerFileStaysWhenConnectFails)
{
    // A live stream server: a datagram client cannot connect, but the
    // socket file is in use and must stay.
    const std::string path = dir + "/live";
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    Connection c;
    ASSERT_TRUE(c.openUnix(nullptr));
    EXPECT_FALSE(c.connectUnix(path.c_str()));
    EXPECT_TRUE(exists(path));
    close(s);
}

TEST_F(UnixSock, ClientOutsideATaskIsNull)
{
    // Called from the test's own thread rather than from a task, newUnixClient returns null.
    EXPECT_EQ(Connection::newUnixClient((dir + "/none").c_str()), nullptr);
}

TEST_F(UnixSock, ClientWaitsForALateServer)
{
    const std::string path = dir + "/ctrl";
    auto p = std::make_shared<Probe>();
    std::string got;
    // The client task starts before any server exists, so newUnixClient has to keep trying until
    // the socket file appears.
    startTask(p, [&](FnTask*) {
        Connection* c = Connection::newUnixClient(path.c_str());
        if (!c)
            return -1;
        int n = c->sendDatagram("PING", 4, false);
        // A client made by newUnixClient is released through deleteUnix, not delete.
        Connection::deleteUnix(c);
        return n;
    });
    usleep(1200000);  // the client has tried a few times by now
    Peer server;
    ASSERT_TRUE(server.start({"socat", "-u", "UNIX-RECVFROM:" + path, "-"}));
    // The task must finish within 8 s of the late start, with sendDatagram having sent all 4 bytes
    // and socat printing them.
    ASSERT_TRUE(p->waitFor(&Probe::finished, 8000));
    EXPECT_EQ(p->result, 4);
    EXPECT_TRUE(server.waitOutput("PING"));
}
