// The monitoring and backup pages on the real parameter table: the check
// boxes, the "bupnow" and "exportnow" actions, the readiness flags, the
// SD card texts and sizes, and the escaping of outside texts.
#include "monitor_pages.h"
#include "notify.h"
#include "pages_fixture.h"
#include "param_effects.h"
#include "ptable.h"
#include "recording_task.h"
#include "sdslot.h"
#include "webdav.h"

#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <map>

namespace {

using pages::PagesTest;
using pages::var;

// Counts the backups the page starts instead of starting them.
class CountingEffects : public ParamEffects {
public:
    // Counts each call to startWebDavBackup; ExportStartsOneBackup expects exactly one after
    // "exportnow" and still one after the plain and saved forms.
    int backups = 0;
    // Records the call and returns true, so no WebDAV upload is actually begun.
    bool startWebDavBackup() override
    {
        ++backups;
        return true;
    }
};

// Tests call SetUp again at the top of each case so every case starts from the same monitoring,
// mail and WebDAV settings and from zero uploads at work.
class WebMonitorPages : public PagesTest {
protected:
    void SetUp() override
    {
        PagesTest::SetUp();
        set({{"moniflags", "1"},     {"wdav_monion", "off"}, {"monimail", "off"},   {"monimailto", ""},
             {"smtp_srv", ""},       {"smtp_auth", "off"},   {"smtp_usr", ""},      {"smtp_pwd", ""},
             {"pop3_usr", ""},       {"pop3_pwd", ""},       {"wdav_on", "off"},    {"wdav_url", ""},
             {"wdav_usr", ""},       {"wdav_pwd", ""},       {"autoSync", "off"},   {"monimailsub", "%p: %N %E"},
             {"monibupdaily", "off"}, {"monibuphh", "3"}});
        // The page's side effects go through effects_, so backups are counted. TearDown sets the
        // pointer back to null because effects_ dies with the fixture.
        paramTable().setEffects(&effects_);
        WebDav::resetForTest();
        // The count of uploads at work. The "bupnow" cases set it per case, and TearDown puts it
        // back to -1.
        WebDav::incas = 0;
        // The "bupnow" test reads monilog.index and monilog.fd, so the log must be open.
        ASSERT_TRUE(monilog.init());
    }
    // Puts back the shared globals the tests change: the effects pointer, the upload count and the
    // SD slot's state, mount flag and label. This keeps SD tests from leaking into later tests.
    void TearDown() override
    {
        paramTable().setEffects(nullptr);
        WebDav::incas = -1;
        SdCard::slots.state = SD_REMOVED;
        SdCard::slots.mounted = false;
        SdCard::slots.label[0] = 0;
    }
    // Accepts either a successful paramSet or a value that already reads back equal, so setting a
    // value that is already there does not fail. The commit then applies all values at once. The
    // ASSERT only ends this helper, not the test.
    static void set(const std::map<std::string, std::string>& values)
    {
        for (const auto& kv : values)
            ASSERT_TRUE(paramSet(kv.first.c_str(), kv.second.c_str()) || paramText(kv.first.c_str()) == kv.second)
                << kv.first;
        paramTable().commit();
    }
    // form_ owns the form text that formStart and formEnd point into. A later request overwrites
    // form_, so only the newest request's form pointers stay valid.
    std::unique_ptr<HttpRequest> request(const std::string& path, const std::string& form)
    {
        form_ = form;
        std::unique_ptr<HttpRequest> r = pages::request(path, nullptr, HttpRequest::POST);
        r->formStart = &form_[0];
        r->formEnd = r->formStart + form_.size();
        // Finds the page's entry for the path. Level 4 matches the rights an Admin session gets in
        // the login test.
        r->pageIndex = custom->findPage(path.c_str(), &r->pageNumber);
        r->userLevel = 4;
        return r;
    }
    CountingEffects effects_;
    std::string form_;
};

// Box n sets bit n of moniflags. For example, boxes 0 and 4 give 1 + 16 = 17, and the five
// MoniFlagVal digits read back as "10001".
TEST_F(WebMonitorPages, CheckBoxesBecomeTheCategoryMask)
{
    const std::string file = pages::rootPath("/etc/params.dat");
    const struct {
        const char* form;
        const char* moniflags;
        const char* values;  // MoniFlagVal_0..4
        bool saved;
    } cases[] = {
        {"action=set&MoniFlag_0=1&MoniFlag_4=1", "17", "10001", true},
        {"action=set", "0", "00000", true},
        {"action=set&MoniFlag_0=1", "1", "10000", false},  // unchanged: nothing to save
        {"MoniFlag_2=1", "1", "10000", false},               // no action
        {"action=set&MoniFlag_1=1&monimailto=ops%40example.org", "2", "01000", true},
    };
    for (const auto& c : cases) {
        // This resets moniflags to "1", so a form whose only box is 0 changes nothing and nothing
        // is saved.
        SetUp();
        // The saved-parameter file is removed first, so its existence afterwards shows whether
        // this case saved.
        unlink(file.c_str());
        std::unique_ptr<HttpRequest> r = request("/device/monitor.html", c.form);
        EXPECT_EQ(monitor_page(r.get(), nullptr), 1) << c.form;
        EXPECT_EQ(paramText(pk::moniflags), c.moniflags) << c.form;
        std::string values;
        // One digit per category; the page reports five categories in "MONIFlag#".
        for (int n = 0; n < MoniFlagsCnt; ++n)
            values += var(*r, ("MoniFlagVal_" + std::to_string(n)).c_str());
        EXPECT_EQ(values, c.values) << c.form;
        EXPECT_EQ(access(file.c_str(), F_OK) == 0, c.saved) << c.form;
        EXPECT_EQ(var(*r, "HeadInfo"), c.saved ? "Parameters have been changed." : "(unset)") << c.form;
        EXPECT_EQ(var(*r, "MONIFlag#"), "5");
        EXPECT_EQ(var(*r, "MoniFlagName_0"), "Errors");
        EXPECT_EQ(var(*r, "MoniFlagName_4"), "Device access");
    }
}

// SmtpOk needs a server, plus a user and password, either SMTP or POP3, when authentication is on.
// WDavOk needs wdav_on together with URL, user and password.
TEST_F(WebMonitorPages, MailAndWebDavReadiness)
{
    const struct {
        const char* what;
        std::map<std::string, std::string> settings;
        const char* smtpOk;
        const char* wdavOk;
    } cases[] = {
        {"nothing set", {}, "0", "0"},
        {"server without authentication", {{"smtp_srv", "198.18.0.1"}}, "1", "0"},
        {"authentication without a server",
         {{"smtp_auth", "on"}, {"smtp_usr", "u"}, {"smtp_pwd", "p"}},
         "0",
         "0"},
        {"authentication without an account",
         {{"smtp_srv", "198.18.0.1"}, {"smtp_auth", "on"}, {"smtp_usr", "u"}},
         "0",
         "0"},
        {"authentication with the mailbox account",
         {{"smtp_srv", "198.18.0.1"}, {"smtp_auth", "on"}, {"pop3_usr", "u"}, {"pop3_pwd", "p"}},
         "1",
         "0"},
        {"WebDAV complete",
         {{"wdav_on", "on"}, {"wdav_url", "198.18.0.1/dav"}, {"wdav_usr", "u"}, {"wdav_pwd", "p"}},
         "0",
         "1"},
        {"WebDAV off", {{"wdav_url", "198.18.0.1/dav"}, {"wdav_usr", "u"}, {"wdav_pwd", "p"}}, "0", "0"},
        {"WebDAV without password", {{"wdav_on", "on"}, {"wdav_url", "198.18.0.1/dav"}, {"wdav_usr", "u"}}, "0", "0"},
    };
    for (const auto& c : cases) {
        // Each case starts from the empty settings of SetUp, so only the listed values are set.
        SetUp();
        set(c.settings);
        std::unique_ptr<HttpRequest> r = request("/device/monitor.html", "");
        EXPECT_EQ(monitor_page(r.get(), nullptr), 1) << c.what;
        EXPECT_EQ(var(*r, "SmtpOk"), c.smtpOk) << c.what;
        EXPECT_EQ(var(*r, "WDavOk"), c.wdavOk) << c.what;
    }
}

TEST_F(WebMonitorPages, StatusTexts)
{
    set({{"monibupdaily", "on"}, {"monibuphh", "22"}});
    // These counters are static and survive the test, so they are zeroed again below.
    MoniLog::mailOk = 7;
    MoniLog::mailKo = 2;
    // A nonzero retry makes the page show the "try again" text.
    WebDav::retry = 1;
    std::unique_ptr<HttpRequest> r = request("/device/monitor.html", "");
    EXPECT_EQ(monitor_page(r.get(), nullptr), 1);
    EXPECT_EQ(var(*r, "DailyBup"), "On (22 h)");
    EXPECT_EQ(var(*r, "MailSentOk"), "7");
    EXPECT_EQ(var(*r, "MailSentKo"), "2");
    EXPECT_EQ(var(*r, "WebDavMONIState"), "Init");
    EXPECT_EQ(var(*r, "WebDavMONIKoStat"), "(unset)");  // no failure yet
    EXPECT_EQ(var(*r, "WebDavMONIRetry"), "(try again in some minutes)");
    EXPECT_EQ(var(*r, "SysLogNgMsgs"), "0");
    EXPECT_NE(var(*r, "MonitorMsgs"), "(unset)");
    MoniLog::mailOk = 0;
    MoniLog::mailKo = 0;
    set({{"monibupdaily", "off"}});
    r = request("/device/monitor.html", "");
    monitor_page(r.get(), nullptr);
    EXPECT_EQ(var(*r, "DailyBup"), "Off");
}

// The five characters < > " ' & become entities. MailSub keeps %N as typed, while MailSubExt
// expands it and keeps the escaped prefix.
TEST_F(WebMonitorPages, MailSubjectEscaped)
{
    set({{"monimailsub", "<b>\"x'&%N"}});
    std::unique_ptr<HttpRequest> r = request("/device/monitor.html", "");
    EXPECT_EQ(monitor_page(r.get(), nullptr), 1);
    EXPECT_EQ(var(*r, "MailSub"), "&lt;b&gt;&quot;x&#39;&amp;%N");
    const std::string ext = var(*r, "MailSubExt");
    EXPECT_EQ(ext.rfind("&lt;b&gt;&quot;x&#39;&amp;", 0), 0u) << ext;
    EXPECT_EQ(ext.find('<'), std::string::npos) << ext;
    EXPECT_EQ(ext.find("%N"), std::string::npos) << ext;
}

// "Back up or send now": the log goes by upload or by mail, or the page
// says why nothing was sent.
using BackupNowExplains = WebMonitorPages;

// Upload wins when wdav_monion is on and no upload is at work. It opens a new log file and shows
// an 8-second message. Otherwise mail needs monimail and a recipient, and shows a 5-second
// message. With neither, the page stays and ErrMsg says why.
TEST_F(BackupNowExplains, UploadsMailsOrSaysWhyNot)
{
    const char* const kNeither =
        "Nothing was sent: neither the WebDAV upload nor the log mail (with a recipient) is set up.";
    // It outlives the task, which ends on its own time.
    static SeenMessages seen;
    // The recording task receives what is posted to notifyTid, which is how a requested mail is
    // seen.
    RecordingTask* t = new RecordingTask("NotifySeen", &seen);
    const int id = t->start(0);
    ASSERT_GE(id, 0);
    notifyTid = id;
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        int uploadsAtWork;
        const char* message;  // null: the page itself
        const char* howLong;
        bool newFile;
        bool mailed;
        const char* errMsg = nullptr;  // the page's reason when nothing was sent
    } cases[] = {
        {"upload", {{"wdav_monion", "on"}, {"monimail", "on"}, {"monimailto", "ops@example.org"}}, 0,
         "Backup monitoring data...", "8", true, false},
        {"upload at work: mail", {{"wdav_monion", "on"}, {"monimail", "on"}, {"monimailto", "ops@example.org"}}, 1,
         "Send email now...", "5", false, true},
        {"mail", {{"monimail", "on"}, {"monimailto", "ops@example.org"}}, 0, "Send email now...", "5", false, true},
        {"mail without recipient", {{"monimail", "on"}}, 0, nullptr, "", false, false, kNeither},
        {"neither", {}, 0, nullptr, "", false, false, kNeither},
        {"upload at work, no mail", {{"wdav_monion", "on"}}, 1, nullptr, "", false, false,
         "Nothing was sent: another WebDAV upload is at work. Try again shortly."},
    };
    for (const Case& c : cases) {
        SetUp();
        set(c.settings);
        // Set after SetUp, which reset it to 0.
        WebDav::incas = c.uploadsAtWork;
        {
            std::lock_guard<std::mutex> l(seen.m);
            seen.messages.clear();
        }
        int indexBefore;
        {
            // The index is read under the same lock as the reading after the call, so the two can
            // be compared.
            pthread_mutex_lock(&moniMutex);
            indexBefore = monilog.index;
            pthread_mutex_unlock(&moniMutex);
        }
        std::unique_ptr<HttpRequest> r = request("/device/monitor.html", "action=bupnow");
        const int result = monitor_page(r.get(), nullptr);
        if (c.message) {
            // A message page returns more than 255 and sets refreshPath back to the monitor page;
            // a plain page returns 1.
            EXPECT_GT(result, 255) << c.what;
            EXPECT_EQ(var(*r, "DisplayMsg"), c.message) << c.what;
            EXPECT_EQ(var(*r, "HowLong"), c.howLong) << c.what;
            EXPECT_STREQ(r->refreshPath, "/device/monitor.html") << c.what;
        } else {
            EXPECT_EQ(result, 1) << c.what;
            EXPECT_EQ(var(*r, "DisplayMsg"), "(unset)") << c.what;
            EXPECT_EQ(var(*r, "ErrMsg"), c.errMsg) << c.what;
        }
        pthread_mutex_lock(&moniMutex);
        const int indexAfter = monilog.index;
        const int fd = monilog.fd;
        pthread_mutex_unlock(&moniMutex);
        // Only the upload case starts a new log file, so only it moves the index.
        EXPECT_EQ(indexAfter != indexBefore, c.newFile) << c.what;
        if (c.newFile) {
            EXPECT_GE(fd, 0) << c.what;
            char name[256];
            MoniLog::fileName(indexAfter, name, sizeof name);
            EXPECT_EQ(access(name, F_OK), 0) << c.what;
        }
        // The long timeout is used only when a mail is expected, so cases expecting none finish
        // quickly.
        const std::vector<PipeMsg> got = seen.waitFor(1, c.mailed ? 5000 : 200);
        bool mailed = false;
        for (const PipeMsg& m : got)
            mailed = mailed || ((m.flags & PM_NOTIFY) && uint32_t(m.data1) == 0x10000000u && m.data2 == -1);
        EXPECT_EQ(mailed, c.mailed) << c.what;
        // "bupnow" leaves the category mask at the "1" from SetUp.
        EXPECT_EQ(paramText(pk::moniflags), "1") << c.what;
    }
    notifyTid = -1;
    // The task ends on its own time after pmFIN; that is why seen is static and outlives this
    // test.
    Task::postById(id, &pmFIN);
}

TEST_F(WebMonitorPages, ExportStartsOneBackup)
{
    // "exportnow" shows an 8-second message, refreshes back to the backup page and starts exactly
    // one backup.
    std::unique_ptr<HttpRequest> r = request("/maintenance/backup.html", "action=exportnow");
    EXPECT_GT(backup_page(r.get(), nullptr), 255);
    EXPECT_EQ(effects_.backups, 1);
    EXPECT_EQ(var(*r, "DisplayMsg"), "Export to WebDAV...");
    EXPECT_EQ(var(*r, "HowLong"), "8");
    EXPECT_STREQ(r->refreshPath, "/maintenance/backup.html");
    // The plain page and a saved form start none.
    for (const char* form : {"", "action=set&autoSync=on"}) {
        r = request("/maintenance/backup.html", form);
        EXPECT_EQ(backup_page(r.get(), nullptr), 1) << form;
    }
    EXPECT_EQ(effects_.backups, 1);
}

// SDAlert appears only when autoSync is on and the card is not writable. SDMou and SDNam stay
// empty because TearDown left the slot unmounted with no label.
TEST_F(WebMonitorPages, SdCardStates)
{
    const struct {
        int state;
        bool autoSync;
        const char* stat;
        const char* req;
        const char* alert;
    } cases[] = {
        {SD_REMOVED, true, "SD card not found, please insert SD card.", "(unset)", "Writing not possible"},
        {SD_FAILED, true, "SD card found, but formatting required.", "Required (FAT32)", "Writing not possible"},
        {SD_READONLY, true, "SD card found, but write protected.", "not required", "Writing not possible"},
        {SD_WRITABLE, true, "SD card found.", "not required", "(unset)"},
        {SD_REMOVED, false, "SD card not found, please insert SD card.", "(unset)", "(unset)"},
        {SD_READONLY, false, "SD card found, but write protected.", "not required", "(unset)"},
    };
    for (const auto& c : cases) {
        set({{"autoSync", c.autoSync ? "on" : "off"}});
        SdCard::slots.state = c.state;
        std::unique_ptr<HttpRequest> r = request("/maintenance/backup.html", "");
        EXPECT_EQ(backup_page(r.get(), nullptr), 1) << c.state;
        EXPECT_EQ(var(*r, "SDstat"), c.stat) << c.state;
        EXPECT_EQ(var(*r, "SDreq"), c.req) << c.state;
        EXPECT_EQ(var(*r, "SDAlert"), c.alert) << c.state << " " << c.autoSync;
        EXPECT_EQ(var(*r, "SDMou"), "no") << c.state;
        EXPECT_EQ(var(*r, "SDNam"), "(unset)") << c.state;
    }
}

TEST_F(WebMonitorPages, SdLabelEscaped)
{
    SdCard::slots.state = SD_WRITABLE;
    // The label holds all five characters that must be escaped.
    std::snprintf(SdCard::slots.label, sizeof SdCard::slots.label, "<i>&'\"x");
    std::unique_ptr<HttpRequest> r = request("/maintenance/backup.html", "");
    EXPECT_EQ(backup_page(r.get(), nullptr), 1);
    EXPECT_EQ(var(*r, "SDNam"), "&lt;i&gt;&amp;&#39;&quot;x");
}

TEST(WebMonitorPagesSd, MegabytesRoundAt521)
{
    // These pairs (kB in, MB out) all fit (kB + 521) / 1024. For example, 502 gives 1023/1024 = 0,
    // 503 gives 1, and 1527 gives 2048/1024 = 2.
    const long cases[][2] = {{0, 0}, {502, 0}, {503, 1}, {1526, 1}, {1527, 2}, {4096, 4}, {31250000, 30518}};
    for (const auto& c : cases)
        EXPECT_EQ(sdMegabytes(c[0]), c[1]) << c[0];
}

// The mounted card's figures from a tmpfs of a known size in a private
// mount namespace of this process (root only).
bool privateMounts()
{
    // The lambda runs once. Later calls reuse its result, 1 only when both the unshare and the
    // private remount succeeded.
    static int done = [] {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
            return 0;
        // Marking / recursively private keeps the tmpfs mounts below from appearing outside this
        // process's namespace.
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 1 : 0;
    }();
    return done == 1;
}

TEST_F(WebMonitorPages, MountedCardSizes)
{
    if (!privateMounts())
        GTEST_SKIP() << "needs root for a private mount namespace";
    const std::string slot = pages::rootPath("/var/slot1");
    // An existing directory from an earlier run is fine, so the result is not checked.
    mkdir(slot.c_str(), 0755);
    const struct {
        const char* size;
        int usedKb;
        const char* text;
    } cases[] = {
        {"1524k", 0, "yes (1/1 MB free)"},
        {"1528k", 0, "yes (2/2 MB free)"},  // rounds up from 1527 kB
        {"4096k", 1024, "yes (3/4 MB free)"},
    };
    for (const auto& c : cases) {
        // Each case mounts a fresh tmpfs, so its size is known exactly.
        ASSERT_EQ(::mount("tmpfs", slot.c_str(), "tmpfs", 0, (std::string("size=") + c.size).c_str()), 0) << c.size;
        if (c.usedKb)
            std::ofstream(slot + "/fill") << std::string(size_t(c.usedKb) * 1024, 'x');
        SdCard::slots.state = SD_WRITABLE;
        SdCard::slots.mounted = true;
        std::unique_ptr<HttpRequest> r = request("/maintenance/backup.html", "");
        EXPECT_EQ(backup_page(r.get(), nullptr), 1);
        EXPECT_EQ(var(*r, "SDMou"), c.text) << c.size;
        // Unmounting drops the fill file too, so the next case starts empty.
        EXPECT_EQ(::umount(slot.c_str()), 0);
    }
}

}  // namespace
