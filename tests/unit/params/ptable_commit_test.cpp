/*
 * Tests what PTable::commit and commitAndSave report and what they set off: the result bits,
 * whether the parameter file is written, the log lines, and the calls recorded by the fixture's
 * effects object. Those calls cover ports, relay, fan, display, syslog forwarder, status LED and
 * backup mail. Each test sets parameters through FixtureTable's lookup, commits, and compares
 * fx.calls or fx.logs. fx.reset() between steps keeps each expectation to the calls of one commit,
 * and tests that look at files create a TempRoot first.
 */
#include "fixture.h"
#include "paths.h"
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

// One key, the text set on it, and the exact value commitAndSave must return for that single
// change.
struct BitsCase {
    const char* key;
    const char* text;
    int bits;
};

void PrintTo(const BitsCase& c, std::ostream* os)
{
    *os << c.key;
}

class ParamCommitBits : public ::testing::TestWithParam<BitsCase> {};

TEST_P(ParamCommitBits, ResultFollowsTheFlags)
{
    TempRoot root;
    FixtureTable t;
    const BitsCase& c = GetParam();
    ASSERT_TRUE(t[c.key]->set(c.text, -1));
    EXPECT_EQ(t.table.commitAndSave(), c.bits);
    // The file is expected on disk exactly when the returned bits include PT_SAVE, so the cases
    // whose bits lack it also show that no save took place.
    EXPECT_EQ(root.exists("/etc/params.dat"), (c.bits & PT_SAVE) != 0);
    // The commit clears the change mark, so a second commit finds nothing left and returns 0.
    EXPECT_FALSE(t[c.key]->isChanged());
    EXPECT_EQ(t.table.commit(), 0) << "nothing left";
}

INSTANTIATE_TEST_SUITE_P(Param, ParamCommitBits,
                         ::testing::Values(BitsCase{"relay_eves", "3", 0x80},
                                           BitsCase{"sw_features", "4096", 0x80},
                                           BitsCase{"dsv_port", "9300", 0x8b},
                                           BitsCase{"monitoring", "on", 0x89},
                                           BitsCase{"ip_setby", "dhcp", 0x8d}));

TEST(ParamCommit, HiddenChangeOnlyCounts)
{
    TempRoot root;
    FixtureTable t;
    t["dsv_port"]->addFlags(PF_HIDDEN);
    // The change goes in through setValue on a parameter now marked PF_HIDDEN: it still counts as
    // a change but asks for no save, so no file appears.
    static_cast<PInt*>(t["dsv_port"])->setValue(1);
    EXPECT_EQ(t.table.commitAndSave(), PT_CHANGED);
    EXPECT_FALSE(root.exists("/etc/params.dat"));
}

TEST(ParamCommit, ChangesAreLoggedSecretsWithoutValue)
{
    FixtureTable t;
    // moniflags 5 switches on the logging these lines belong to; moniflags is logged first
    // although it was set second, and monitoring's value appears in its displayed form "On".
    t["monitoring"]->setFromString("on");
    t["moniflags"]->setFromString("5");
    t.table.commit();
    ASSERT_EQ(t.fx.logs.size(), 2u);
    EXPECT_EQ(t.fx.logs[0], "4:286:Parameter: moniflags was changed:\"5\".");
    EXPECT_EQ(t.fx.logs[1], "4:286:Parameter: monitoring was changed:\"On\".");
    t.fx.reset();
    // admin_pwd gets its own message without its value, and the relay_eves change is not logged at
    // all, so exactly one line is expected.
    t["admin_pwd"]->setFromString("password1");
    t["relay_eves"]->setFromString("4");
    t.table.commit();
    ASSERT_EQ(t.fx.logs.size(), 1u);
    EXPECT_EQ(t.fx.logs[0], "4:283:Parameter: hidden parameter admin_pwd was changed.");
    t.fx.reset();
    // The new moniflags value already governs this commit: neither its own change nor the dsv_port
    // change is logged.
    t["moniflags"]->setFromString("1");
    t["dsv_port"]->setFromString("9300");
    t.table.commit();
    EXPECT_EQ(t.fx.logs.size(), 0u) << "the category is off now";
}

TEST(ParamCommit, PortPower)
{
    FixtureTable t;
    // The key's suffix counts from 1 and the port index from 0, so dsv_ppwr_3 drives port 2; "off"
    // also sets the port LED, while "fail" only switches the port.
    t["dsv_ppwr_3"]->setFromString("off");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"switchPort 2 off", "setPortLed 2 0 0"}));
    t.fx.reset();
    t["dsv_ppwr_3"]->setFromString("fail");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"switchPort 2 off"})) << "fail keeps the LED";
    t.fx.reset();
    // With fx.ports at 2, dsv_ppwr_3 no longer reaches a port; port 1 is switched off and
    // committed first so that switching it on is a real change.
    t.fx.ports = 2;
    t["dsv_ppwr_1"]->setFromString("off");
    t.table.commit();
    t.fx.reset();
    t["dsv_ppwr_1"]->setFromString("on");
    t["dsv_ppwr_3"]->setFromString("on");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"switchPort 0 on", "setPortLed 0 0 0"}))
        << "port 3 is beyond the physical ports";
}

TEST(ParamCommit, RelayModes)
{
    FixtureTable t;
    // relay_eves is committed on its own first, so the next commit changes only relay_on and the
    // relay follows it with setRelay on.
    t["relay_eves"]->setFromString("7");
    t.table.commit();
    t["relay_on"]->setFromString("on");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"setRelay on"})) << "fix follows relay_on";

    t.fx.reset();
    // Switching relay_ctrl to eve drives the relay off and resets relay_eves to 0.
    t["relay_ctrl"]->setFromString("eve");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"setRelay off"}));
    EXPECT_EQ(t["relay_eves"]->stored(), "0");

    t.fx.reset();
    // In eve mode changes to relay_on and relay_stat_net give no call; only relay_eve_net reaches
    // the relay.
    t["relay_on"]->setFromString("off");
    t["relay_stat_net"]->setFromString("neton");
    t.table.commit();
    EXPECT_TRUE(t.fx.calls.empty()) << "eve mode ignores relay_on and relay_stat_";
    t["relay_eve_net"]->setFromString("neton");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"setRelay off"}));

    t.fx.reset();
    // In stat mode the roles swap: relay_eve_net is ignored and relay_stat_net drives the relay.
    t["relay_ctrl"]->setFromString("stat");
    t.table.commit();
    t.fx.reset();
    t["relay_eve_net"]->setFromString("off");
    t.table.commit();
    EXPECT_TRUE(t.fx.calls.empty());
    t["relay_stat_net"]->setFromString("off");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"setRelay off"}));
}

TEST(ParamCommit, Fan)
{
    FixtureTable t;
    t["fan_on"]->setFromString("on");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"fanControl on"}));
}

TEST(ParamCommit, DisplayCodes)
{
    FixtureTable t;
    // The default code is shown with a second argument of 0.
    t["disp_def"]->setFromString("A1");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"show A1 0"}));

    t.fx.reset();
    // Switching disp_pwr off shows E1 with 0x8; switching it back on shows E1 with 0x27, which is
    // 0x24 with the fixture's dots 0x3 set.
    t["disp_pwr"]->setFromString("off");
    t.table.commit();
    t.fx.dots = 0x3;
    t["disp_pwr"]->setFromString("on");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"show E1 0x8", "show E1 0x27"}));

    t.fx.reset();
    // E5 trace: off gives 0x8; on with the same link word gives nothing; after linkWord becomes 1,
    // off gives 0x8 and on gives 0x24; with no active interface, off gives 0x8 and on gives
    // nothing.
    t["disp_lnk"]->setFromString("off");
    t.table.commit();
    t["disp_lnk"]->setFromString("on");
    t.table.commit();  // link word unchanged: no error
    t.fx.linkWord = 1;
    t["disp_lnk"]->setFromString("off");
    t.table.commit();
    t["disp_lnk"]->setFromString("on");
    t.table.commit();
    t.fx.haveIface = false;
    t["disp_lnk"]->setFromString("off");
    t.table.commit();
    t["disp_lnk"]->setFromString("on");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"show E5 0x8", "show E5 0x8", "show E5 0x24",
                                                    "show E5 0x8"}))
        << "E5 needs a link change on an active interface";

    // With fx.display false no show call is made for any code.
    t.fx.display = false;
    t.fx.reset();
    t["disp_def"]->setFromString("B2");
    t.table.commit();
    EXPECT_TRUE(t.fx.calls.empty()) << "no display";
}

struct SdCase {
    int first;          // slot state
    const char* second; // code shown, or none
};

void PrintTo(const SdCase& c, std::ostream* os)
{
    *os << "state" << c.first;
}

class ParamCommitSdDisplay : public ::testing::TestWithParam<SdCase> {};

TEST_P(ParamCommitSdDisplay, CodeBySlotState)
{
    FixtureTable t;
    t.fx.slot = GetParam().first;
    t["disp_sdc"]->setFromString("off");
    t.table.commit();
    // Turning disp_sdc off shows E2, E3 and E4 with 0x8 whatever the slot state; turning it on
    // shows only the state's code: 0 gives E4, 1 gives E2, 2 gives E3 and 3 none.
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"show E2 0x8", "show E3 0x8", "show E4 0x8"}));
    t.fx.reset();
    t["disp_sdc"]->setFromString("on");
    t.table.commit();
    std::vector<std::string> want;
    if (GetParam().second)
        want.push_back(std::string("show ") + GetParam().second + " 0x24");
    EXPECT_EQ(t.fx.calls, want);
}

INSTANTIATE_TEST_SUITE_P(Param, ParamCommitSdDisplay,
                         ::testing::Values(SdCase{0, "E4"}, SdCase{1, "E2"}, SdCase{2, "E3"},
                                           SdCase{3, nullptr}));

TEST(ParamCommit, SyslogForwarder)
{
    FixtureTable t;
    // Switching on and setting the server in one commit posts, starts and posts again.
    t["syslogng"]->setFromString("on");
    t["syslogng_srv"]->setFromString("198.18.0.1");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"postSysLogNg", "startSysLogNg", "postSysLogNg"}))
        << "switched on with a server: it starts when saved, monitoring on or off";
    t.fx.reset();
    t["syslogng_srv"]->setFromString("198.18.0.2");
    t.table.commit();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"postSysLogNg"})) << "a running one reloads";
    t.fx.reset();
    // A change to an unrelated key leaves the forwarder alone.
    t["dsv_port"]->setFromString("9300");
    t.table.commit();
    EXPECT_TRUE(t.fx.calls.empty());
}

TEST(ParamCommit, StatusLedKeys)
{
    FixtureTable t;
    for (const char* k : {"snmpv1", "sessKeys", "http_allowed", "dsv_sec"}) {
        t.fx.reset();
        Param* p = t[k];
        // Each key is flipped from whatever state it has, so the commit always sees a real change;
        // each key alone must give exactly one showWlanLed.
        p->setFromString(p->isOn() ? "off" : "on");
        t.table.commit();
        EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"showWlanLed"})) << k;
    }
}

// The copy a backup mail carries is the parameter file as saved by the
// commit that asked for it: the change is in it.
TEST(BackupMailAfterSave, CopyIsTheSavedFile)
{
    TempRoot root;
    FixtureTable t;
    // A first save gives a baseline, so the file saved later must differ from it and hold the new
    // port.
    t.table.save();
    const std::string before = root.read("/etc/params.dat");
    t.fx.notifyExists = true;
    // With notifyExists set and notibup_2 on, the saving commit creates a temporary file, copies
    // the parameter file into it and posts the backup.
    t["notibup_2"]->setFromString("on");
    t["dsv_port"]->setFromString("9300");
    t.table.commitAndSave();
    EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"tempFile", "copyFileToFd", "postBackup"}));
    ASSERT_EQ(t.fx.backupFds.size(), 1u);
    const std::string saved = root.read("/etc/params.dat");
    EXPECT_NE(saved, before);
    EXPECT_NE(saved.find("9300"), std::string::npos);
    // The buffer is 10 bytes longer than the saved file, so a copy with extra bytes would read
    // back longer and fail the comparison. pread at offset 0 reads from the start wherever the
    // copy left the descriptor's offset.
    std::string copy(saved.size() + 10, '\0');
    const ssize_t n = pread(t.fx.backupFds[0], &copy[0], copy.size(), 0);
    ASSERT_GE(n, 0);
    copy.resize(size_t(n));
    EXPECT_EQ(copy, saved);
}

TEST(BackupMailAfterSave, WhenACopyIsMailed)
{
    // notifyTask feeds fx.notifyExists, save picks commitAndSave over commit, and copied says
    // whether any call is expected after the case's change.
    struct Case {
        const char* name;
        bool notifyTask;
        const char* key;
        const char* value;
        bool save;
        bool copied;
    };
    const Case cases[] = {
        {"saved change", true, "dsv_port", "9301", true, true},
        {"only a volatile change", true, "relay_eves", "3", true, false},
        {"no notification task", false, "dsv_port", "9302", true, false},
        // Committed but not yet saved: the copy waits for the file.
        {"commit without a save", true, "dsv_port", "9303", false, false},
    };
    for (const Case& c : cases) {
        TempRoot root;
        FixtureTable t;
        t.table.save();
        t.fx.notifyExists = c.notifyTask;
        // notibup_1 is switched on and saved first, and the calls are cleared, so the case's own
        // change is the only thing that can send a copy.
        t["notibup_1"]->setFromString("on");
        t.table.commitAndSave();
        t.fx.reset();
        t[c.key]->setFromString(c.value);
        if (c.save)
            t.table.commitAndSave();
        else
            t.table.commit();
        EXPECT_EQ(!t.fx.calls.empty(), c.copied) << c.name;
        if (!c.save) {
            // The next save of the file brings it.
            t.table.save();
            EXPECT_EQ(t.fx.calls, (std::vector<std::string>{"tempFile", "copyFileToFd", "postBackup"})) << c.name;
        }
    }
}

}  // namespace
