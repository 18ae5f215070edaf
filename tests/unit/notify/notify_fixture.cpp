#include "notify_fixture.h"
#include "ring.h"

Notify* fakeNotify()
{
    alignas(16) static unsigned char object[64];
    return reinterpret_cast<Notify*>(object);
}

void RingFixture::SetUp()
{
    emptyRing();
    noti = fakeNotify();
    notifyTid = -1;
}

void RingFixture::emptyRing()
{
    NotifyRing& r = notifyRing();
    pthread_mutex_lock(&r.mutex);
    for (NotiEvent& e : r.slots)
        e = NotiEvent{0, -1, "", "", "", ""};
    r.ringIndex = 0;
    r.mailPending = r.trapPending = r.mailInFlight = r.carried = 0;
    pthread_mutex_unlock(&r.mutex);
}

void RingFixture::TearDown()
{
    noti = nullptr;
    notifyTid = -1;
}

void RingFixture::fill(int n)
{
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(NotiRing::post(evDevAttached, i, "old manufacturer", "old product",
                                 "old serial", "old owner"));
}
