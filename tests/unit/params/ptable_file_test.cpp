/*
 * Tests how PTable reads and writes its parameter file. Covered are accepted line forms and legacy
 * keys, long, damaged and foreign lines, the aligned written form, byte-identical round trips, the
 * login guard over sessKeys and admin_pwd, and descriptor handling in loadFd. Failed saves, the
 * SD-card copy, reset and refused IP-VLAN addresses are tested as well. Most tests write text
 * under a TempRoot, load it into a FixtureTable and read values back with stored(). Others build a
 * PTable from their own parameter objects or from buildParamTable and clear it at the end.
 */
#include "fixture.h"
#include "login_guard.h"
#include "paramdefs.h"
#include "paths.h"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <functional>

namespace {

// Replaces /etc/params.dat under the test root with text and returns load()'s result: 1 when at
// least one line applied, 0 when none did.
int loadText(PTable& t, const TempRoot& root, const std::string& text)
{
    root.write("/etc/params.dat", text);
    return t.load();
}

TEST(ParamFile, LineForms)
{
    TempRoot root;
    FixtureTable t;
    // Leading blanks, tabs and spaces around '=', a trailing CR and an empty value are all
    // accepted; neither the unknown key nor the short "ab" line stops the load, which still
    // returns 1.
    EXPECT_EQ(loadText(t.table, root,
                       "   dsv_port=9300\n"
                       "trapcommu_1\n"
                       "ab\n"
                       "ip4vlan_id_2 = 200\n"
                       "ip_gate = 198.18.0.254\n"
                       "unknown_key = 1\n"
                       "ipvlan_id_2 = 0\n"
                       "\tlanguage\t=\tde \t\r\n"
                       "any_name =\n"),
              1);
    EXPECT_EQ(t["dsv_port"]->stored(), "9300");
    EXPECT_EQ(t["trapcommu_1"]->stored(), "gorsel");
    // ip4vlan_id_2 sets ipvlan_id_2 to 200 and the later "ipvlan_id_2 = 0" is refused, so 200
    // stays; ip_gate likewise lands in ip_router.
    EXPECT_EQ(t["ipvlan_id_2"]->stored(), "200") << "legacy key, and the refused 0 after it";
    EXPECT_EQ(t["ip_router"]->stored(), "198.18.0.254");
    EXPECT_EQ(t["language"]->stored(), "de");
    EXPECT_EQ(t["any_name"]->stored(), "");
}

TEST(ParamFile, NothingAppliedGivesZero)
{
    TempRoot root;
    FixtureTable t;
    EXPECT_EQ(loadText(t.table, root, "unknown = 1\nvolatile\n"), 0);
    // A file that does not exist gives 0 as well, not an error value.
    EXPECT_EQ(t.table.load("/etc/missing.dat"), 0);
}

TEST(ParamFile, CrlfAndLongLines)
{
    TempRoot root;
    FixtureTable t;
    // The line is "fx_text = " (10 characters) plus 390 x's: its first 319-character piece leaves
    // 319 - 10 = 309 x's for the value, and the remaining 81 must not keep snmpv1's line from
    // being read.
    std::string longLine = "fx_text = " + std::string(390, 'x') + "\n";
    EXPECT_EQ(loadText(t.table, root, "dsv_port = 9301\r\n" + longLine + "snmpv1 = off\r\n"), 1);
    EXPECT_EQ(t["dsv_port"]->stored(), "9301");
    EXPECT_EQ(t["snmpv1"]->stored(), "off") << "the line after the long one is read";
    EXPECT_EQ(t["fx_text"]->stored(), std::string(309, 'x')) << "read in 319-character pieces";
}

TEST(ParamFile, WrittenFormIsAlignedAndLeavesOutVolatileAndHidden)
{
    TempRoot root;
    auto* a = new PInt("dsvPortNumber", 5, 0, nullptr, 0x10000001);
    auto* b = new PCharP("ip_filter_1", "", 0, nullptr, 0x2000100);
    auto* c = new PInt("sw_features", 0x2b000, 0, nullptr, 0x21);
    auto* d = new PBool("dsv_sec", 0, 0x40000000);
    auto* e = new PCharP("a_very_long_hidden_key", "x", 0, nullptr, PF_HIDDEN);
    RecordingEffects fx;
    PTable t({a, b, c, d, e}, &fx);
    ASSERT_EQ(t.save(), 0);
    // Keys are right-aligned in a 14-character column set by " dsvPortNumber", and the lines
    // follow the keys' byte order, not the order given to PTable. sw_features and the long hidden
    // key are absent, and the hidden key does not widen the column.
    EXPECT_EQ(root.read("/etc/params.dat"),
              " dsvPortNumber = 5\n"
              "       dsv_sec = off\n"
              "   ip_filter_1 = \n");
    struct stat st;
    ASSERT_EQ(stat(root.file("/etc/params.dat").c_str(), &st), 0);
    // The saved file, which can hold admin_pwd in clear, must be readable and writable by its
    // owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The parameter objects were made with new for this table; clear() is called before the table
    // goes away, as DefinedTable's destructor does.
    t.clear();
}

TEST(ParamFile, SaveLoadSaveGivesTheSameBytes)
{
    TempRoot root;
    std::string first;
    {
        FixtureTable t;
        // The values cover a secret, a format code, a three-state port value, non-ASCII text with
        // '=' inside it, IPv6 addresses and a MAC address in mixed case with dashes.
        t["admin_pwd"]->setFromString("secret99");
        t["language"]->setFromString("fr");
        t["mailsub"]->setFromString("%p");
        t["dsv_ppwr_2"]->setFromString("fail");
        t["fx_text"]->setFromString("Grüße = a=b");
        t["syslogng_srv"]->setFromString("198.18.0.1");
        t["relay_eves"]->setFromString("5");
        t["ip_addr"]->setFromString("198.18.0.10");
        t["ipv6_addr"]->setFromString("2001:db8::10");
        t["dns_primary"]->setFromString("2001:db8::53");
        t["hw_filter_2"]->setFromString("00-1A-2b-3c-4d-5e");
        ASSERT_EQ(t.table.save(), 0);
        first = root.read("/etc/params.dat");
        // The MAC is written lowercase with colons, so reading it back gives the same text and the
        // second save can repeat the first byte for byte.
        EXPECT_NE(first.find("hw_filter_2 = 00:1a:2b:3c:4d:5e\n"), std::string::npos);
        EXPECT_NE(first.find("ipv6_addr = 2001:db8::10\n"), std::string::npos);
        EXPECT_NE(first.find("admin_pwd = secret99\n"), std::string::npos) << "secrets in clear";
        EXPECT_EQ(first.find("relay_eves"), std::string::npos);
    }
    FixtureTable u;
    // A fresh table loads the file and saves it again; identical bytes mean nothing was lost or
    // reformatted on the way, including the '=' inside fx_text's value.
    EXPECT_EQ(u.table.load(), 1);
    EXPECT_EQ(u["fx_text"]->stored(), "Grüße = a=b");
    ASSERT_EQ(u.table.save(), 0);
    EXPECT_EQ(root.read("/etc/params.dat"), first);
}

TEST(ParamFile, LampglowSwitchesSessionKeysOn)
{
    TempRoot root;
    FixtureTable t;
    // moniflags 4 makes the later commit log its changes, and the size check after it counts those
    // lines.
    t["monitoring"]->setFromString("on");
    t["moniflags"]->setFromString("4");
    t["admin_pwd"]->setFromString("secret99");
    t.table.commit();
    t.fx.reset();
    // With sessKeys off, the file's "lampglow" for any_name turns sessKeys on and puts "User" in
    // any_name instead; the commit then logs two changes.
    loadText(t.table, root, "any_name = lampglow\n");
    EXPECT_TRUE(t["sessKeys"]->isOn());
    EXPECT_EQ(t["any_name"]->stored(), "User");
    t.table.commit();
    EXPECT_EQ(t.fx.logs.size(), 2u);

    FixtureTable u;
    u["sessKeys"]->setFromString("on");
    u.table.commit();
    // Here sessKeys is already on, so the same line is stored as it stands.
    loadText(u.table, root, "any_name = lampglow\n");
    EXPECT_EQ(u["any_name"]->stored(), "lampglow") << "only while session keys are off";
}

// Logins need an administrator password: a parameter file, read at the
// start or uploaded, never leaves `sessKeys` on with `admin_pwd` empty. The
// file's other lines count; the order of its lines does not.
struct GuardCase {
    // pwdBefore and onBefore are committed before the file is read; with upload set the text goes
    // through loadFd, else it is loaded from /etc/params.dat; onAfter and pwdAfter are the
    // expected state and outcome the report an upload gives.
    const char* pwdBefore;
    bool onBefore;
    const char* file;
    bool upload;
    bool onAfter;
    const char* pwdAfter;
    int outcome;  // LoginGuard::Outcome (uploads report it)
};

// With no password, "sessKeys = on" alone is kept off, but with admin_pwd in the same file it
// applies in either line order. With a password and sessKeys on, "admin_pwd = " alone keeps the
// password, while adding "sessKeys = off" lets both lines apply.
const GuardCase kGuardCases[] = {
    {"", false, "sessKeys = on\n", true, false, "", LoginGuard::kLoginsKeptOff},
    {"", false, "sessKeys = on\n", false, false, "", LoginGuard::kLoginsKeptOff},
    {"", false, "sessKeys = on\nadmin_pwd = secret99\n", true, true, "secret99",
     LoginGuard::kNothing},
    {"", false, "admin_pwd = secret99\nsessKeys = on\n", false, true, "secret99",
     LoginGuard::kNothing},
    {"secret99", true, "admin_pwd = \n", true, true, "secret99", LoginGuard::kPasswordKept},
    {"secret99", true, "admin_pwd = \n", false, true, "secret99", LoginGuard::kPasswordKept},
    {"secret99", true, "admin_pwd = \nsessKeys = off\n", true, false, "", LoginGuard::kNothing},
    {"secret99", false, "sessKeys = on\n", true, true, "secret99", LoginGuard::kNothing},
    // The start-up's rule for the user name "lampglow" is held to it too.
    {"", false, "any_name = lampglow\n", false, false, "", LoginGuard::kLoginsKeptOff},
    {"secret99", false, "any_name = lampglow\n", false, true, "secret99", LoginGuard::kNothing},
};

TEST(ParamFileSessKeysGuardEveryPath, NoFileLocksTheAdministratorOut)
{
    for (const GuardCase& c : kGuardCases) {
        SCOPED_TRACE(std::string(c.upload ? "upload: " : "start: ") + c.file);
        TempRoot root;
        FixtureTable t;
        t["admin_pwd"]->setFromString(c.pwdBefore);
        t["sessKeys"]->setFromString(c.onBefore ? "on" : "off");
        // moniflags 4 makes the commit after the load log its changes, so the loop at the end can
        // check what was reported.
        t["monitoring"]->setFromString("on");
        t["moniflags"]->setFromString("4");
        t.table.commit();
        t.fx.reset();
        // A line the guard has nothing to do with still counts.
        const std::string text = std::string(c.file) + "dsv_port = 9400\n";
        if (c.upload) {
            root.write("/tmp/upload", text);
            int fd = open(root.file("/tmp/upload").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            ParamReadReport report;
            // Only loadFd fills a report, so only uploads check the outcome; both paths must leave
            // the same values.
            EXPECT_EQ(t.table.loadFd(&fd, &report), 1);
            EXPECT_EQ(report.loginGuarded, c.outcome);
        } else {
            loadText(t.table, root, text);
        }
        EXPECT_EQ(t["sessKeys"]->isOn(), c.onAfter);
        EXPECT_EQ(t["admin_pwd"]->stored(), c.pwdAfter);
        EXPECT_EQ(t["dsv_port"]->stored(), "9400");
        // What was left as it was is no change: the commit logs none.
        t.table.commit();
        // A key the guard held back must not show up as changed in any log line.
        for (const std::string& line : t.fx.logs) {
            if (c.outcome == LoginGuard::kLoginsKeptOff) {
                EXPECT_EQ(line.find("sessKeys"), std::string::npos) << line;
            }
            if (c.outcome == LoginGuard::kPasswordKept) {
                EXPECT_EQ(line.find("admin_pwd"), std::string::npos) << line;
            }
        }
    }
}

TEST(ParamFile, LoadFdTakesTheDescriptorOver)
{
    TempRoot root;
    FixtureTable t;
    root.write("/tmp/upload", "dsv_port = 9400\n");
    int fd = open(root.file("/tmp/upload").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // fd is copied because loadFd sets the caller's variable to -1; the copy lets the test check
    // that the descriptor itself was closed.
    int copy = fd;
    EXPECT_EQ(t.table.loadFd(&fd), 1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(fcntl(copy, F_GETFD), -1) << "closed";
    EXPECT_EQ(t["dsv_port"]->stored(), "9400");
    int neg = -1;
    // A negative descriptor gives -1 instead of a load result.
    EXPECT_EQ(t.table.loadFd(&neg), -1);
}

TEST(ParamFile, HashedValueFromTheFileIsTakenAsStored)
{
    TempRoot root;
    const PRange r = {0, 64};
    // With PF_HASHED set, the text from the file is stored unchanged and the flag is still set on
    // the parameter after the load.
    auto* p = new PCharP("fx_hashed", "", 2, &r, PF_HASHED);
    PTable t({p});
    root.write("/etc/params.dat", "fx_hashed = xwABCDEFGHIJK\n");
    EXPECT_EQ(t.load(), 1);
    EXPECT_EQ(p->stored(), "xwABCDEFGHIJK");
    EXPECT_TRUE(p->getFlags() & PF_HASHED) << "restored after the set";
    t.clear();
}

// Runs fn in a child without the right to override file permissions, so
// that a directory mode really refuses writes even when the tests run as
// root. The child's exit code is fn's result.
int asUnprivileged(const std::function<int()>& fn)
{
    // Exit code 99 means the child could not switch to uid and gid 65534, and 98 that it did not
    // exit normally. fn runs in the forked copy of the process, so what it changes in objects such
    // as the table never reaches the parent.
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(ParamFile, FailedSaveKeepsTheOldFileAndTheValues)
{
    TempRoot root;
    FixtureTable t;
    ASSERT_EQ(t.table.save(), 0);
    std::string old = root.read("/etc/params.dat");
    // /etc is made read-only so the save cannot create its temporary file beside params.dat.
    chmod(root.file("/etc").c_str(), 0555);
    int rc = asUnprivileged([&] {
        t["dsv_port"]->setFromString("9500");
        // The commit reports its usual bits with PT_SAVEFAILED added; a direct save then returns
        // -1, and the new value stays in the table although it never reached the file.
        if (t.table.commitAndSave() !=
            (PT_CHANGED | PT_SAVE | PT_STORED | PT_NETRESTART | PT_SAVEFAILED))
            return 1;
        if (t.table.save() != -1)
            return 2;
        if (t["dsv_port"]->stored() != "9500")
            return 3;
        return 0;
    });
    chmod(root.file("/etc").c_str(), 0755);
    EXPECT_EQ(rc, 0);
    // The old file is intact and no params.dat.tmp is left behind.
    EXPECT_EQ(root.read("/etc/params.dat"), old);
    EXPECT_FALSE(root.exists("/etc/params.dat.tmp"));
}

// Damaged or foreign files: what each line form leaves in the table.
struct LinesCase {
    const char* name;
    std::string text;
    std::vector<std::pair<const char*, std::string>> expect;  // key, stored value
};

std::string overlong(const std::string& tail)
{
    // 319 characters (the value 209 of them), then the tail on the same line.
    std::string head = std::string(100, ' ') + "fx_text = ";
    // head is 100 spaces plus "fx_text = ", 110 characters, so 319 - 110 = 209 x's fill the rest
    // of the first 319 characters.
    return head + std::string(319 - head.size(), 'x') + tail;
}

const LinesCase kLinesCases[] = {
    {"OverlongLineCannotSetAnotherKey", overlong("dsv_port=9444") + "\nsnmpv1 = off\n",
     {{"fx_text", std::string(209, 'x')}, {"dsv_port", "9200"}, {"snmpv1", "off"}}},
    {"OverlongLastLineWithoutEnd", "snmpv1 = off\n" + overlong(std::string(700, 'y') + "dsv_port=9444"),
     {{"snmpv1", "off"}, {"dsv_port", "9200"}}},
    {"ByteOrderMarkBeforeTheFirstKey", "\xEF\xBB\xBF" "dsv_port = 9301\nsnmpv1 = off\n",
     {{"dsv_port", "9301"}, {"snmpv1", "off"}}},
    {"MarkOnlyAtTheStart", "dsv_port = 9301\n\xEF\xBB\xBF" "snmpv1 = off\n",
     {{"dsv_port", "9301"}, {"snmpv1", "on"}}},
    {"CarriageReturnAloneEndsALine", "dsv_port = 9302\rsnmpv1 = off\rlanguage = de\r",
     {{"dsv_port", "9302"}, {"snmpv1", "off"}, {"language", "de"}}},
    {"MixedLineEnds", "dsv_port = 9303\r\n\r\nsnmpv1 = off\n\rlanguage = de",
     {{"dsv_port", "9303"}, {"snmpv1", "off"}, {"language", "de"}}},
    {"NulInAValueRefusesIt", std::string("any_name = ab\0cd\nfx_text = kept\n", 32),
     {{"any_name", "User"}, {"fx_text", "kept"}}},
    {"NulInAKeyRefusesTheLine", std::string("dsv_p\0ort = 9304\nsnmpv1 = off\n", 30),
     {{"dsv_port", "9200"}, {"snmpv1", "off"}}},
};

class ParamFileLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ParamFileLines, LoadAndSave)
{
    const LinesCase& c = GetParam();
    TempRoot root;
    FixtureTable t;
    loadText(t.table, root, c.text);
    for (const auto& kv : c.expect)
        EXPECT_EQ(t[kv.first]->stored(), kv.second) << kv.first;
    // What a save writes reads back to the same values.
    ASSERT_EQ(t.table.save(), 0);
    FixtureTable again;
    EXPECT_EQ(again.table.load(), 1);
    for (const auto& kv : c.expect)
        EXPECT_EQ(again[kv.first]->stored(), kv.second) << kv.first << " after a save";
}

INSTANTIATE_TEST_SUITE_P(ParamFile, ParamFileLines, ::testing::ValuesIn(kLinesCases),
                         [](const ::testing::TestParamInfo<LinesCase>& i) { return std::string(i.param.name); });

// A save that cannot write (the file size limit stands in for a full file
// system): logged once as an error, and the next commit saves again.
TEST(ParamFile, SaveFailureIsLoggedAndRetried)
{
    TempRoot root;
    FixtureTable t;
    t["monitoring"]->setFromString("on");
    t["moniflags"]->setFromString("1");
    t.table.commit();
    ASSERT_EQ(t.table.save(), 0);
    std::string old = root.read("/etc/params.dat");
    t.fx.reset();

    // The file size limit is cut to 64 bytes for the commit, and SIGXFSZ is ignored meanwhile so
    // that exceeding the limit makes the write fail instead of ending the test process. Both are
    // restored before any check.
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = was;
    tiny.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    t["dsv_port"]->setFromString("9500");
    int bits = t.table.commitAndSave();
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(bits & PT_SAVE);
    EXPECT_EQ(root.read("/etc/params.dat"), old);
    EXPECT_FALSE(root.exists("/etc/params.dat.tmp"));
    // Only level-1 lines naming params.dat count, so the commit's other log lines do not matter;
    // exactly one is expected.
    int errors = 0;
    for (const std::string& l : t.fx.logs)
        if (l.rfind("1:", 0) == 0 && l.find("params.dat") != std::string::npos)
            ++errors;
    EXPECT_EQ(errors, 1) << ::testing::PrintToString(t.fx.logs);

    // Nothing changed since, yet the commit asks for the save.
    EXPECT_EQ(t.table.commitAndSave(), PT_SAVE);
    EXPECT_NE(root.read("/etc/params.dat").find("dsv_port = 9500"), std::string::npos);
    EXPECT_EQ(t.table.commit(), 0) << "saved: no further save asked for";
}

}  // namespace

namespace {

// A table with the SD-card feature and automatic SD copy.
void withSdCard(FixtureTable& t)
{
    t["sw_features"]->setFromString("2207744");  // 0x21b000
    t["monitoring"]->setFromString("on");
    // With moniflags 5 the outcome of each SD copy is logged.
    t["moniflags"]->setFromString("5");
    t.table.commit();
    t.fx.reset();
}

TEST(ParamSdCopy, WritableCardGetsTheSameBytes)
{
    TempRoot root;
    FixtureTable t;
    withSdCard(t);
    // In slot state 3 the card takes the copy; it must equal the main file byte for byte, and
    // support info is written to the slot.
    t.fx.slot = 3;
    ASSERT_EQ(t.table.save(), 0);
    EXPECT_EQ(root.read("/var/slot1/params.dat"), root.read("/etc/params.dat"));
    EXPECT_TRUE(t.fx.called("writeSupportInfo /var/slot1"));
    EXPECT_EQ(t.fx.logs, (std::vector<std::string>{
                             "4:670:Parameter: backup to SD card successful (/var/slot1/params.dat)."}));
}

TEST(ParamSdCopy, CardNotWritableLogsTheFailure)
{
    TempRoot root;
    FixtureTable t;
    withSdCard(t);
    // Slot states 0, 1 and 2 each log one failure line and leave no copy on the card.
    for (int state : {0, 1, 2}) {
        t.fx.reset();
        t.fx.slot = state;
        ASSERT_EQ(t.table.save(), 0);
        ASSERT_EQ(t.fx.logs.size(), 1u);
        EXPECT_EQ(t.fx.logs[0].rfind("5:674: Parameter: backup to SD card to /var/slot1/params.dat failed (", 0), 0u)
            << t.fx.logs[0];
    }
    EXPECT_FALSE(root.exists("/var/slot1/params.dat"));
}

TEST(ParamSdCopy, UnopenableCopyFails)
{
    TempRoot root;
    FixtureTable t;
    withSdCard(t);
    t.fx.slot = 3;
    // With the slot directory gone the copy cannot be opened, and save() returns -1 although the
    // main file was written.
    rmdir(root.file("/var/slot1").c_str());
    EXPECT_EQ(t.table.save(), -1);
    ASSERT_EQ(t.fx.logs.size(), 1u);
    EXPECT_EQ(t.fx.logs[0].rfind("5:652:Parameter: backup to SD card failed. Cannot open /var/slot1/params.dat (", 0),
              0u);
    EXPECT_TRUE(root.exists("/etc/params.dat"));
}

TEST(ParamSdCopy, NoFeatureOrNoAutoSyncWritesNoCopy)
{
    TempRoot root;
    FixtureTable t;
    // Without the SD feature, slot state 3 and monitoring on still give no copy and no log line.
    t.fx.slot = 3;
    t["monitoring"]->setFromString("on");
    ASSERT_EQ(t.table.save(), 0);
    withSdCard(t);
    t.fx.slot = 3;
    // With the feature present, autoSync off alone is enough to suppress the copy.
    t["autoSync"]->setFromString("off");
    ASSERT_EQ(t.table.save(), 0);
    EXPECT_FALSE(root.exists("/var/slot1/params.dat"));
    EXPECT_TRUE(t.fx.logs.empty());
}

TEST(ParamSdCopy, WebDavBackupAfterASave)
{
    TempRoot root;
    FixtureTable t;
    // wdav_bupauto on makes a save start the WebDAV backup.
    t["wdav_bupauto"]->setFromString("on");
    ASSERT_EQ(t.table.save(), 0);
    EXPECT_TRUE(t.fx.called("startWebDavBackup"));
}

TEST(ParamReset, RemovesTheFileAndKeepsItRemoved)
{
    TempRoot root;
    FixtureTable t;
    withSdCard(t);
    t.fx.slot = 3;
    ASSERT_EQ(t.table.save(), 0);
    // The copy an earlier reset set aside holds old passwords too.
    root.write("/var/slot1/params.bup", "admin_pwd = old\n");
    t.fx.reset();
    // reset() returns 1 after removing the main file, the SD copy and the set-aside params.bup,
    // and it calls deleteKeys.
    EXPECT_EQ(t.table.reset(), 1);
    EXPECT_FALSE(root.exists("/etc/params.dat"));
    EXPECT_FALSE(root.exists("/var/slot1/params.dat"));
    EXPECT_FALSE(root.exists("/var/slot1/params.bup"));
    EXPECT_TRUE(t.fx.called("deleteKeys"));
    EXPECT_EQ(t.fx.logs, (std::vector<std::string>{"4:798:Parameter: reset to default values successful."}));

    // After a reset, saves are refused: commitAndSave still reports PT_SAVE and save() returns 0,
    // yet no file appears. The two attempts print two lines to stdout between them, and the commit
    // still clears the change mark.
    t["dsv_port"]->setFromString("9300");
    testing::internal::CaptureStdout();
    EXPECT_EQ(t.table.commitAndSave() & PT_SAVE, PT_SAVE);
    EXPECT_EQ(t.table.save(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(root.exists("/etc/params.dat"));
    EXPECT_FALSE(root.exists("/var/slot1/params.dat"));
    EXPECT_FALSE(t["dsv_port"]->isChanged()) << "commits still clear their marks";
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    EXPECT_EQ(t.table.reset(), 0) << "nothing left to remove";
}

}  // namespace

namespace {

// A table built from the definitions, its objects deleted with it.
struct DefinedTable {
    // The table from buildParamTable is held by the unique_ptr, and the destructor calls clear()
    // on it before the unique_ptr releases it.
    std::unique_ptr<PTable> table{buildParamTable()};
    ~DefinedTable() { table->clear(); }
    PTable* operator->() { return table.get(); }
};

// An IP-VLAN address or router that does not parse in the file read at
// start: its row stays off instead of coming up without its address; the
// rest of the file applies. An upload with one applies nothing.
TEST(VlanAddressEveryPath, StoredFileKeepsTheRowOffAndAnUploadIsRefusedWhole)
{
    // Row 1's address has an octet of 300 and row 3's router is not an address; row 2 is valid and
    // row 4 has no address line at all.
    const char file[] = " ipvlan_addr_1 = 198.18.300.2\n ipvlan_on_1 = on\n"
                        " ipvlan_addr_2 = 198.18.102.2\n ipvlan_on_2 = on\n"
                        " ipvlan_router_3 = vlan-router\n ipvlan_on_3 = on\n"
                        " ipvlan_on_4 = on\n"
                        " sys_name = kept\n";
    DefinedTable t;
    ASSERT_NE(t->find(pk::ipvlan_on_, 1), nullptr);
    // fmemopen is given the text without its terminating NUL, which sizeof counts.
    FILE* f = fmemopen(const_cast<char*>(file), sizeof file - 1, "r");
    ASSERT_NE(f, nullptr);
    ParamReadReport report;
    // Read with false as its second argument, bad rows are refused one by one and the rest
    // applies, so read returns 1.
    EXPECT_EQ(t->read(f, false, &report), 1);
    fclose(f);
    EXPECT_FALSE(report.refusedWhole);
    EXPECT_EQ(t->find(pk::ipvlan_on_, 1)->stored(), "off");
    EXPECT_EQ(t->find(pk::ipvlan_addr_, 2)->stored(), "198.18.102.2");
    EXPECT_EQ(t->find(pk::ipvlan_on_, 2)->stored(), "on");
    EXPECT_EQ(t->find(pk::ipvlan_on_, 3)->stored(), "off");
    // No address line: the row's IPv6 autoconfiguration, as ever.
    EXPECT_EQ(t->find(pk::ipvlan_on_, 4)->stored(), "on");
    EXPECT_EQ(t->find(pk::sys_name)->stored(), "kept");
    // Both refusals are listed in file order, the first marked as an address refusal.
    ASSERT_EQ(report.refused.size(), 2u);
    EXPECT_EQ(report.refused[0].key, "ipvlan_addr_1");
    EXPECT_EQ(report.refused[0].why.why, Refusal::Address);
    EXPECT_EQ(report.refused[1].key, "ipvlan_router_3");

    DefinedTable u;
    f = fmemopen(const_cast<char*>(file), sizeof file - 1, "r");
    ASSERT_NE(f, nullptr);
    ParamReadReport up;
    // Read as an upload, the same text applies nothing: read returns 0, refusedWhole is set, rows
    // 1, 2 and 4 stay off and sys_name keeps its empty value.
    EXPECT_EQ(u->read(f, true, &up), 0);
    fclose(f);
    EXPECT_TRUE(up.refusedWhole);
    EXPECT_EQ(up.refused.size(), 2u);
    for (int row : {1, 2, 4})
        EXPECT_EQ(u->find(pk::ipvlan_on_, row)->stored(), "off") << row;
    EXPECT_EQ(u->find(pk::sys_name)->stored(), "");
}

}  // namespace
