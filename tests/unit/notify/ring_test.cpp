#include "notify_fixture.h"
#include "recording_task.h"
#include "ring.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

class NotifyRingLock : public RingFixture {};

TEST_F(NotifyRingLock, WaiterGivesUpWhenNotificationsTurnOff)
{
    ASSERT_TRUE(NotiRing::lock());  // the consumer holds the ring for a pass
    std::atomic<int> result{-1};
    std::thread poster([&] { result = NotiRing::post(evSdIn, 0, "a", "b", "c", "d"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result.load(), -1) << "the poster must wait while the ring is held";
    noti = nullptr;
    poster.join();
    EXPECT_EQ(result.load(), 0);
    NotiRing::unlock();
    // Neither side keeps the mutex.
    NotifyRing& r = notifyRing();
    ASSERT_EQ(pthread_mutex_trylock(&r.mutex), 0);
    pthread_mutex_unlock(&r.mutex);
    EXPECT_EQ(r.mailPending, 0u);
}

TEST_F(NotifyRingLock, WaitingTaskGivesUpAndKeepsServingItsPipe)
{
    ASSERT_TRUE(NotiRing::lock());
    SeenMessages seen;
    std::atomic<int> result{-1};
    RecordingTask* t = new RecordingTask("poster", &seen, [&](RecordingTask*) {
        result = NotiRing::post(evSdIn, 0, "a", "b", "c", "d");
    });
    ASSERT_GT(t->start(0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    PipeMsg hup = pmDoHUp;
    t->post(&hup);
    EXPECT_EQ(seen.waitFor(1).size(), 1u) << "the waiting task handles its messages";
    EXPECT_EQ(result.load(), -1);
    noti = nullptr;
    for (int i = 0; i < 2000 && result.load() == -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(result.load(), 0);
    NotiRing::unlock();
    EXPECT_TRUE(endAllTasks());
    NotifyRing& r = notifyRing();
    ASSERT_EQ(pthread_mutex_trylock(&r.mutex), 0);
    pthread_mutex_unlock(&r.mutex);
}

TEST_F(NotifyRingLock, WaiterGetsTheRingAfterThePass)
{
    ASSERT_TRUE(NotiRing::lock());
    std::atomic<int> result{-1};
    std::thread poster([&] { result = NotiRing::post(evSdIn, 5, "a", "b", "c", "d"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    NotiRing::unlock();
    poster.join();
    EXPECT_EQ(result.load(), 1);
    ASSERT_TRUE(NotiRing::lock());
    EXPECT_EQ(NotiRing::slot(0).value, 5);
    NotiRing::unlock();
}

TEST_F(NotifyRingLock, LockFailsWhileOff)
{
    noti = nullptr;
    EXPECT_FALSE(NotiRing::lock());
    NotifyRing& r = notifyRing();
    ASSERT_EQ(pthread_mutex_trylock(&r.mutex), 0);
    pthread_mutex_unlock(&r.mutex);
}

// Each poster writes texts derived from (thread, sequence) so that a slot
// copied while another thread wrote it shows as inconsistent.
void makeTexts(int thread, int seq, char (&t1)[129], char (&t3)[33])
{
    std::snprintf(t1, sizeof t1, "poster %d event %d %0100d", thread, seq, seq);
    std::snprintf(t3, sizeof t3, "%d/%d", thread, seq);
}

class NotifyRingLoad : public RingFixture {};

TEST_F(NotifyRingLoad, ConsumerSeesEveryPostWholeAndOnce)
{
    constexpr int kPosters = 8;
    constexpr int kPosts = 400;
    // A poster posts its next event only when the consumer took the previous
    // one, so the ring (16 slots) never overwrites a pending event: every
    // post must then reach the consumer exactly once.
    std::atomic<int> acked[kPosters];
    for (auto& a : acked)
        a = -1;
    std::atomic<bool> stop{false};
    std::vector<std::vector<int>> seen(kPosters);
    int torn = 0;

    std::thread consumer([&] {
        while (!stop.load()) {
            if (!NotiRing::lock())
                break;
            for (int i = 0; i < NotiRing::kRingSlots; ++i) {
                if (!NotiRing::takeMailPending(i))
                    continue;
                const NotiEvent& e = NotiRing::slot(i);
                int thread = e.value / 100000, seq = e.value % 100000;
                char t1[129], t3[33];
                makeTexts(thread, seq, t1, t3);
                if (strcmp(e.text1, t1) || strcmp(e.text2, t1) || strcmp(e.text3, t3) ||
                    strcmp(e.text4, "-?-") || thread < 0 || thread >= kPosters) {
                    ++torn;
                    continue;
                }
                seen[thread].push_back(seq);
                acked[thread] = seq;
            }
            NotiRing::clearTrapPending(0xffff);
            NotiRing::unlock();
            std::this_thread::yield();
        }
    });
    std::atomic<int> done{0};
    std::atomic<int> refused{0};
    auto postAll = [&](int t) {
        for (int s = 0; s < kPosts; ++s) {
            char t1[129], t3[33];
            makeTexts(t, s, t1, t3);
            if (!NotiRing::post(evDevConnected, t * 100000 + s, t1, t1, t3, nullptr))
                ++refused;
            while (acked[t].load() != s)
                std::this_thread::yield();
        }
        ++done;
    };
    // Half the posters are tasks (they wait on their pipe between tries),
    // half plain threads (they sleep).
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t) {
        if (t % 2)
            posters.emplace_back(postAll, t);
        else
            ASSERT_GT((new RecordingTask("poster", nullptr, [&, t](RecordingTask*) { postAll(t); }))->start(0), 0);
    }
    for (auto& p : posters)
        p.join();
    while (done.load() != kPosters)
        std::this_thread::yield();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(endAllTasks());
    stop = true;
    consumer.join();

    EXPECT_EQ(torn, 0);
    for (int t = 0; t < kPosters; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kPosts)) << "poster " << t;
        for (int s = 0; s < kPosts; ++s)
            ASSERT_EQ(seen[t][s], s) << "poster " << t;
    }
    ASSERT_TRUE(NotiRing::lock());
    EXPECT_EQ(NotiRing::mailPending(), 0u);
    NotiRing::unlock();
}

TEST_F(NotifyRingLoad, TurningOffWhilePostersRunIsSafe)
{
    constexpr int kPosters = 8;
    std::atomic<bool> stop{false};
    std::atomic<long> refused{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t)
        posters.emplace_back([&, t] {
            std::string text(300, char('a' + t));
            while (!stop.load()) {
                if (!NotiRing::post(evDevDetached, t, text.c_str(), text.c_str(), nullptr, nullptr))
                    ++refused;
                if (noti.load() == nullptr && refused.load() > 1000)
                    break;
            }
        });
    std::thread consumer([&] {
        for (int pass = 0; pass < 50 && NotiRing::lock(); ++pass) {
            NotiRing::clearMailPending(NotiRing::mailPending());
            NotiRing::unlock();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    noti = nullptr;  // the notification task ends while events keep coming
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& p : posters)
        p.join();
    consumer.join();
    EXPECT_GT(refused.load(), 0);
    NotifyRing& r = notifyRing();
    ASSERT_EQ(pthread_mutex_trylock(&r.mutex), 0);
    pthread_mutex_unlock(&r.mutex);
}

}  // namespace
