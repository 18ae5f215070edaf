// The POP3 poll at its real read limits (about a minute): a server that
// goes silent in the middle of a message ends the poll with QUIT once the
// 60 s line limit has passed, and no sooner.
#include "mail_fixture.h"
#include "scripted_pop3.h"
#include "sim_ticks_env.h"

#include "mail.h"
#include "notify_task.h"
#include "param_access.h"
#include "sock_harness.h"
#include "strutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

const auto* const g_simTicks = ::testing::AddGlobalTestEnvironment(new SimTicksEnvironment("pop3slow"));

}  // namespace

class Pop3PeerSlow : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        ASSERT_TRUE(net.up());
        paramSet(pk::ip_addr, "198.18.0.2");
        paramSet(pk::pop3, "on");
        paramSet(pk::pop3_srv, "198.18.0.1");
        paramSet(pk::pop3_usr, "tester");
        paramSet(pk::pop3_pwd, "Secret-42");
        paramSet(pk::pop3_sec, "0");
        paramSet(pk::pop3_port, "110");
        paramSet(pk::sessKeys, "off");
        Mail::p3Err = 0;
    }
    void TearDown() override
    {
        paramSet(pk::pop3, "off");
        th::endTasks();
        MailFixture::TearDown();
    }
    th::PeerNet net;
};

TEST_F(Pop3PeerSlow, SilenceInAMessageEndsThePollAfterTheLineLimit)
{
    // The limits as the product has them.
    ASSERT_EQ(Mail::lineTicks, 6000);
    ASSERT_EQ(MailLink::prefixTicks, 6000);
    pop3test::ScriptedPop3 s;
    // The headers begin and never end: no "." line comes.
    ASSERT_TRUE(s.start(net, "+OK ready\r\n",
                        {{"STAT", "+OK 1 200\r\n"},
                         {"LIST", "+OK\r\n1 200\r\n.\r\n"},
                         {"TOP 1", "+OK\r\nFrom: admin@example.test\r\nSubject: cmd: get"}}));
    Notify n(false);
    bool ok = true;
    auto probe = std::make_shared<th::Probe>();
    const auto t0 = std::chrono::steady_clock::now();
    th::startTask(probe, [&](th::FnTask*) {
        ok = n.pop3Session();
        return 0;
    });
    ASSERT_TRUE(probe->waitFor(&th::Probe::finished, 180000));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.stop();
    std::printf("the poll ended after %.1f s\n", took);
    EXPECT_FALSE(ok);
    EXPECT_GE(took, 59.0);
    EXPECT_LE(took, 120.0);
    std::string all;
    for (const std::string& h : s.heard())
        all += h + "\n";
    EXPECT_NE(all.find("TOP 1"), std::string::npos) << all;
    EXPECT_NE(all.find("QUIT"), std::string::npos) << all;
    // The message is not taken as read: nothing of it was handled.
    EXPECT_EQ(all.find("RETR"), std::string::npos) << all;
}
