// The product pages that depend on the model, built once per model
// (PAGES_MODEL_ID): the relay page on 287, the pages a model without the
// mail feature lacks on 283, the fan mode of the workload frame on 307.
#include "product_pages.h"
#include "status_pages.h"
#include "catalogue.h"
#include "gpio.h"
#include "gpio_driver.h"
#include "pages_fixture.h"
#include "product_test_support.h"
#include "ptable.h"
#include "relay_event.h"
#include "timetext.h"

namespace {

using pages::var;
using product_test::FormRequest;

#if PAGES_MODEL_ID == 287

// The relay is line 29, switched on by clearing the line.
bool lastRelayRequestSwitchedItOff()
{
    // Holds the verdict of the last matching request only, so a later request overrides an earlier
    // one.
    bool off = false;
    bool seen = false;
    // Goes over every GPIO request the simulated board recorded since its last clearRequests.
    for (const SimGpioRequest& q : SimGpioBoard::get().requests()) {
        // Only on and off requests whose first word is exactly the relay line's single bit count.
        // Requests for other lines, or for several lines at once, are passed over.
        if ((q.request == GPIO_LINE_ON || q.request == GPIO_LINE_OFF) && !q.words.empty() &&
            uint32_t(q.words[0]) == (1u << 29)) {
            seen = true;
            // Setting the line (GPIO_LINE_ON) switches the relay off, because clearing it switches
            // the relay on.
            off = q.request == GPIO_LINE_ON;
        }
    }
    // False as well when no relay request was recorded at all.
    return seen && off;
}

class WebProductRelay : public pages::PagesTest {
protected:
    void SetUp() override
    {
        PagesTest::SetUp();
        // eves_ holds the relay event mask. The ASSERT stops the test before TearDown or a case
        // dereferences a null pointer.
        eves_ = paramTable().ref(pk::relay_eves);
        ASSERT_TRUE(eves_);
    }
    void TearDown() override
    {
        // relayMsgs ends at a row whose code is 0. Clearing every time stamp keeps one test's
        // events out of the next test's list.
        for (RelayMsg* m = relayMsgs; m->code; ++m)
            m->time = 0;
        eves_->setChecked(0);
    }
    void setMode(const char* mode, bool on)
    {
        // Sets the control mode and the fixed state, accepting values already in place. It then
        // commits them so relay_page reads the new settings.
        ASSERT_TRUE(paramSet(pk::relay_ctrl, mode) || paramText(pk::relay_ctrl) == mode);
        ASSERT_TRUE(paramSet(pk::relay_on, on ? "on" : "off") || paramOn(pk::relay_on) == on);
        paramTable().commit();
    }
    // Stamps the time of the row with that code. Codes not in the table change nothing.
    static void stamp(uint32_t code, uint32_t time)
    {
        for (RelayMsg* m = relayMsgs; m->code; ++m)
            if (m->code == code)
                m->time = time;
    }
    PInt* eves_ = nullptr;
    FormRequest req_;
};

TEST_F(WebProductRelay, ClearForgetsTheEventsAndOpensTheRelay)
{
    setMode("eve", false);
    // Two events are pending, so the relay would be closed in event mode until clear forgets them.
    eves_->setChecked(int32_t(RELAY_NET_UP | RELAY_SD_IN));
    SimGpioBoard::get().clearRequests();
    auto r = req_.make("/device/relay.html", "clear=1");
    // relay_page returns 1 once it has set the page variables.
    EXPECT_EQ(relay_page(r.get(), nullptr), 1);
    EXPECT_EQ(eves_->value(), 0);
    EXPECT_TRUE(lastRelayRequestSwitchedItOff());
    EXPECT_EQ(var(*r, "Eves#"), "0");
    EXPECT_EQ(var(*r, "RelayState"), "open");
}

TEST_F(WebProductRelay, EventsListedOldestFirst)
{
    setMode("eve", false);
    stamp(RELAY_RESTART, 1700000300);
    stamp(RELAY_NET_UP, 1700000200);
    stamp(RELAY_SD_IN, 1700000100);
    stamp(RELAY_USB1_IN, 1700000050);  // not in relay_eves: not listed
    eves_->setChecked(int32_t(RELAY_RESTART | RELAY_NET_UP | RELAY_SD_IN));
    auto r = req_.make("/device/relay.html", "");
    EXPECT_EQ(relay_page(r.get(), nullptr), 1);
    // Three rows are listed, ordered by their stamps, so the event with the smallest time comes
    // first whatever its row order.
    ASSERT_EQ(var(*r, "Eves#"), "3");
    const char* const texts[] = {"SD card connected", "Network connection established", "Restart"};
    const uint32_t times[] = {1700000100, 1700000200, 1700000300};
    for (int j = 0; j < 3; ++j) {
        char name[16];
        std::snprintf(name, sizeof name, "Eves_%d", j);
        EXPECT_EQ(var(*r, name), texts[j]) << j;
        char when[24];
        // The expected time is formatted by the same function the page uses, so the comparison
        // does not depend on the process's time zone.
        dateTimeText(time_t(times[j]), when);
        std::snprintf(name, sizeof name, "EveT_%d", j);
        EXPECT_EQ(var(*r, name), when) << j;
    }
    EXPECT_EQ(var(*r, "RelayState"), "Closed");
    EXPECT_EQ(var(*r, "RelayStatOrEve"), "Event");
}

TEST_F(WebProductRelay, StateByModeAndEvents)
{
    // What the rows require. Fixed mode shows the configured state marked "(fixed)". Status and
    // event modes show Closed while an event in the mask is pending and open otherwise. Only
    // status mode is labelled Status.
    const struct {
        const char* mode;
        bool on;
        uint32_t eves;
        const char* state;
        const char* statOrEve;
    } cases[] = {
        {"fix", true, 0, "Closed (fixed)", "Event"},
        {"fix", false, 0, "Open (fixed)", "Event"},
        {"stat", false, RELAY_NET_DOWN, "Closed", "Status"},
        {"stat", false, 0, "open", "Status"},
        {"eve", false, RELAY_SD_OUT, "Closed", "Event"},
        {"eve", false, 0, "open", "Event"},
    };
    for (const auto& c : cases) {
        setMode(c.mode, c.on);
        eves_->setChecked(int32_t(c.eves));
        auto r = req_.make("/device/relay.html", "");
        EXPECT_EQ(relay_page(r.get(), nullptr), 1) << c.mode;
        EXPECT_EQ(var(*r, "RelayState"), c.state) << c.mode << " " << c.on << " " << c.eves;
        EXPECT_EQ(var(*r, "RelayStatOrEve"), c.statOrEve) << c.mode;
    }
    // Leaves event mode with the relay off for the next test.
    setMode("eve", false);
}

// Each event text reaches the page in the user's language: the shipped
// catalogues translate every one of them.
TEST_F(WebProductRelay, EventTextsInTheUsersLanguage)
{
    // The shipped catalogues replace the fixture ones for this test only. They are bound back at
    // its end.
    ASSERT_TRUE(bindCatalogue(SHIPPED_LOCALE_DIR));
    setMode("eve", false);
    uint32_t all = 0;
    uint32_t when = 1700000000;
    for (RelayMsg* m = relayMsgs; m->code; ++m) {
        all |= m->code;
        // Strictly increasing stamps list the events in row order, so index j lines up with
        // relayMsgs[j].
        m->time = ++when;  // listed in row order
    }
    // Every code ORed into the mask, so every row of relayMsgs is pending and listed.
    eves_->setChecked(int32_t(all));
    for (const char* lang : {"de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8", "pt_PT.UTF-8",
                             "jp_JP.UTF-8", "cn_CN.UTF-8", "zh_ZH.UTF-8", "kr_KR.UTF-8"}) {
        SCOPED_TRACE(lang);
        setThreadLanguage(lang);
        auto r = req_.make("/device/relay.html", "");
        ASSERT_EQ(relay_page(r.get(), nullptr), 1);
        ASSERT_EQ(var(*r, "Eves#"), std::to_string(kRelayMsgRows));
        for (int j = 0; j < kRelayMsgRows; ++j) {
            const std::string shown = var(*r, ("Eves_" + std::to_string(j)).c_str());
            // Each listed text must be non-empty and differ from the English row text, which shows
            // the catalogue translated it.
            EXPECT_FALSE(shown.empty()) << relayMsgs[j].text;
            EXPECT_NE(shown, relayMsgs[j].text);
        }
    }
    // Clears the thread language before rebinding the fixture catalogues.
    setThreadLanguage(nullptr);
    ASSERT_TRUE(bindCatalogue(FIXTURE_LOCALE_DIR));
}

#elif PAGES_MODEL_ID == 283

// A plain TEST without a fixture, so it calls resetState by hand.
TEST(AbsentPageNotFoundMail, MailPagesAnswer404)
{
    pages::resetState();
    FormRequest req;
    auto email = req.make("/network/email.html", "checknow=1");
    // The handler itself returns PAGE_ABSENT on this model.
    EXPECT_EQ(email_page(email.get(), nullptr), PAGE_ABSENT);
    auto notify = req.make("/device/notify.html", "");
    EXPECT_EQ(notify_page(notify.get(), nullptr), PAGE_ABSENT);
    // Through the server the same page answers 404. The temporary Conns ends its tasks when the
    // statement finishes.
    EXPECT_EQ(pages::statusLine(pages::Conns().get("/network/email.html")),
              "HTTP/1.1 404 Not Found");
}

#elif PAGES_MODEL_ID == 307

TEST(WebProductFan, FanModeOfTheFormField)
{
    pages::resetState();
    FormRequest req;
    const struct {
        const char* form;
        char mode;
        bool line30;
        bool line31;
    } cases[] = {{"FanOnLH=H", 'H', false, true}, {"FanOnLH=L", 'L', true, false}, {"FanOnLH=-", '-', false, false}};
    for (const auto& c : cases) {
        SimGpioBoard::get().clearRequests();
        auto r = req.make("/info/wload", c.form);
        const int result = info_wload(r.get(), nullptr);
        // A result above 255 carries a file descriptor above the low byte, which the test must
        // close.
        ASSERT_GT(result, 255) << c.form;
        close(result >> 8);
        EXPECT_EQ(fanOnLH, c.mode) << c.form;
        // lines() is the current state of the simulated lines, not the recorded requests.
        const uint32_t lines = SimGpioBoard::get().lines();
        EXPECT_EQ(bool(lines & (1u << 30)), c.line30) << c.form;
        EXPECT_EQ(bool(lines & (1u << 31)), c.line31) << c.form;
        EXPECT_EQ(var(*r, "boxit"), "/info/workload.html");
    }
    // Without the field the mode stays.
    auto r = req.make("/info/wload", "");
    const int result = info_wload(r.get(), nullptr);
    ASSERT_GT(result, 255);
    close(result >> 8);
    EXPECT_EQ(fanOnLH, '-');
}

#endif

}  // namespace
