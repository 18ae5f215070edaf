#include "../../../src/sim/line_server.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

class Client {
public:
    explicit Client(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Client() { close(); }
    bool ok() const { return ok_; }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), (ssize_t)s.size()); }
    // Everything up to and with the n-th LF; less when the server stays
    // silent for two seconds or closes.
    std::string lines(int n)
    {
        std::string r;
        char c;
        pollfd p{fd_, POLLIN, 0};
        while (n > 0 && ::poll(&p, 1, 2000) == 1 && ::recv(fd_, &c, 1, 0) == 1) {
            r += c;
            n -= c == '\n';
        }
        return r;
    }
    // True when the server has closed this end.
    bool closedByServer()
    {
        char c;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 2000) == 1 && ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

class SimLineServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ls.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/ctl";
    }
    void TearDown() override
    {
        server_.reset();
        std::filesystem::remove_all(dir_);
    }
    void start(size_t maxLine = 0)
    {
        server_.reset(new LineServer(maxLine));
        ASSERT_TRUE(server_->start(path_, [this](const std::string& line) {
            std::lock_guard<std::mutex> lk(mu_);
            seen_.push_back(line);
            return "[" + line + "]";
        }));
    }
    // Returns once the server has read what was sent to it before (up to
    // one read's worth per client): a second client's answer comes only
    // after a poll that saw both.
    void settle()
    {
        Client probe(path_);
        ASSERT_TRUE(probe.ok());
        probe.send("\n");
        ASSERT_EQ(probe.lines(1), "[]\n");
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return seen_;
    }

    std::string dir_, path_;
    std::unique_ptr<LineServer> server_;
    std::mutex mu_;
    std::vector<std::string> seen_;
};

struct WriteCase {
    const char* name;
    size_t maxLine;
    std::vector<std::string> writes;  // each sent once the server has read the one before
    std::string answers;
};

class SimLineServerWrites : public SimLineServer, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SimLineServerWrites, AnswersEveryFinishedLineInOrder)
{
    start(GetParam().maxLine);
    Client c(path_);
    ASSERT_TRUE(c.ok());
    for (const std::string& w : GetParam().writes) {
        c.send(w);
        settle();
    }
    int want = 0;
    for (char ch : GetParam().answers)
        want += ch == '\n';
    EXPECT_EQ(c.lines(want), GetParam().answers);
}

const std::string kLong(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    SimLineServer, SimLineServerWrites,
    ::testing::Values(
        WriteCase{"OneLine", 0, {"a\n"}, "[a]\n"},
        WriteCase{"SeveralInOneWrite", 0, {"a\nb\n\nc\n"}, "[a]\n[b]\n[]\n[c]\n"},
        WriteCase{"SplitAcrossWrites", 0, {"ab", "c", "d\n"}, "[abcd]\n"},
        WriteCase{"RestKeptForNextWrite", 0, {"a\nb", "c\nd", "\n"}, "[a]\n[bc]\n[d]\n"},
        WriteCase{"CarriageReturnDropped", 0, {"a\r\n"}, "[a]\n"},
        WriteCase{"CarriageReturnInOtherWrite", 0, {"a\r", "\n"}, "[a]\n"},
        WriteCase{"InnerCarriageReturnKept", 0, {"a\rb\n"}, "[a\rb]\n"},
        WriteCase{"NoLimitKeepsLongLine", 0, {kLong, "\n"}, "[" + kLong + "]\n"},
        WriteCase{"AtLimitServed", 8, {"12345678", "\n"}, "[12345678]\n"},
        WriteCase{"OverLimitDroppedThenServing", 8, {"123456789", "ab\n"},
                  "err line too long\n[ab]\n"},
        WriteCase{"OverLimitInOneReadStillAnswersFinished", 8, {"a\n123456789"},
                  "[a]\nerr line too long\n"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SimLineServer, ClientsKeepTheirOwnUnfinishedLine)
{
    start();
    Client a(path_), b(path_);
    ASSERT_TRUE(a.ok() && b.ok());
    a.send("a1");
    settle();
    b.send("b1\n");
    EXPECT_EQ(b.lines(1), "[b1]\n");
    a.send("a2\n");
    EXPECT_EQ(a.lines(1), "[a1a2]\n");
}

TEST_F(SimLineServer, ClientGoneMidLineIsForgotten)
{
    start();
    Client a(path_);
    ASSERT_TRUE(a.ok());
    a.send("done\nhalf");
    EXPECT_EQ(a.lines(1), "[done]\n");
    a.close();
    settle();
    // b now gets a's old descriptor number.
    Client b(path_);
    ASSERT_TRUE(b.ok());
    b.send("next\n");
    EXPECT_EQ(b.lines(1), "[next]\n");
    EXPECT_EQ(seen(), (std::vector<std::string>{"done", "", "next"}));
}

TEST_F(SimLineServer, StopClosesClientsAndRemovesTheSocket)
{
    start();
    Client c(path_);
    ASSERT_TRUE(c.ok());
    c.send("half");
    settle();
    server_->stop();
    EXPECT_TRUE(c.closedByServer());
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_FALSE(Client(path_).ok());
}

TEST_F(SimLineServer, StartsOverAStaleSocketFileAndAfterStop)
{
    start();
    server_->stop();
    // A server that died without removing its socket leaves the file behind.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(stale);
    start();
    Client c(path_);
    ASSERT_TRUE(c.ok());
    c.send("x\n");
    EXPECT_EQ(c.lines(1), "[x]\n");
}

TEST_F(SimLineServer, MakesTheSocketFolderAndRefusesAnOverlongPath)
{
    LineServer s;
    EXPECT_FALSE(s.start(dir_ + "/" + std::string(110, 'p'), [](const std::string&) { return ""; }));
    path_ = dir_ + "/deeper/still/ctl";
    start();
    Client c(path_);
    ASSERT_TRUE(c.ok());
    c.send("x\n");
    EXPECT_EQ(c.lines(1), "[x]\n");
}

}  // namespace
