// The SMTP client's line level: the reply reader over whole and split
// reads, the link's reads against a socket pair (garbage, close, silence),
// and the DATA writer's line ends and dot-stuffing.
#include "mail.h"
#include "tcp.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// A link whose connection is one end of a socket pair; the test holds the
// other end as the server.
class PairLink {
public:
    PairLink()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        link.conn = new TcpConnection(nullptr, nullptr, -1);
        link.conn->fd = sv[0];
        link.conn->state = Connection::Connected;
        link.isSmtp = true;
        server = sv[1];
    }
    ~PairLink()
    {
        // The link closes and frees its connection.
        if (server >= 0)
            close(server);
    }
    void say(const std::string& s) { ASSERT_EQ(write(server, s.data(), s.size()), ssize_t(s.size())); }
    std::string heard()
    {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(server, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return out;
            out.append(buf, size_t(n));
        }
    }
    MailLink link;
    int server = -1;
};

class SmtpClientLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        MailLink::replyTicks = 30;
        MailLink::prefixTicks = 30;
    }
    void TearDown() override
    {
        MailLink::replyTicks = 3000;
        MailLink::prefixTicks = 6000;
    }
};

}  // namespace

TEST(SmtpClientReply, CodeOfTheFinalLine)
{
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        int code;  // -1: still waiting after the last read
    };
    const Case cases[] = {
        {"greeting", {"220 mail.test ESMTP\r\n"}, 220},
        {"code and CR", {"250\r\n"}, 250},
        {"multi-line EHLO",
         {"250-mail.test\r\n250-SIZE 33554432\r\n250-8BITMIME\r\n250-STARTTLS\r\n250 HELP\r\n"},
         250},
        {"split inside the code", {"2", "5", "0 ok\r\n"}, 250},
        {"split inside CR LF", {"250-a\r", "\n354 go\r\n"}, 354},
        {"continuation then final in another read", {"250-a\r\n250-b\r\n", "235 ok\r\n"}, 235},
        {"lines without three digits skipped", {"hello\r\n25x\r\n-1\r\n\r\n421 bye\r\n"}, 421},
        {"a fourth digit ends the code", {"2500 x\r\n"}, 250},
        {"only continuation lines", {"250-a\r\n250-b\r\n"}, -1},
        {"bare LF is no line end", {"xx\n250 ok\r\n"}, -1},
        {"empty", {""}, -1},
    };
    for (const Case& c : cases) {
        SmtpReplyReader r;
        int code = -1;
        for (const std::string& read : c.reads) {
            code = r.feed(read.data(), int(read.size()));
            if (code >= 0)
                break;
        }
        EXPECT_EQ(code, c.code) << c.name;
    }
}

TEST_F(SmtpClientLink, ReadsAReplyOverSeveralReads)
{
    PairLink p;
    std::thread server([&] {
        p.say("250-mail.test\r\n25");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.say("0-SIZE\r\n250 HELP\r\n");
    });
    MailLink::replyTicks = 300;
    ioBuffer buf;
    EXPECT_EQ(p.link.readReply(buf, MailLink::replyTicks), 250);
    server.join();
    buf.release();
}

TEST_F(SmtpClientLink, FailsOnCloseAndSilence)
{
    {
        PairLink p;
        p.say("250-half a reply\r\n");
        shutdown(p.server, SHUT_WR);
        ioBuffer buf;
        EXPECT_EQ(p.link.readReply(buf, MailLink::replyTicks), -1);
        buf.release();
    }
    {
        PairLink p;
        ioBuffer buf;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p.link.readReply(buf, MailLink::replyTicks), -1);
        EXPECT_EQ(p.link.command("NOOP\r\n", "250"), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        buf.release();
    }
    {
        // A server that trickles garbage, one byte at a time, is cut off
        // by the same limit.
        PairLink p;
        std::atomic<bool> stop{false};
        std::thread server([&] {
            while (!stop) {
                p.say("x");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        ioBuffer buf;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p.link.readReply(buf, MailLink::replyTicks), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        stop = true;
        server.join();
        buf.release();
    }
}

TEST_F(SmtpClientLink, CommandByPrefix)
{
    struct Case {
        const char* reply;
        const char* expect;
        int result;
    };
    const Case cases[] = {
        {"334 VXNlcm5hbWU6\r\n", "334 VXNlcm5hbWU6", 0},
        {"334 dXNlcm5hbWU6\r\n", "334 VXNlcm5hbWU6", -2},  // other letter case
        {"334 VXNl", "334 VXNlcm5hbWU6", -2},               // shorter than the prefix
        {"+OK ready\r\n", "+OK", 0},
    };
    for (const Case& c : cases) {
        PairLink p;
        p.say(c.reply);
        EXPECT_EQ(p.link.command("auth login\r\n", c.expect), c.result) << c.reply;
        EXPECT_EQ(p.heard(), "auth login\r\n");
    }
    PairLink p;
    p.say("354 go ahead\r\n");
    EXPECT_EQ(p.link.command("DATA\r\n", nullptr), 354);
    // Nothing to send on: -3.
    MailLink closed;
    EXPECT_EQ(closed.command("DATA\r\n", nullptr), -3);
    EXPECT_FALSE(closed.quit());
}

TEST(SmtpClientData, LineEndsAndDots)
{
    struct Case {
        const char* name;
        std::vector<std::string> puts;
        std::string sent;
    };
    const Case cases[] = {
        {"CR LF kept", {"a\r\nb\r\n"}, "a\r\nb\r\n"},
        {"bare LF", {"a\nb\n"}, "a\r\nb\r\n"},
        {"bare CR", {"a\rb"}, "a\r\nb"},
        {"CR CR LF", {"a\r\r\nb"}, "a\r\n\r\nb"},
        {"CR LF split over two puts", {"a\r", "\nb"}, "a\r\nb"},
        {"dot at the start", {".x\r\n"}, "..x\r\n"},
        {"lone dot line", {"a\r\n.\r\nb"}, "a\r\n..\r\nb"},
        {"dot after a bare LF", {"a\n.\n"}, "a\r\n..\r\n"},
        {"dot after split line end", {"a\r\n", ".", "b"}, "a\r\n..b"},
        {"dot inside a line", {"a.b\r\n"}, "a.b\r\n"},
        {"injected commands",
         {"x\r\n.\r\nMAIL FROM:<a@b.test>\r\n"},
         "x\r\n..\r\nMAIL FROM:<a@b.test>\r\n"},
    };
    for (const Case& c : cases) {
        PairLink p;
        SmtpDataWriter w(p.link);
        for (const std::string& s : c.puts)
            EXPECT_TRUE(w.put(s.data(), int(s.size())));
        EXPECT_TRUE(w.flush());
        EXPECT_EQ(p.heard(), c.sent) << c.name;
    }
}

TEST(SmtpClientData, LongTextCrossesChunks)
{
    PairLink p;
    // Lines of dots around the writer's chunk size.
    std::string in, want;
    for (int i = 0; i < 3000; ++i) {
        in += ".\n";
        want += "..\r\n";
    }
    SmtpDataWriter w(p.link);
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < want.size()) {
            ssize_t n = read(p.server, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
    });
    EXPECT_TRUE(w.put(in.data(), int(in.size())));
    EXPECT_TRUE(w.flush());
    reader.join();
    EXPECT_EQ(got, want);
}

TEST(SmtpClientData, AFailedSendFailsEveryLaterPut)
{
    MailLink closed;
    SmtpDataWriter w(closed);
    std::string big(10000, 'a');
    EXPECT_FALSE(w.put(big.data(), int(big.size())));
    EXPECT_FALSE(w.put("b"));
    EXPECT_FALSE(w.flush());
}
