// SNMP traps: the variables of a ring slot, the SNMPv3 header, which
// pending events leave and how the start is announced. The recording
// sender stands for the agent library.
#include "notify_task_fixture.h"
#include "build_settings.h"
#include "param_access.h"
#include "process_state.h"
#include "ticks.h"

#include <cstring>

namespace {

using Oid = std::vector<uint32_t>;

// The variable names of the tests are built from trapOid(0) with its trailing ".0" removed.
Oid trapOid(uint32_t sub)
{
    return {1, 3, 6, 1, 4, 1, uint32_t(APPLIANCE_SNMP_ENTERPRISE), 2, 51, sub};
}

// Each text is copied with snprintf, so longer inputs are truncated to the slot's field size and
// always end in a NUL.
NotiEvent slotOf(uint32_t event, int value, const char* t1 = "", const char* t2 = "", const char* t3 = "",
                 const char* t4 = "")
{
    NotiEvent e{event, value, "", "", "", ""};
    std::snprintf(e.text1, sizeof e.text1, "%s", t1);
    std::snprintf(e.text2, sizeof e.text2, "%s", t2);
    std::snprintf(e.text3, sizeof e.text3, "%s", t3);
    std::snprintf(e.text4, sizeof e.text4, "%s", t4);
    return e;
}

// "name=type:value" per variable, the header's clock-dependent tick left out.
std::vector<std::string> describe(const TrapVarList& l)
{
    // Each variable is written as ".a.b=<type char>:<value>". TimeTicks is written as "T" because
    // its value depends on the clock.
    std::vector<std::string> out;
    for (const TrapVar& v : l) {
        std::string s;
        for (uint32_t sub : v.name)
            s += "." + std::to_string(sub);
        s += "=" + std::string(1, char(v.type)) + ":";
        switch (v.type) {
        case TrapVar::OctetString: s += v.text; break;
        case TrapVar::ObjectId:
            for (uint32_t sub : v.oid)
                s += "." + std::to_string(sub);
            break;
        case TrapVar::TimeTicks: s += "T"; break;
        // Numbers and addresses land here; an address prints as its 32-bit integer.
        default: s += std::to_string(v.number);
        }
        out.push_back(s);
    }
    return out;
}

std::string name(const Oid& oid)
{
    std::string s;
    for (uint32_t sub : oid)
        s += "." + std::to_string(sub);
    return s;
}

using TrapList = TaskFixture;

// Only text4 is set ("alice"), and only the connect and disconnect texts append it. evParamBackup
// and the raw 0x4 both fall to number 1 with the unknown-event text.
TEST_F(TrapList, NumbersAndTextsOfEveryEvent)
{
    struct Case {
        uint32_t event;
        int number;
        const char* text;
    };
    const Case cases[] = {
        {evDevConnected, 5, "device connected: alice"},
        {evDevDisconnected, 6, "device disconnected: alice"},
        {evDevAttached, 3, "device attached"},
        {evDevDetached, 4, "device detached"},
        {evUsbPowerLimit, 19, "USB power consumption is over limit"},
        {evPowerSupply, 11, "power supply event"},
        {evSdIn, 12, " SDCard is plugged in"},
        {evSdOut, 13, " SDCard is plugged out"},
        {evSdMissing, 14, " SDCard is missing"},
        {evSdUnusable, 15, " SDCard is unusable"},
        {evSdWriteProtected, 16, " SDCard is write protected"},
        {evNetLink, 17, "network link event"},
        {evOverheat, 18, "Device warning overheating"},
        {evParamBackup, 1, "device unknown event"},
        {0x4, 1, "device unknown event"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.number, Notify::trapNumber(c.event));
        EXPECT_EQ(c.text, Notify::trapText(slotOf(c.event, 0, "", "", "", "alice")));
    }
}

TEST_F(TrapList, SnmpV1ListCarriesSlotTextsOnlyForDeviceEvents)
{
    // For example, if trapOid(0) names ".1.3.6.1.4.1.N.2.51.0", b is ".1.3.6.1.4.1.N.2.51".
    const std::string b = name(trapOid(0)).substr(0, name(trapOid(0)).size() - 2);
    struct Case {
        NotiEvent slot;
        std::vector<std::string> vars;
    };
    // Device attached and overheat carry .4, .6 and .8 from text1..text3, even when a text is
    // empty (".8=s:"). The other events carry only .1 to .3 and ignore their texts.
    const Case cases[] = {
        {slotOf(evDevAttached, 3, "maker", "thing", "serial"),
         {b + ".1=i:3", b + ".2=i:3", b + ".3=s:device attached", b + ".4=s:maker", b + ".6=s:thing",
          b + ".8=s:serial"}},
        {slotOf(evOverheat, 2, "cpu", "80", ""),
         {b + ".1=i:18", b + ".2=i:2", b + ".3=s:Device warning overheating", b + ".4=s:cpu", b + ".6=s:80",
          b + ".8=s:"}},
        {slotOf(evPowerSupply, 5, "ignored"), {b + ".1=i:11", b + ".2=i:5", b + ".3=s:power supply event"}},
        {slotOf(evSdIn, 0, "host"), {b + ".1=i:12", b + ".2=i:0", b + ".3=s: SDCard is plugged in"}},
        {slotOf(evNetLink, 1, "eth0"), {b + ".1=i:17", b + ".2=i:1", b + ".3=s:network link event"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vars[2]);
        // false asks for the SNMPv1 list, which starts with the event number as .1.
        EXPECT_EQ(c.vars, describe(Notify::trapVarbinds(c.slot, false)));
    }
}

TEST_F(TrapList, SnmpV3HeaderLeadsTheList)
{
    const std::string b = name(trapOid(0)).substr(0, name(trapOid(0)).size() - 2);
    paramSet(pk::ip_addr, "198.18.0.2");
    paramSet(pk::sys_descr, "");
    const NotiEvent e = slotOf(evDevDetached, 4, "maker", "thing", "serial");
    const std::vector<std::string> bare = describe(Notify::trapVarbinds(e, true));
    const std::vector<std::string> expected = {
        ".1.3.6.1.2.1.1.3.0=t:T",
        ".1.3.6.1.6.3.1.1.4.1.0=o:" + b + ".1",
        ".1.3.6.1.6.3.18.1.3.0=a:" + std::to_string((198u << 24) | (18u << 16) | 2u),
        b + ".2=i:4",
        b + ".3=s:device detached",
        b + ".4=s:maker",
        b + ".6=s:thing",
        b + ".8=s:serial",
    };
    EXPECT_EQ(expected, bare);
    // A non-empty sys_descr adds one variable right after the three header entries, so the list
    // grows by one.
    paramSet(pk::sys_descr, "rack 4");
    const std::vector<std::string> located = describe(Notify::trapVarbinds(e, true));
    ASSERT_EQ(expected.size() + 1, located.size());
    EXPECT_EQ(".1.3.6.1.2.1.1.6.0=s:rack 4", located[3]);
    // The uptime is the tick count in 32 bits.
    const int64_t before = getTicks();
    const TrapVar up = Notify::trapVarbinds(e, true)[0];
    EXPECT_GE(up.number, before & 0xffffffff);
    EXPECT_LE(up.number, 0xffffffffLL);
}

// The trap rules: a ring with events, the switches, the targets.
class TrapListRules : public TaskFixture {
protected:
    // Target 1 speaks v1 and target 2 has no version ("---"), so by default each event makes one
    // v1 call.
    void SetUp() override
    {
        TaskFixture::SetUp();
        noti = fakeNotify();
        paramSet(pk::trapversion_, 1, "v1");
        paramSet(pk::trapversion_, 2, "---");
    }
    // Numbers of the events the SNMPv1 traps carried (the .1 variable).
    std::vector<int> sentNumbers()
    {
        std::vector<int> out;
        for (const SentTrap& t : traps.taken())
            out.push_back(t.kind == '1' ? int(t.vars[0].number) : -t.kind);
        return out;
    }
    // Built with targets present and the recording sender, whose up flag and counter the tests
    // drive.
    Notify n{true, &traps};
};

TEST_F(TrapListRules, SwitchesDecideWhatLeavesAndTheRestStaysPending)
{
    paramSet(pk::trapusb, "off");
    paramSet(pk::trapsys, "off");
    paramSet(pk::trap_sdcard, "on");
    ASSERT_TRUE(NotiRing::post(evDevDetached, 1, "m", "p", "s"));
    ASSERT_TRUE(NotiRing::post(evOverheat, 0, "cpu"));
    ASSERT_TRUE(NotiRing::post(evUsbPowerLimit, 2));
    ASSERT_TRUE(NotiRing::post(evNetLink, 1));
    ASSERT_TRUE(NotiRing::post(evSdIn, 0, "host"));  // no SD card on this model
    // With trapusb and trapsys off, only overheat (18) and USB power limit (19) leave. Device
    // detached, network link and the SD event stay pending.
    EXPECT_TRUE(n.sendTraps(evOverheat, -1));
    EXPECT_EQ((std::vector<int>{18, 19}), sentNumbers());
    // The counter counts the two traps sent, not the five events posted.
    EXPECT_EQ(2, traps.counted());
    paramSet(pk::trapusb, "on");
    paramSet(pk::trapsys, "on");
    EXPECT_TRUE(n.sendTraps(evDevAttached, -1));
    // Turning the switches on lets the two held events leave on the next pass, in the order 4 then
    // 17.
    EXPECT_EQ((std::vector<int>{4, 17}), sentNumbers());
    // After the model changes, the pending SD-in event becomes eligible and leaves on its own.
    useProduct("287", 0x1000 | 0x200000);
    EXPECT_TRUE(n.sendTraps(evSdIn, -1));
    EXPECT_EQ((std::vector<int>{12}), sentNumbers());
    paramSet(pk::trap_sdcard, "off");
    ASSERT_TRUE(NotiRing::post(evSdOut, 0, "host"));
    // With trap_sdcard off the event is dropped: the call still succeeds but sends nothing.
    EXPECT_TRUE(n.sendTraps(evSdOut, -1));
    EXPECT_TRUE(sentNumbers().empty());
}

TEST_F(TrapListRules, WithoutAgentOrTargetsNothingLeaves)
{
    ASSERT_TRUE(NotiRing::post(evDevAttached, 1, "m", "p", "s"));
    // The agent is down: the bits wait for the next pass.
    traps.up = false;
    // With the agent down, the call fails, nothing is counted and the event stays pending.
    EXPECT_FALSE(n.sendTraps(evDevAttached, -1));
    EXPECT_EQ(0, traps.counted());
    traps.up = true;
    EXPECT_TRUE(n.sendTraps(evDevAttached, -1));
    EXPECT_EQ((std::vector<int>{3}), sentNumbers());
    // No trap target at start: the mask is cleared, nothing is sent.
    ASSERT_TRUE(NotiRing::post(evDevDetached, 1, "m", "p", "s"));
    // Constructed without targets, this instance fails but clears the pending event, so the later
    // pass on n finds nothing to send.
    Notify none(false);
    EXPECT_FALSE(none.sendTraps(evDevDetached, -1));
    EXPECT_TRUE(n.sendTraps(evDevDetached, -1));
    EXPECT_TRUE(sentNumbers().empty());
    // Neither target has a version: counted and cleared, nothing sent.
    paramSet(pk::trapversion_, 1, "---");
    ASSERT_TRUE(NotiRing::post(evDevDetached, 1, "m", "p", "s"));
    const int before = traps.counted();
    // When no target has a version, the event is still counted once and cleared, but no call is
    // made.
    EXPECT_TRUE(n.sendTraps(evDevDetached, -1));
    EXPECT_TRUE(sentNumbers().empty());
    EXPECT_EQ(before + 1, traps.counted());
}

// One call per version in use (the sender hands each call only to the
// targets of its version).
TEST_F(TrapListRules, TargetVersionsPickOneCallPerVersion)
{
    struct Case {
        const char* v1;
        const char* v2;
        std::string kinds;  // the calls per event
    };
    // Two v1 targets give a single '1', not two. Mixed versions give one call each, v1 first,
    // whichever target holds which.
    const Case cases[] = {
        {"v1", "---", "1"}, {"v1", "v1", "1"},  {"v3", "v3", "3"},
        {"v1", "v3", "13"}, {"v3", "v1", "13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.v1) + "/" + c.v2);
        paramSet(pk::trapversion_, 1, c.v1);
        paramSet(pk::trapversion_, 2, c.v2);
        ASSERT_TRUE(NotiRing::post(evDevAttached, 1, "m", "p", "s"));
        EXPECT_TRUE(n.sendTraps(evDevAttached, -1));
        std::string kinds;
        for (const SentTrap& t : traps.taken()) {
            kinds += t.kind;
            if (t.kind == '1') {
                // Generic 6 is the SNMPv1 enterprise-specific trap; the specific 51 matches the 51
                // in trapOid.
                EXPECT_EQ(6, t.generic);
                EXPECT_EQ(51, t.specific);
            }
        }
        EXPECT_EQ(c.kinds, kinds);
    }
}

// life 7 appears as the specific number of each 'e' start trap.
TEST_F(TrapListRules, StartIsColdOrWarm)
{
    paramSet(pk::life, "7");
    paramSet(pk::trapsys, "on");
    struct Case {
        int kickOff;
        const char* v1;
        const char* v2;
        std::string kinds;  // the calls, in order
        int generic;
        uint32_t v3Last;  // last sub-identifier of the SNMPv3 notification
    };
    // Mixed versions: one call per version; the start counts once.
    const Case cases[] = {
        {-1, "v1", "---", "e", 0, 0}, {0, "v1", "---", "e", 0, 0}, {3, "v1", "---", "e", 1, 0},
        {-1, "v3", "---", "3", 0, 1}, {3, "v3", "---", "3", 0, 2}, {3, "v1", "v3", "e3", 1, 2},
        {0, "v3", "v1", "e3", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kickOff) + " " + c.v1 + "/" + c.v2);
        KickOff = c.kickOff;
        paramSet(pk::trapversion_, 1, c.v1);
        paramSet(pk::trapversion_, 2, c.v2);
        const int before = traps.counted();
        EXPECT_TRUE(n.sendTraps(evRestart, -1));
        const std::vector<SentTrap> sent = traps.taken();
        ASSERT_EQ(c.kinds.size(), sent.size());
        // The start is counted once, even when two calls go out.
        EXPECT_EQ(before + 1, traps.counted());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(c.kinds[i], sent[i].kind);
            if (sent[i].kind == 'e') {
                EXPECT_EQ(c.generic, sent[i].generic);
                EXPECT_EQ(7, sent[i].specific);
            } else {
                ASSERT_GE(sent[i].vars.size(), 3u);
                EXPECT_EQ(TrapVar::TimeTicks, sent[i].vars[0].type);
                EXPECT_EQ((Oid{1, 3, 6, 1, 6, 3, 1, 1, 5, c.v3Last}), sent[i].vars[1].oid);
            }
        }
    }
    // trapsys off: no start trap.
    paramSet(pk::trapsys, "off");
    // With trapsys off the start is not announced, yet the call still reports success.
    EXPECT_TRUE(n.sendTraps(evRestart, -1));
    EXPECT_TRUE(traps.taken().empty());
}

}  // namespace
