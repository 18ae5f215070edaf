// A clean ring and a switch for notifications, shared by the ring tests.
#pragma once
#include "notify.h"
#include <gtest/gtest.h>

// A non-null notification object for `noti`; never dereferenced.
Notify* fakeNotify();

class RingFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Posts n events with full texts, so later posts overwrite old texts.
    static void fill(int n);
    // The ring as a process starts with it: every slot unused, no bit set.
    static void emptyRing();
};
