// The server's model table, the hiding of per-device parameters and the
// periodic duties.
#include "server.h"
#include "periodic.h"
#include "param_access.h"
#include "paramdefs.h"
#include "ptable.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

struct SizeCase {
    uint32_t product;
    int ports;
    int maxDevs;
    std::vector<int> groups;  // ports 1.. (the rest 0)
};

class ModelSizeTable : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ModelSizeTable, TableRow)
{
    const SizeCase& c = GetParam();
    UsbModelSize s = usbModelSize(c.product, c.ports);
    EXPECT_EQ(s.maxDevs, c.maxDevs);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(s.groups[i], i < int(c.groups.size()) ? c.groups[size_t(i)] : 0) << "port " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(
    usbsrv_server, ModelSizeTable,
    ::testing::Values(SizeCase{287, 4, 10, {}}, SizeCase{294, 8, 16, {0, 0, 1, 1, 0, 0, 1, 1}},
                      SizeCase{295, 20, 40, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3}},
                      SizeCase{296, 1, 5, {}}, SizeCase{315, 2, 5, {}}, SizeCase{305, 4, 12, {}},
                      SizeCase{306, 20, 40, {}}, SizeCase{307, 13, 39, {}}, SizeCase{317, 4, 1, {}},
                      SizeCase{1000, 3, 3, {}}, SizeCase{1000, 50, 40, {}}));

struct HideCase {
    uint32_t product;
    int ports;
    int lastVisible;
};

// Every per-device parameter visible, as in a fresh process; what earlier
// tests of the process hid is hidden again afterwards.
class PerDeviceHiding : public ::testing::TestWithParam<HideCase> {
protected:
    void SetUp() override
    {
        int count = 0;
        Param* const* items = paramTable().items(&count);
        for (int i = 0; i < count; ++i) {
            if (!(items[i]->getFlags() & PF_PERDEV))
                continue;
            if (items[i]->hidden())
                hidden_.push_back(items[i]);
            items[i]->removeFlags(PF_HIDDEN);
        }
    }
    void TearDown() override
    {
        int count = 0;
        Param* const* items = paramTable().items(&count);
        for (int i = 0; i < count; ++i)
            if (items[i]->getFlags() & PF_PERDEV)
                items[i]->removeFlags(PF_HIDDEN);
        for (Param* p : hidden_)
            p->addFlags(PF_HIDDEN);
    }

private:
    std::vector<Param*> hidden_;
};

TEST_P(PerDeviceHiding, PerDeviceParametersBeyondTheTableAreHidden)
{
    const HideCase& c = GetParam();
    paramTable();
    hidePerDeviceParams(usbModelSize(c.product, c.ports).maxDevs);
    for (const char* key : {"usb_owner_", "usb_manu_", "usb_slot_", "usb_vendid_"}) {
        for (int n = 1; n <= 40; ++n)
            EXPECT_EQ(paramExists(key, n), n <= c.lastVisible) << key << n;
    }
    // Per-port and per-key families are no per-device parameters.
    EXPECT_TRUE(paramExists(pk::dsv_tag_, 20));
    EXPECT_TRUE(paramExists(pk::dsv_pkkey_, 40));  // per key, not per device
    // Code that owns a hidden parameter still reads it.
    EXPECT_EQ(paramText(pk::usb_owner_, 40), "-");
}

INSTANTIATE_TEST_SUITE_P(usbsrv_server_construction, PerDeviceHiding,
                         ::testing::Values(HideCase{295, 20, 40}, HideCase{296, 1, 5}));

// ---- periodic duties ----

struct Calls {
    int heat = 0, current = 0, record = 0, kind = -1;
};
Calls g_calls;

void fakeHeat(int t[4])
{
    ++g_calls.heat;
    t[0] = 42;
}
void fakeCurrent(int c[4], int n[4])
{
    ++g_calls.current;
    c[1] = 500;
    n[1] = 2;
}
bool fakeRecord(int kind, const int* a, const int* b, const int* c)
{
    ++g_calls.record;
    g_calls.kind = kind;
    EXPECT_EQ(a[0], 42);
    EXPECT_TRUE((b[1] == 500 && c[1] == 2) || (b[1] == 0 && c[1] == 0));
    return true;
}

const UsbPeriodicHooks kFake{fakeHeat, fakeCurrent, fakeRecord};

TEST(usbsrv_server_periodic, Model296HasNoDuties)
{
    g_calls = {};
    UsbPeriodic p(296, kFake);
    for (int64_t t = 1; t < 800000; t += 997)
        p.pass(t);
    EXPECT_EQ(g_calls.heat + g_calls.current + g_calls.record, 0);
}

TEST(usbsrv_server_periodic, Model295NestsTheDutiesByTheirPeriods)
{
    g_calls = {};
    UsbPeriodic p(295, kFake);
    const int64_t t0 = 1000;
    p.pass(t0);  // first pass: every stamp is "never"
    EXPECT_EQ(g_calls.heat, 1);
    EXPECT_EQ(g_calls.current, 1);
    EXPECT_EQ(g_calls.record, 1);
    EXPECT_EQ(g_calls.kind, 2);
    p.pass(t0 + 100);  // not more than 100 ticks
    EXPECT_EQ(g_calls.heat, 1);
    p.pass(t0 + 101);
    EXPECT_EQ(g_calls.heat, 2);
    EXPECT_EQ(g_calls.current, 1);
    p.pass(t0 + 6000);  // 6000 since the current stamp: not more
    EXPECT_EQ(g_calls.current, 1);
    p.pass(t0 + 6102);  // heat due again, and 6102 since the current stamp
    EXPECT_EQ(g_calls.current, 2);
    EXPECT_EQ(g_calls.record, 1);
    p.pass(t0 + 360001);  // heat, current and hourly all due
    EXPECT_EQ(g_calls.current, 3);
    EXPECT_EQ(g_calls.record, 2);
    EXPECT_EQ(g_calls.kind, 2);
}

TEST(usbsrv_server_periodic, InnerDutyWaitsForAPassOfTheOuter)
{
    g_calls = {};
    UsbPeriodic p(295, kFake);
    p.pass(1000);
    p.pass(6990);  // heat runs; the current check is not due yet
    EXPECT_EQ(g_calls.heat, 2);
    p.pass(7010);  // the current check is due, but heat did not run
    EXPECT_EQ(g_calls.current, 1);
    p.pass(7091);
    EXPECT_EQ(g_calls.heat, 3);
    EXPECT_EQ(g_calls.current, 2);
}

TEST(usbsrv_server_periodic, Model287RecordsWithoutCurrentCheck)
{
    g_calls = {};
    UsbPeriodic p(287, kFake);
    p.pass(1000);
    EXPECT_EQ(g_calls.heat, 1);
    EXPECT_EQ(g_calls.current, 0);
    EXPECT_EQ(g_calls.record, 1);
}

}  // namespace
