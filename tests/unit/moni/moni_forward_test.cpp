#include "moni.h"
#include "moni_fixture.h"
#include "moni_forward.h"
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <string>
#include "param_access.h"
#include "recording_task.h"

namespace {

// The queue on its own: no forwarder runs here.
class MoniLogForwardQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        MoniForwardLine l;
        while (moniForwardPop(&l)) {
        }
        drainCounter();
    }
    static void drainCounter()
    {
        uint64_t n;
        while (read(moniForwardFd(), &n, sizeof n) == sizeof n) {
        }
    }
    static bool readable()
    {
        pollfd p{moniForwardFd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }
    static MoniForwardLine make(int n)
    {
        MoniForwardLine l{};
        l.pri = 13;
        l.number = n;
        l.length = std::snprintf(l.text, sizeof l.text, "line %d\r\n", n);
        return l;
    }
};

TEST_F(MoniLogForwardQueue, DescriptorWakesTheForwarder)
{
    EXPECT_FALSE(readable());
    ASSERT_TRUE(moniForwardPush(make(1)));
    EXPECT_TRUE(readable());
}

TEST_F(MoniLogForwardQueue, OrderKeptAcrossManyWraps)
{
    constexpr int kBatch = kMoniForwardSlots - 56;  // never full, wraps every pass
    int pushed = 0, next = 0;
    for (int pass = 0; pass < 7; ++pass) {
        for (int i = 0; i < kBatch; ++i)
            ASSERT_TRUE(moniForwardPush(make(pushed++)));
        MoniForwardLine l;
        while (moniForwardPop(&l)) {
            ASSERT_EQ(l.number, next++);
            ASSERT_EQ(std::string(l.text, l.length), "line " + std::to_string(l.number) + "\r\n");
        }
    }
    EXPECT_EQ(next, pushed);
}

}  // namespace
