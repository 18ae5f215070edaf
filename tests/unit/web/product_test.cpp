// The product's settings and information pages on model 295: the page
// variables each handler sets, what it changes, and the streamed bodies.
#include "product_pages.h"
#include "status_pages.h"
#include "bonjour.h"
#include "gpio_driver.h"
#include "hostile_strings.h"
#include "iface.h"
#include "mail.h"
#include "notify_task.h"
#include "pages_fixture.h"
#include "paths.h"
#include "portpower.h"
#include "product_test_support.h"
#include "ptable.h"
#include "recording_task.h"
#include "sdslot.h"
#include "server.h"
#include "status.h"
#include "snmp_agent.h"
#include "syslog_ng.h"
#include "webdav.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

using pages::body;
using pages::var;
using product_test::FormRequest;
using product_test::RecordingClock;

// Fixture for calling product handlers directly. SetUp commits a known mail subject. TearDown puts
// back the process-wide trap and notification counters, the stored TLS texts and the notification
// task id, since tests below change them and they persist across tests.
class WebProduct : public pages::PagesTest {
protected:
    void SetUp() override
    {
        PagesTest::SetUp();
        // The second test accepts the subject already being in place when paramSet reports false.
        ASSERT_TRUE(paramSet(pk::mailsub, "Notice") || paramText(pk::mailsub) == "Notice");
        paramTable().commit();
    }
    void TearDown() override
    {
        // -1 in TrapsOut is shown as "---" on the notification page, as the notification test
        // below expects.
        TrapsOut[0] = -1;
        TrapsOut[1] = -1;
        NotieSOk[0] = NotieSOk[1] = 0;
        NotieSKo[0] = NotieSKo[1] = 0;
        Mail::setSslInfo(true, "");
        Mail::setSslInfo(false, "");
        UsbSrvd::setSslInfo("");
        // -1 leaves no notification task for email_page to wake.
        notifyTid.store(-1);
    }
    FormRequest req_;
};

TEST_F(WebProduct, EveryRowOfThesePagesHasItsHandler)
{
    const char* const paths[] = {
        "/device/description.html", "/network/servers.html", "/network/bonjour.html", "/security/http.html",
        "/network/ipvlan.html",     "/security/ssl.html",    "/security/details.html", "/device/relay.html",
        "/device/time.html",        "/device/notify.html",   "/network/email.html",   "/info/index.html",
        "/info/filter",             "/info/usb",             "/info/wload",
    };
    for (const char* p : paths) {
        int number = 0;
        // Numbered rows write through number, so a real variable is passed. Every path must name a
        // row above 0 with a handler.
        const int row = custom->findPage(p, &number);
        ASSERT_GT(row, 0) << p;
        EXPECT_NE(my_pages[row].handler, nullptr) << p;
    }
}

TEST_F(WebProduct, HttpPageCountsTheLiveSessions)
{
    // Sessions must be on for pages::login to allocate slots.
    ASSERT_TRUE(paramSet(pk::sessKeys, "on"));
    // Two admin logins at rights 4 and one user login at rights 2 give 2, 1 and 3 used. 16 slots
    // remain available.
    ASSERT_FALSE(pages::login(4).empty());
    ASSERT_FALSE(pages::login(4, "Admin2").empty());
    ASSERT_FALSE(pages::login(2, "User").empty());
    auto r = req_.make("/security/http.html", "");
    EXPECT_EQ(http_page(r.get(), nullptr), 1);
    const std::map<std::string, std::string> want = {
        {"AnyOpenSess", "1"}, {"AdmOpenSess", "2"}, {"UsedSess", "3"}, {"AvailSess", "16"}};
    for (const auto& kv : want)
        EXPECT_EQ(var(*r, kv.first.c_str()), kv.second) << kv.first;
    // Sessions are switched off again so later tests start without them.
    ASSERT_TRUE(paramSet(pk::sessKeys, "off"));
}

TEST_F(WebProduct, TlsTextsOverPlainHttpWithoutTheConnectionsCipher)
{
    // Both the stored SMTP and USB server texts are hostile. The page must show them escaped for
    // an attribute.
    const std::string hostile = hostileStrings().at(0);
    Mail::setSslInfo(true, hostile.c_str());
    // A plain text passes through unchanged, showing that only the escaping differs.
    Mail::setSslInfo(false, "TLS_AES_128_GCM_SHA256 TLSv1.3");
    UsbSrvd::setSslInfo(hostile.c_str());
    const struct {
        const char* security;
        const char* level;
    } levels[] = {{"1", "Low"}, {"2", "Medium"}, {"3", "High"}, {"4", "Any"}};
    for (const auto& c : levels) {
        ASSERT_TRUE(paramSet(pk::security, c.security) || paramText(pk::security) == c.security);
        paramTable().commit();
        // Both the SSL page and its details page must set the same variables from the same stored
        // texts.
        for (auto handler : {ssl_page, ssl_details_page}) {
            auto r = req_.make("/security/details.html", "");
            EXPECT_EQ(handler(r.get(), nullptr), 1);
            EXPECT_EQ(var(*r, "EncLevel"), c.level) << c.security;
            EXPECT_EQ(var(*r, "SmtpSSL"), htmlAttrEscaped(hostile));
            EXPECT_EQ(var(*r, "DsvSSL"), htmlAttrEscaped(hostile));
            EXPECT_EQ(var(*r, "Pop3SSL"), "TLS_AES_128_GCM_SHA256 TLSv1.3");
            // The request has no TLS connection, so the connection's cipher, cipher list and
            // library version stay unset.
            EXPECT_EQ(var(*r, "CipherInfo"), "(unset)");
            EXPECT_EQ(var(*r, "Ciphers#"), "(unset)");
            EXPECT_EQ(var(*r, "SSLEAY_VERSION"), "(unset)");
        }
    }
}

TEST_F(WebProduct, NotificationPageCountersTrapsAndSubject)
{
    // Index 0 of each counter array appears as the _1 variable and index 1 as _2.
    NotieSOk[0] = 3;
    NotieSKo[1] = 1;
    TrapsOut[0] = -1;
    TrapsOut[1] = 5;
    // Cut to 60 characters. The ASSERT requires the subject parameter to accept the cut text.
    const std::string hostile = hostileStrings().at(0).substr(0, 60);
    ASSERT_TRUE(paramSet(pk::mailsub, hostile.c_str()));
    paramTable().commit();
    auto r = req_.make("/device/notify.html", "");
    EXPECT_EQ(notify_page(r.get(), nullptr), 1);
    const std::map<std::string, std::string> want = {
        {"NotieSOk_1", "3"}, {"NotieSKo_1", "0"}, {"NotieSOk_2", "0"},   {"NotieSKo_2", "1"},
        {"TrapsOut_1", "---"}, {"TrapsOut_2", "5"}, {"MailSub", htmlAttrEscaped(paramText(pk::mailsub))},
        {"EngineID", "(unset)"},  // the agent is down
    };
    for (const auto& kv : want)
        EXPECT_EQ(var(*r, kv.first.c_str()), kv.second) << kv.first;
    // The extended subject preview must contain no raw '<' or '"', whatever the stored subject
    // holds.
    const std::string preview = var(*r, "MailSubExt");
    EXPECT_EQ(preview.find('<'), std::string::npos) << preview;
    EXPECT_EQ(preview.find('"'), std::string::npos) << preview;
}

TEST_F(WebProduct, CheckNowWakesTheNotificationTaskAndWaits)
{
    // Static, so it stays valid for the task after the test body returns.
    static SeenMessages seen;
    RecordingTask* t = new RecordingTask("NotifySeen", &seen);
    const int id = t->start(0);
    ASSERT_GE(id, 0);
    // email_page wakes the task whose id is in notifyTid.
    notifyTid.store(id);
    // A wired request has a socket-pair connection, so the handler can hand back a descriptor for
    // the reply.
    auto w = pages::wired("/network/email.html", HttpRequest::POST);
    req_.attach(w->req.get(), "/network/email.html", "checknow=1");
    const int result = email_page(w->req.get(), nullptr);
    EXPECT_GT(result, 255);
    // The low byte is BUFFER_READ and the descriptor sits above it. The descriptor is closed here.
    EXPECT_EQ(result & 0xff, int(HttpRequest::BUFFER_READ));
    close(result >> 8);
    EXPECT_EQ(var(*w->req, "DisplayMsg"), "Check email now...");
    EXPECT_EQ(var(*w->req, "HowLong"), "5");
    // The reply shows the message and refreshes back to the email page.
    EXPECT_STREQ(w->req->refreshPath, "/network/email.html");
    bool signalled = false;
    // Waits up to 5000 ms for one message. Only a PM_NOTIFY message with these two data values
    // counts as the wake-up.
    for (const PipeMsg& m : seen.waitFor(1, 5000))
        signalled = signalled || ((m.flags & PM_NOTIFY) && uint32_t(m.data1) == 0x80000u && m.data2 == -1);
    EXPECT_TRUE(signalled);
    // The id is cleared before the task is ended with pmFIN.
    notifyTid.store(-1);
    Task::postById(id, &pmFIN);
}

TEST_F(WebProduct, EmailPageCountersAndStates)
{
    Mail::p3Ctr = 4;
    Mail::p3Spam = 2;
    Mail::smtpCtr = 7;
    Mail::p3His = 1;
    Mail::smtpErr = 0;
    // The poll is due 30 seconds ahead. (ticks + 50) / 100 rounds to seconds, so ticks 12345 give
    // 123 and nextPop 153. The page may show 29 if a second passes.
    Mail::nextPop = uint32_t((getTicks() + 50) / 100 + 30);
    auto r = req_.make("/network/email.html", "");
    EXPECT_EQ(email_page(r.get(), nullptr), 1);
    EXPECT_EQ(var(*r, "emails_in"), "4");
    EXPECT_EQ(var(*r, "emails_spam"), "2");
    EXPECT_EQ(var(*r, "emails_out"), "7");
    EXPECT_EQ(var(*r, "emails_instat"), htmlEscaped(Mail::stateText(1)));
    EXPECT_EQ(var(*r, "emails_outerr"), htmlEscaped(Mail::stateText(0)));
    const int next = std::atoi(var(*r, "emails_next").c_str());
    EXPECT_GE(next, 29);
    EXPECT_LE(next, 30);
    // A poll that is due shows 0, never a negative count.
    Mail::nextPop = 0;
    auto due = req_.make("/network/email.html", "");
    EXPECT_EQ(email_page(due.get(), nullptr), 1);
    EXPECT_EQ(var(*due, "emails_next"), "0");
    // Zeroes the counters so later tests start from zero.
    Mail::p3Ctr = Mail::p3Spam = Mail::smtpCtr = 0;
}

TEST_F(WebProduct, ServersPageStatesAndRetry)
{
    // Returns the WebDAV client to its start state, so no earlier success time shows.
    WebDav::resetForTest();
    WebDav::setState(3);
    WebDav::retry = 2;
    auto r = req_.make("/network/servers.html", "");
    EXPECT_EQ(servers_page(r.get(), nullptr), 1);
    time_t when = 0;
    EXPECT_EQ(var(*r, "WebDavState"), htmlEscaped(WebDav::stateText(&when)));
    EXPECT_NE(var(*r, "WebDavSAt"), "(unset)");
    // A nonzero retry adds this note after the state.
    EXPECT_EQ(var(*r, "WebDavRetry"), " &nbsp; (try again in some minutes)");
    EXPECT_EQ(var(*r, "WebDavOkAt"), "(unset)");  // never succeeded
    EXPECT_EQ(var(*r, "SysLogNgMsgs"), "0");
    EXPECT_EQ(var(*r, "SysLogNgState"), htmlEscaped(SysLogNg::stateText(&when)));
    WebDav::resetForTest();
}

// The forwarder's and the WebDAV client's states are read by pages in
// several languages: each reader gets its own, whoever read first.
TEST_F(WebProduct, ServerStatesInTheReadersLanguage)
{
    WebDav::resetForTest();
    SysLogNg::resetStateForTest();
    // A forwarder's end leaves "Done".
    delete new SysLogNg;
    WebDav::setState(17);
    const char* const cases[][2] = {
        {"fr_FR.UTF-8", "Terminé"}, {"de_DE.UTF-8", "Fertig"}, {nullptr, "Done"}};
    for (const auto& c : cases) {
        setThreadLanguage(c[0]);
        if (!c[0])
            setCatalogueLanguage("");
        time_t when = 0;
        EXPECT_STREQ(SysLogNg::stateText(&when), c[1]) << (c[0] ? c[0] : "none");
        // stateText also writes when the state was entered. After the forwarder's end that time is
        // never 0.
        EXPECT_NE(when, 0);
        EXPECT_STREQ(WebDav::stateText(&when), c[1]) << (c[0] ? c[0] : "none");
    }
    SysLogNg::resetStateForTest();
    WebDav::resetForTest();
}

TEST_F(WebProduct, BonjourPageShowsTheInstanceNameEscaped)
{
    // Holds every HTML special character: less-than, greater-than, ampersand and both quotes.
    const std::string hostile = "a<b>&\"c'";
    ASSERT_TRUE(paramSet(pk::bonjour_name, hostile.c_str()));
    paramTable().commit();
    {
        // The Bonjour object lives only inside this block. bonjourInstanceName must still hold the
        // name after the object is destroyed.
        Bonjour b(&eth0);
        b.makeInstanceName();
        // The stored name keeps the raw '<', so escaping has to happen when the page shows it.
        ASSERT_NE(bonjourInstanceName().find('<'), std::string::npos) << bonjourInstanceName();
    }
    auto r = req_.make("/network/bonjour.html", "");
    EXPECT_EQ(bonjour_page(r.get(), nullptr), 1);
    EXPECT_EQ(var(*r, "bonjour_current"), htmlAttrEscaped(bonjourInstanceName()));
}

TEST_F(WebProduct, IpVlanPageAddsTheIpv6VariablesOnlyWithIpv6)
{
    for (const char* ipv6 : {"on", "off"}) {
        ASSERT_TRUE(paramSet(pk::ipv6, ipv6) || paramText(pk::ipv6) == ipv6);
        paramTable().commit();
        auto r = req_.make("/network/ipvlan.html", "");
        EXPECT_EQ(ipvlan_page(r.get(), nullptr), 1);
        // A6lstA_# is set exactly when IPv6 is on.
        EXPECT_EQ(var(*r, "A6lstA_#") != "(unset)", std::string(ipv6) == "on") << ipv6;
    }
    ASSERT_TRUE(paramSet(pk::ipv6, "off") || paramText(pk::ipv6) == "off");
    paramTable().commit();
}

// The IP-VLAN form as the page sends it: every row's five fields in page
// order, row 1 switched on with the given address and gateway.
std::string ipVlanForm(const std::string& address, const std::string& gateway)
{
    // The management fields come first, then one block of five fields per row.
    std::string f = "action=set&ipvlan_mgmt=off&ipvlan_mgmt_idx=0&ipvlan_mgmt_untag=on";
    // One row more than dsvPortNumber, which defaults to 20. With 20 the form has 21 rows: row 1
    // on with the case's texts, the rest off with "::" (%3A%3A).
    const int rows = int(paramInt(pk::dsvPortNumber, 20)) + 1;
    for (int n = 1; n <= rows; ++n) {
        const std::string i = std::to_string(n);
        f += "&ipvlan_on_" + i + (n == 1 ? "=on" : "=off") + "&ipvlan_id_" + i +
            "=101&ipvlan_addr_" + i + "=" + (n == 1 ? address : "%3A%3A") + "&ipvlan_pfxlen_" + i +
            "=24&ipvlan_router_" + i + "=" + (n == 1 ? gateway : "%3A%3A");
    }
    return f;
}

using IpVlanBadAddress = WebProduct;

std::string paramsFile()
{
    // Reads the file through sysPath, as the product stores it, rather than through the fixture's
    // own path helper.
    std::ifstream f(sysPath("/etc/params.dat"));
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}

TEST_F(IpVlanBadAddress, FormIsRefusedWithAMessageAndNothingStored)
{
    const struct {
        const char* what;
        const char* address;
        const char* gateway;
        bool refused;
    } cases[] = {
        {"address with a byte above 255", "198.18.300.2", "0.0.0.0", true},
        {"address that is no address", "vlan-one", "0.0.0.0", true},
        {"IPv6 address cut short", "2001%3Adb8%3A%3Azz", "%3A%3A", true},
        {"gateway that does not parse", "198.18.101.2", "198.18.101", true},
        {"both parse", "198.18.101.2", "198.18.101.1", false},
    };
    for (const auto& c : cases) {
        // Each case first puts row 1 back to off with "::" and saves. That way saved never holds a
        // value from an earlier case.
        ASSERT_TRUE(paramSet(pk::ipvlan_on_, 1, "off") || paramText(pk::ipvlan_on_, 1) == "off");
        ASSERT_TRUE(paramSet(pk::ipvlan_addr_, 1, "::") || paramText(pk::ipvlan_addr_, 1) == "::");
        ASSERT_TRUE(paramSet(pk::ipvlan_router_, 1, "::") || paramText(pk::ipvlan_router_, 1) == "::");
        // commitAndSave writes params.dat, so the comparison after a refusal is byte for byte.
        paramTable().commitAndSave();
        const std::string saved = paramsFile();
        auto r = req_.make("/network/ipvlan.html", ipVlanForm(c.address, c.gateway));
        EXPECT_EQ(ipvlan_page(r.get(), nullptr), 1) << c.what;
        if (c.refused) {
            EXPECT_EQ(var(*r, "ErrMsg"),
                      "One ore more required fields have not been completed or have been completed "
                      "incorrectly.")
                << c.what;
            EXPECT_EQ(var(*r, "HeadInfo"), "(unset)") << c.what;
            EXPECT_EQ(paramText(pk::ipvlan_on_, 1), "off") << c.what;
            EXPECT_EQ(paramText(pk::ipvlan_addr_, 1), "::") << c.what;
            // The prefix length stays 64 though the form sent 24. A refused form stores no field
            // of the row, not only the bad one.
            EXPECT_EQ(paramText(pk::ipvlan_pfxlen_, 1), "64") << c.what;
            EXPECT_EQ(paramsFile(), saved) << c.what;
        } else {
            EXPECT_EQ(var(*r, "ErrMsg"), "(unset)") << c.what;
            EXPECT_EQ(paramText(pk::ipvlan_on_, 1), "on") << c.what;
            EXPECT_EQ(paramText(pk::ipvlan_addr_, 1), "198.18.101.2") << c.what;
            EXPECT_EQ(paramText(pk::ipvlan_router_, 1), "198.18.101.1") << c.what;
        }
    }
    // The parameter itself refuses such a text too.
    for (const char* bad : {"198.18.300.2", "vlan-one", "2001:db8::zz", ""})
        EXPECT_FALSE(paramSet(pk::ipvlan_addr_, 1, bad)) << bad;
    // Restores row 1 without checks and saves, so the file holds the defaults again.
    paramSet(pk::ipvlan_on_, 1, "off");
    paramSet(pk::ipvlan_addr_, 1, "::");
    paramSet(pk::ipvlan_router_, 1, "::");
    paramSet(pk::ipvlan_pfxlen_, 1, "64");
    paramTable().commitAndSave();
}

// A feature the model lacks has no page: 404 like an unknown page.
class AbsentPageNotFoundRelay : public WebProduct {};

TEST_F(AbsentPageNotFoundRelay, RelayPageOnlyOnRelayModels)
{
    auto r = req_.make("/device/relay.html", "");
    // Called directly, the handler reports PAGE_ABSENT on this model. Through the server the page
    // answers 404.
    EXPECT_EQ(relay_page(r.get(), nullptr), PAGE_ABSENT);
    EXPECT_EQ(pages::statusLine(pages::Conns().get("/device/relay.html")),
              "HTTP/1.1 404 Not Found");
}

// ---- Time ----

class WebProductTime : public WebProduct {
protected:
    void SetUp() override
    {
        WebProduct::SetUp();
        // setSystemClock sends clock setting to clock_, which records each requested time in sets
        // and returns its result field. TZ is saved because the cases change it.
        setSystemClock(&clock_);
        const char* tz = getenv("TZ");
        // An unset TZ is saved as an empty text, which TearDown then sets.
        savedTz_ = tz ? tz : "";
    }
    void TearDown() override
    {
        setSystemClock(nullptr);
        setenv("TZ", savedTz_.c_str(), 1);
        tzset();
        WebProduct::TearDown();
    }
    RecordingClock clock_;
    std::string savedTz_;
};

// A POSIX TZ text for Central European Time, one hour east of UTC. Summer time starts on the last
// Sunday of March at the default 02:00 and ends on the last Sunday of October at 03:00.
constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kTimeRefused = "Not set: the clock needs a valid local time as YYYY-MM-DD hh:mm:ss.";

// The time page's clock field, as the browser posts its form ("action"
// first): a valid local time sets the clock; any other text is named on
// the page and changes nothing.
class TimePageExact : public WebProductTime {};

// What the rows require. Local summer noon is 10:00 UTC and winter noon 11:00 UTC. Surrounding
// blanks are allowed. The repeated autumn hour resolves to standard time. These are refused:
// missing seconds, impossible dates, 24 or 60 as a field, the skipped spring hour, times before
// the epoch and any trailing text.
TEST_F(TimePageExact, NowSetsTheClockOrSaysWhyNot)
{
    const struct {
        const char* tz;
        const char* now;
        bool set;
        int64_t seconds;
    } cases[] = {
        {kCet, "2025-07-01 12:00:00", true, 1751364000},   // summer: 10:00 UTC
        {kCet, "2025-01-15 12:00:00", true, 1736938800},   // winter: 11:00 UTC
        {"UTC0", "2025-07-01 10:00:00", true, 1751364000},
        {kCet, " 2025-07-01 12:00:00 ", true, 1751364000},  // blanks around it
        {kCet, "2025-10-26 02:30:00", true, 1761442200},   // the repeated hour: its second, standard time
        {kCet, "2024-02-29 12:00:00", true, 1709204400},   // a leap day
        {kCet, "2025-07-01 12:00", false, 0},
        {kCet, "2025-13-01 12:00:00", false, 0},
        {kCet, "2025-02-30 12:00:00", false, 0},   // no such day
        {kCet, "2025-04-31 12:00:00", false, 0},
        {kCet, "2025-07-01 24:00:00", false, 0},
        {kCet, "2025-07-01 12:00:60", false, 0},
        {kCet, "2025-03-30 02:30:00", false, 0},   // skipped by summer time
        {"UTC0", "1969-12-31 23:59:59", false, 0},
        {kCet, "2025-07-01 12:00:00x", false, 0},
        {kCet, "now", false, 0},
        {kCet, "", false, 0},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        clock_.sets.clear();
        Param* done = paramTable().ref(pk::ntp_done);
        ASSERT_TRUE(done);
        // ntp_done is turned on first, so a successful set can be seen to clear it. The second
        // test accepts it already being on.
        ASSERT_TRUE(done->setFromString("on") || paramOn(pk::ntp_done));
        paramTable().commit();
        auto r = req_.make("/device/time.html", std::string("action=set&now=") + c.now);
        EXPECT_EQ(time_page(r.get(), nullptr), 1) << c.now;
        if (c.set) {
            ASSERT_EQ(clock_.sets.size(), 1u) << c.tz << " " << c.now;
            EXPECT_EQ(clock_.sets[0], c.seconds) << c.tz << " " << c.now;
            // A set clears ntp_done and commits the change, so the parameter no longer reports a
            // pending change.
            EXPECT_FALSE(paramOn(pk::ntp_done)) << c.now;
            EXPECT_FALSE(done->isChanged()) << "committed: " << c.now;
            EXPECT_EQ(var(*r, "TimeSetBy"), "---") << c.now;  // no /dev/rtc0 here
            EXPECT_EQ(var(*r, "ErrMsg"), "(unset)") << c.now;
        } else {
            EXPECT_TRUE(clock_.sets.empty()) << c.now;
            EXPECT_TRUE(paramOn(pk::ntp_done)) << c.now;
            // A refused text leaves the source as the time server and changes no parameter.
            EXPECT_EQ(var(*r, "TimeSetBy"), "via time server") << c.now;
            EXPECT_EQ(var(*r, "ErrMsg"), kTimeRefused) << c.now;
        }
        // The current time is shown whether or not the clock was set.
        EXPECT_NE(var(*r, "Now"), "(unset)");
    }
}

TEST_F(TimePageExact, ARefusedSettingIsShownAndChangesNothing)
{
    // The recording clock refuses. The page still tries once, keeps ntp_done on and shows its own
    // message instead of the format message.
    clock_.result = -1;
    Param* done = paramTable().ref(pk::ntp_done);
    ASSERT_TRUE(done->setFromString("on") || paramOn(pk::ntp_done));
    paramTable().commit();
    auto r = req_.make("/device/time.html", "action=set&now=2025-07-01 12:00:00");
    EXPECT_EQ(time_page(r.get(), nullptr), 1);
    EXPECT_EQ(clock_.sets.size(), 1u);
    EXPECT_TRUE(paramOn(pk::ntp_done));
    EXPECT_EQ(var(*r, "ErrMsg"), "The clock could not be set.");
}

// ---- Information ----

class WebProductInfo : public WebProduct {
protected:
    // Puts back the crash count, the clean-shutdown flag, the stale-mount flag and the per-port
    // USB tables that tests here change.
    void TearDown() override
    {
        crashes = 0;
        shutdownOk = true;
        setStale(false);
        for (int p = 0; p < kUsbPorts; ++p) {
            slotStat[p] = 0;
            slot2Grp[p] = 0;
        }
        WebProduct::TearDown();
    }
    static void setStale(bool stale)
    {
        // staleMount is changed under sdSlotMutex, the lock that guards the SD slot state.
        std::lock_guard<std::mutex> lock(sdSlotMutex());
        SdCard::slots.staleMount = stale;
    }
};

TEST_F(WebProductInfo, IndexMarksCrashesUncleanEndsAndStaleMounts)
{
    // What the rows require. The crash count shows in brackets. A "!" inside the brackets marks an
    // unclean end, and one after them marks a stale mount. With no crashes, a clean end and no
    // stale mount, Crashes stays unset.
    const struct {
        int crashes;
        bool ok;
        bool stale;
        const char* shown;
    } cases[] = {
        {0, true, false, "(unset)"}, {2, true, false, " [2]"},  {2, false, true, " [2!]!"},
        {0, true, true, " [0]!"},    {0, false, false, " [0!]"},
    };
    for (const auto& c : cases) {
        crashes = c.crashes;
        shutdownOk = c.ok;
        setStale(c.stale);
        auto r = req_.make("/info/index.html", "");
        EXPECT_EQ(info_index_page(r.get(), nullptr), 1);
        EXPECT_EQ(var(*r, "Crashes"), c.shown) << c.crashes << c.ok << c.stale;
        EXPECT_EQ(var(*r, "Kickoffs"), std::to_string(KickOff));
        EXPECT_NE(var(*r, "Alivetime"), "(unset)");
    }
}

TEST_F(WebProductInfo, UsbDeviceInfoPathByWhatExists)
{
    struct stat st;
    // Skipped where the host kernel has the file, because the first expectation assumes that no
    // devices file exists.
    if (stat("/proc/bus/usb/devices", &st) == 0)
        GTEST_SKIP() << "this kernel has /proc/bus/usb/devices";
    auto without = req_.make("/info/index.html", "");
    info_index_page(without.get(), nullptr);
    // Without the devices file the page links the sysfs device directory. Once the file exists
    // under the root, it links the file.
    EXPECT_EQ(var(*without, "UsbDeviceInfoPath"), "/info/dir?/sys/bus/usb/devices");
    const std::string dir = pages::rootPath("/proc/bus/usb");
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    pages::writeFile(dir + "/devices", "T:  Bus=01\n");
    auto with = req_.make("/info/index.html", "");
    info_index_page(with.get(), nullptr);
    EXPECT_EQ(var(*with, "UsbDeviceInfoPath"), "/info/file?/proc/bus/usb/devices");
    (void)!std::system(("rm -rf " + pages::rootPath("/proc/bus")).c_str());
}

// The Filter cell shows what the access filter makes of each form a rule
// may have; only texts the filter cannot use are a mismatch.
TEST(WebProductFilterCell, EachRuleForm)
{
    const struct {
        const char* rule;
        const char* cell;
    } cases[] = {
        {"198.18.0.7", " IpAddr:198.18.0.7  IpMask:255.255.255.255 "},
        {"10.1.2.3/16", " IpAddr:10.1.0.0  IpMask:255.255.0.0 "},
        {"10.1.2.3/20", " IpAddr:10.1.0.0  IpMask:255.255.240.0 "},
        {"10.1.2.3/1", " IpAddr:0.0.0.0  IpMask:128.0.0.0 "},
        {"2001:db8::1", " IpAddr:2001:db8::1  IpMask:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "},
        {"2001:db8:1:2::7/64", " IpAddr:2001:db8:1:2::  IpMask:ffff:ffff:ffff:ffff:: "},
        {"fe80::1/10", " IpAddr:fe80::  IpMask:ffc0:: "},
        // Rules that install nothing: unused, not wrong.
        {"", "&nbsp"},
        {"::", "&nbsp"},
        {"0.0.0.0", "&nbsp"},
        // Texts the filter skips.
        {"10.*", "mismatch"},
        {"*", "mismatch"},
        {"10.1.2.3/0", "mismatch"},
        {"10.1.2.3/33", "mismatch"},
        {"2001:db8::1/129", "mismatch"},
        {"10.1.2.3/", "mismatch"},
        {"1.2", "mismatch"},
        {"host.example", "mismatch"},
        {"<b>", "mismatch"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filterRuleCell(c.rule), c.cell) << c.rule;
}

TEST_F(WebProductInfo, FilterListsTheRulesThatExist)
{
    // Rule 1 is on, rule 3 exists but is off, rule 2 is hidden below and rule 4 stays empty.
    ASSERT_TRUE(paramSet(pk::ip_filter_, 1, "198.18.0.7"));
    ASSERT_TRUE(paramSet(pk::ip_filter_on_, 1, "on"));
    ASSERT_TRUE(paramSet(pk::ip_filter_, 3, "2001:db8::1"));
    ASSERT_TRUE(paramSet(pk::http_allowed, "on"));
    paramTable().commit();
    Param* second = paramTable().find(pk::ip_filter_, 2);
    ASSERT_TRUE(second);
    // PF_HIDDEN is set only for the one request, so row 2 is left out of the table and then shown
    // again.
    second->addFlags(PF_HIDDEN);
    // Sent through the server, so the streamed body and its Content-Type are checked as a client
    // sees them.
    const std::string reply = pages::Conns().get("/info/filter");
    second->removeFlags(PF_HIDDEN);
    const std::string page = body(reply);
    EXPECT_EQ(pages::header(reply, "Content-Type").substr(0, 9), "text/html");
    EXPECT_NE(page.find("<H1> IP Filter </H1>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td> 1 <td> &radic; <td> 198.18.0.7 <td>  IpAddr:198.18.0.7  IpMask:255.255.255.255  </tr>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<tr><td> 2 <td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td> 3 <td> &nbsp <td> 2001:db8::1 <td>  IpAddr:2001:db8::1  "
                        "IpMask:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff  </tr>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<tr><td> 4 <td> &nbsp <td> &nbsp <td> &nbsp </tr>"), std::string::npos) << page;
    EXPECT_NE(page.find("HTTP Port:80 is not blocked.<p>"), std::string::npos) << page;
    EXPECT_NE(page.find("Protection level is \"" + paramText(pk::protection_level) + "\"<p>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("</tbody></table>\n"), std::string::npos);
    ASSERT_TRUE(paramSet(pk::http_allowed, "off"));
    paramTable().commit();
    // With HTTP not allowed, the text has two blanks where "not" stood.
    EXPECT_NE(body(pages::Conns().get("/info/filter")).find("HTTP Port:80 is  blocked.<p>"), std::string::npos);
    ASSERT_TRUE(paramSet(pk::http_allowed, "on"));
    // Clears the rules and allows HTTP again for later tests.
    ASSERT_TRUE(paramSet(pk::ip_filter_, 1, "::"));
    ASSERT_TRUE(paramSet(pk::ip_filter_on_, 1, "off"));
    ASSERT_TRUE(paramSet(pk::ip_filter_, 3, "::"));
    paramTable().commit();
}

TEST_F(WebProductInfo, UsbTablePowerGroupsAndCounts)
{
    // Slots 0 to 2 sit in power groups A, B and C.
    slot2Grp[0] = 0;
    slot2Grp[1] = 1;
    slot2Grp[2] = 2;
    // From the expected rows: 201 reads as 2 attached and 1 connected, 100 as 1 and 0. Slot 1
    // keeps 0.
    slotStat[0] = 201;
    slotStat[2] = 100;
    const std::string page = body(pages::Conns().get("/info/usb"));
    EXPECT_NE(page.find("<tr><th>Devs/Slot</th><td>1</td><td>2</td><td>3</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><th>pwr group</th><td>A</td><td>B</td><td>C</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><th>attached</th><td>2</td><td>0</td><td>1</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><th>connected</th><td>1</td><td>0</td><td>0</td>"), std::string::npos) << page;
    // The USB server's status body follows the table.
    StringSink status;
    // The USB server's status body on its own, for comparison with the page.
    usb_srv_status(&status);
    ASSERT_FALSE(status.body.empty());
    EXPECT_NE(page.find(status.body.substr(0, 40)), std::string::npos) << page;
    // The status body follows the table's end, not the table's start.
    EXPECT_LT(page.find("</tbody></table>"), page.find(status.body.substr(0, 40)));
}

TEST_F(WebProductInfo, WorkloadFrameChecksTheFanThenShowsTheIndex)
{
    SimGpioBoard::get().clearRequests();
    auto r = req_.make("/info/wload", "");
    const int result = info_wload(r.get(), nullptr);
    ASSERT_GT(result, 255);
    close(result >> 8);
    EXPECT_EQ(var(*r, "boxit"), "/info/workload.html");
    EXPECT_NE(var(*r, "Alivetime"), "(unset)");
    bool checked = false;
    bool switched = false;
    for (const SimGpioRequest& q : SimGpioBoard::get().requests()) {
        checked = checked || q.request == GPIO_GET_STATUS;
        switched = switched || ((q.request == GPIO_LINE_ON || q.request == GPIO_LINE_OFF) && q.words.size() &&
                                uint32_t(q.words[0]) == (1u << 30));
    }
    EXPECT_TRUE(checked);
    EXPECT_FALSE(switched);  // mode -1 only checks
}

}  // namespace
