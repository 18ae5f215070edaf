// Running a list of service records: which starts run, which steps before
// the stop and which stops follow.
#include "service_record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {
// What the records did, in order: "+a" a start of a, "!a" its step before
// the stop, "-a" a stop of a.
std::string g_trace;
// The records whose start answers false.
std::string g_failing;

template <char N> bool startOf()
{
    g_trace += std::string("+") + N;
    return g_failing.find(N) == std::string::npos;
}
template <char N> void stopOf()
{
    g_trace += std::string("-") + N;
}
template <char N> void beforeStopOf()
{
    g_trace += std::string("!") + N;
}

template <char N> ServiceRecord recordOf(bool (*start)(), void (*stop)())
{
    ServiceRecord r = makeServiceRecord("", start, nullptr, nullptr, stop);
    r.beforeStop = beforeStopOf<N>;
    return r;
}

struct ListCase {
    const char* what;
    const char* failing;  // records whose start fails
    bool started;         // startServices' answer
    const char* trace;    // starts, the steps before the stop, then the stops
};

class ServiceListRun : public ::testing::TestWithParam<ListCase> {};

TEST_P(ServiceListRun, StopsOnlyWhatStarted)
{
    const ListCase& c = GetParam();
    g_trace.clear();
    g_failing = c.failing;
    ServiceRecord a = recordOf<'a'>(startOf<'a'>, stopOf<'a'>);
    // b starts nothing of its own, but has a stop.
    ServiceRecord b = recordOf<'b'>(nullptr, stopOf<'b'>);
    ServiceRecord c3 = recordOf<'c'>(startOf<'c'>, stopOf<'c'>);
    // d has only a step before the stop.
    ServiceRecord d = recordOf<'d'>(startOf<'d'>, nullptr);
    const ServiceList list = {&a, &b, &c3, &d};
    EXPECT_EQ(c.started, startServices(list));
    beforeStopServices(list);
    stopServices(list);
    EXPECT_EQ(c.trace, g_trace);
    // A second end finds nothing started.
    g_trace.clear();
    beforeStopServices(list);
    stopServices(list);
    EXPECT_EQ("", g_trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceListRun,
                         ::testing::Values(ListCase{"all start", "", true, "+a+c+d!a!b!c!d-c-b-a"},
                                           ListCase{"the first fails", "a", false, "+a"},
                                           ListCase{"a middle one fails", "c", false, "+a+c!a!b-b-a"},
                                           ListCase{"the last fails", "d", false, "+a+c+d!a!b!c-c-b-a"}),
                         [](const ::testing::TestParamInfo<ListCase>& info) {
                             std::string n;
                             for (const char* p = info.param.what; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// Two lists run one after the other, stopped as one: each record is
// stopped once, the later list's first.
TEST(ServiceListRun, ListsStartedApartStopTogether)
{
    g_trace.clear();
    g_failing.clear();
    ServiceRecord a = makeServiceRecord("a", startOf<'a'>, nullptr, nullptr, stopOf<'a'>);
    ServiceRecord c = makeServiceRecord("c", startOf<'c'>, nullptr, nullptr, stopOf<'c'>);
    ASSERT_TRUE(startServices({&a}));
    ASSERT_TRUE(startServices({&c}));
    stopServices({&a, &c});
    EXPECT_EQ("+a+c-c-a", g_trace);
}
}  // namespace
