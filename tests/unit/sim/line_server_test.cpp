/*
 * Tests LineServer over a Unix socket in a fresh temporary folder. The handler records each line
 * under a mutex and answers it wrapped in brackets. Because the answers come from another thread,
 * settle() sends an empty line from a throwaway client and waits for its "[]", which shows that
 * earlier writes have been read. Cases cover lines split or joined across writes, carriage
 * returns, the length limit, per-client partial lines, client loss, stop, restart over a stale
 * socket file and path limits.
 */
#include "../../../src/sim/line_server.h"
#include "line_client.h"
#include <gtest/gtest.h>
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

class SimLineServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place, so each test gets its own folder and socket
        // path.
        char tmpl[] = "/tmp/ls.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/ctl";
    }
    void TearDown() override
    {
        // The server is destroyed before its folder is removed, so its socket is closed first.
        server_.reset();
        std::filesystem::remove_all(dir_);
    }
    // maxLine 0 means no limit: the 5000-character line is served whole.
    void start(size_t maxLine = 0)
    {
        server_.reset(new LineServer(maxLine));
        // The handler runs on the server's thread, hence the lock. An empty line answers "[]",
        // which settle() relies on.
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
        LineClient probe(path_);
        ASSERT_TRUE(probe.ok());
        probe.send("\n");
        ASSERT_EQ(probe.line(), "[]");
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
    std::vector<std::string> answers;
};

class SimLineServerWrites : public SimLineServer, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SimLineServerWrites, AnswersEveryFinishedLineInOrder)
{
    start(GetParam().maxLine);
    // All writes go out on one connection, and answers are read only at the end, so their order is
    // the order the lines were finished in.
    LineClient c(path_);
    ASSERT_TRUE(c.ok());
    for (const std::string& w : GetParam().writes) {
        c.send(w);
        settle();
    }
    for (const std::string& want : GetParam().answers)
        EXPECT_EQ(c.line(), want);
}

// Far longer than any single read is likely to return, so the line must be joined from several
// reads.
const std::string kLong(5000, 'x');

// With limit 8, "12345678" is served, but a ninth character drops the line with "err line too
// long" and the next line "ab" is still served. Only a carriage return right before the newline is
// dropped, even when it arrives in a separate write; an inner one is kept.
INSTANTIATE_TEST_SUITE_P(
    SimLineServer, SimLineServerWrites,
    ::testing::Values(
        WriteCase{"OneLine", 0, {"a\n"}, {"[a]"}},
        WriteCase{"SeveralInOneWrite", 0, {"a\nb\n\nc\n"}, {"[a]", "[b]", "[]", "[c]"}},
        WriteCase{"SplitAcrossWrites", 0, {"ab", "c", "d\n"}, {"[abcd]"}},
        WriteCase{"RestKeptForNextWrite", 0, {"a\nb", "c\nd", "\n"}, {"[a]", "[bc]", "[d]"}},
        WriteCase{"CarriageReturnDropped", 0, {"a\r\n"}, {"[a]"}},
        WriteCase{"CarriageReturnInOtherWrite", 0, {"a\r", "\n"}, {"[a]"}},
        WriteCase{"InnerCarriageReturnKept", 0, {"a\rb\n"}, {"[a\rb]"}},
        WriteCase{"NoLimitKeepsLongLine", 0, {kLong, "\n"}, {"[" + kLong + "]"}},
        WriteCase{"AtLimitServed", 8, {"12345678", "\n"}, {"[12345678]"}},
        WriteCase{"OverLimitDroppedThenServing", 8, {"123456789", "ab\n"}, {"err line too long", "[ab]"}},
        WriteCase{"OverLimitInOneReadStillAnswersFinished", 8, {"a\n123456789"}, {"[a]", "err line too long"}}),
    [](const auto& i) { return std::string(i.param.name); });

// a's unfinished "a1" must survive b being served in between and join "a2" into "[a1a2]".
TEST_F(SimLineServer, ClientsKeepTheirOwnUnfinishedLine)
{
    start();
    LineClient a(path_), b(path_);
    ASSERT_TRUE(a.ok() && b.ok());
    a.send("a1");
    settle();
    b.send("b1\n");
    EXPECT_EQ(b.line(), "[b1]");
    a.send("a2\n");
    EXPECT_EQ(a.line(), "[a1a2]");
}

// The unfinished "half" dies with a's connection. seen() holds "done", the empty line from
// settle()'s probe, then "next", so the half line was never handed over or prepended.
TEST_F(SimLineServer, ClientGoneMidLineIsForgotten)
{
    start();
    LineClient a(path_);
    ASSERT_TRUE(a.ok());
    a.send("done\nhalf");
    EXPECT_EQ(a.line(), "[done]");
    a.close();
    settle();
    // b now gets a's old descriptor number.
    LineClient b(path_);
    ASSERT_TRUE(b.ok());
    b.send("next\n");
    EXPECT_EQ(b.line(), "[next]");
    EXPECT_EQ(seen(), (std::vector<std::string>{"done", "", "next"}));
}

// stop() must close an open connection that still holds a partial line, delete the socket file and
// refuse new connections.
TEST_F(SimLineServer, StopClosesClientsAndRemovesTheSocket)
{
    start();
    LineClient c(path_);
    ASSERT_TRUE(c.ok());
    c.send("half");
    settle();
    server_->stop();
    EXPECT_TRUE(c.closedByServer());
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_FALSE(LineClient(path_).ok());
}

// Binding and closing a socket leaves its file behind; start() must still bind at the same path.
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
    LineClient c(path_);
    ASSERT_TRUE(c.ok());
    c.send("x\n");
    EXPECT_EQ(c.line(), "[x]");
}

// 110 characters plus the folder exceed the 108 bytes of sun_path, so start() fails. Missing
// parent folders are created.
TEST_F(SimLineServer, MakesTheSocketFolderAndRefusesAnOverlongPath)
{
    LineServer s;
    EXPECT_FALSE(s.start(dir_ + "/" + std::string(110, 'p'), [](const std::string&) { return ""; }));
    path_ = dir_ + "/deeper/still/ctl";
    start();
    LineClient c(path_);
    ASSERT_TRUE(c.ok());
    c.send("x\n");
    EXPECT_EQ(c.line(), "[x]");
}

}  // namespace
