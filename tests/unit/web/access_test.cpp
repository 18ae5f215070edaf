// The access check: a row's level against the request's session.
#include "pages_fixture.h"

namespace {

using pages::PagesTest;
using pages::var;

class WebAccess : public PagesTest {};

// Session kinds a request can carry; the order is the index into keys in the test below, so None
// is 0 and Special 6.
enum class Sess { None, Unknown, Expired, User, UsbMgr, Admin, Special };

const char* sessName(Sess s)
{
    switch (s) {
    case Sess::None: return "none";
    case Sess::Unknown: return "unknown";
    case Sess::Expired: return "expired";
    case Sess::User: return "user";
    case Sess::UsbMgr: return "usbmgr";
    case Sess::Admin: return "admin";
    case Sess::Special: return "special";
    }
    return "?";
}

// sessAdm and sessMgr are the page variables expected after the check, kUnset when the check sets
// none.
struct AccessCase {
    const char* page;  // a row of the level
    Sess session;
    bool allowed;
    const char* errMsg;   // "(unset)" when none
    const char* redirect; // of a refusal
    const char* sessAdm;
    const char* sessMgr;  // rights of a USB manager or more
};

// The text var gives for a variable never set.
constexpr const char* kUnset = "(unset)";
constexpr const char* kIndex = "/index.html";
constexpr const char* kStart = "/start.html";

// Level 0 "/index.html", 1 "/contact.html", 2 "/start.html", 3
// "/security/usb.html", 4 "/network/dns.html"; sessKeys on.
const AccessCase kCases[] = {
    {"/index.html", Sess::None, true, kUnset, "", kUnset, kUnset},
    {"/index.html", Sess::Admin, true, kUnset, "", kUnset, kUnset},  // level 0 sets nothing
    {"/contact.html", Sess::None, true, kUnset, "", kUnset, kUnset},
    {"/contact.html", Sess::Unknown, true, kUnset, "", kUnset, kUnset},
    {"/contact.html", Sess::Expired, true, kUnset, "", kUnset, kUnset},
    {"/contact.html", Sess::User, true, kUnset, "", "0", "0"},
    {"/contact.html", Sess::Admin, true, kUnset, "", "1", "1"},
    {"/start.html", Sess::None, false, "Illegal request.You are not logged in.", kIndex, kUnset, kUnset},
    {"/start.html", Sess::Unknown, false, "Invalid session key", kIndex, kUnset, kUnset},
    {"/start.html", Sess::Expired, false, "Session key timed out", kIndex, kUnset, kUnset},
    {"/start.html", Sess::User, true, kUnset, "", "0", "0"},
    {"/start.html", Sess::UsbMgr, true, kUnset, "", "0", "1"},
    {"/start.html", Sess::Admin, true, kUnset, "", "1", "1"},
    {"/start.html", Sess::Special, false, "Insufficient rights", kStart, kUnset, kUnset},
    {"/security/usb.html", Sess::User, false, "Insufficient rights", kIndex, kUnset, kUnset},
    {"/security/usb.html", Sess::UsbMgr, true, kUnset, "", "0", "1"},
    {"/security/usb.html", Sess::Admin, true, kUnset, "", "1", "1"},
    {"/network/dns.html", Sess::None, false, "Illegal request.You are not logged in.", kIndex, kUnset, kUnset},
    {"/network/dns.html", Sess::Expired, false, "Session key timed out", kIndex, kUnset, kUnset},
    {"/network/dns.html", Sess::User, false, "Insufficient rights", kIndex, kUnset, kUnset},
    {"/network/dns.html", Sess::UsbMgr, false, "Insufficient rights", kStart, kUnset, kUnset},
    {"/network/dns.html", Sess::Admin, true, kUnset, "", "1", "1"},
    {"/network/dns.html", Sess::Special, false, "Insufficient rights", kStart, kUnset, kUnset},
};

TEST_F(WebAccess, LevelsAgainstSessionsWithLogin)
{
    ASSERT_TRUE(paramSet(pk::sessKeys, "on"));
    // Keys by Sess index: None and Expired start empty, Unknown is a key no login issued, and the
    // others come from pages::login; Expired is filled in per case.
    std::string keys[] = {
        "", "Zz0000000000000Q", "", pages::login(2, "User"), pages::login(3, "USB Manager"),
        pages::login(4), pages::login(5, "God"),
    };
    for (const AccessCase& c : kCases) {
        if (c.session == Sess::Expired) {
            // A session last used 601 s ago (a finding clears it).
            SessionSlot s;
            const int slot = sessAlloc(sessKeys, 4, "Admin", 4, &s);
            ASSERT_GE(slot, 0);
            // The admin slot's last access is moved 60100 ticks, 601 s, back, long enough for the
            // check to answer "Session key timed out".
            sessKeys.slot[slot].lastAccess = getTicks() - 60100;
            keys[int(Sess::Expired)] = s.key;
        }
        const std::string key = keys[int(c.session)];
        // Another cookie stands before the key to show that SessKey is found among others.
        const std::string cookie = "theme=dark; SessKey=" + key;
        // Sess::None sends no cookie at all rather than an empty key.
        auto r = pages::request(c.page, c.session == Sess::None ? nullptr : cookie.c_str());
        // findPage maps the path to the row index that checkAccess takes.
        const int page = custom->findPage(c.page, nullptr);
        const std::string what = std::string(c.page) + " " + sessName(c.session);
        EXPECT_EQ(custom->checkAccess(page, r.get()), c.allowed) << what;
        EXPECT_EQ(var(*r, "ErrMsg"), c.errMsg) << what;
        EXPECT_EQ(var(*r, "SessAdm"), c.sessAdm) << what;
        EXPECT_EQ(var(*r, "SessMgr"), c.sessMgr) << what;
        if (!c.allowed) {
            // The expected redirect follows from userLevel: 2 or less gives /index.html, anything
            // above gives /start.html.
            EXPECT_EQ(r->userLevel <= 2 ? kIndex : kStart, std::string(c.redirect)) << what;
        }
        // When the check grants rights, it also echoes the key and sets a user name.
        if (c.allowed && std::string(c.sessAdm) != kUnset) {
            EXPECT_EQ(var(*r, "SessKey"), key) << what;
            EXPECT_NE(var(*r, "SessUsr"), kUnset) << what;
        }
        // A refused special session is still marked with SessGod set to "1".
        if (c.session == Sess::Special && !c.allowed) {
            EXPECT_EQ(var(*r, "SessGod"), "1") << what;
        }
    }
}

TEST_F(WebAccess, WithoutLoginEveryPageIsTheAdministrators)
{
    // With sessKeys left off no cookie is needed, and every page, /info/dev included, grants
    // administrator rights under the name Admin.
    for (const char* page : {"/index.html", "/contact.html", "/start.html", "/security/usb.html", "/info/dev"}) {
        auto r = pages::request(page);
        EXPECT_TRUE(custom->checkAccess(custom->findPage(page, nullptr), r.get())) << page;
        EXPECT_EQ(var(*r, "SessAdm"), "1") << page;
        EXPECT_EQ(var(*r, "SessMgr"), "1") << page;
        EXPECT_EQ(var(*r, "SessUsr"), "Admin") << page;
    }
}

TEST_F(WebAccess, TheKeyCountsOnlyWithItsEqualsSign)
{
    ASSERT_TRUE(paramSet(pk::sessKeys, "on"));
    const std::string key = pages::login(4);
    const int start = custom->findPage("/start.html", nullptr);
    struct {
        std::string cookie;
        bool allowed;
    } cases[] = {
        {"SessKey=" + key, true},
        {"a=1; SessKey=" + key + "; b=2", true},
        {"SessKey " + key, false},     // no '=': no key at all
        {"SessKeyX=" + key, false},
        {"SessKey=" + key.substr(0, 15), false},
    };
    // SessKeyX is another cookie and a 15-character prefix is no key, so both are refused like the
    // cookie without '='.
    for (const auto& c : cases) {
        auto r = pages::request("/start.html", c.cookie.c_str());
        EXPECT_EQ(custom->checkAccess(start, r.get()), c.allowed) << c.cookie;
    }
}

TEST_F(WebAccess, AnAccountNameIsEscapedForThePage)
{
    // The name holds each of <, >, ", & and ', so all five HTML escapes are checked.
    ASSERT_TRUE(paramSet(pk::admin_name, "<b>\"Ad&min'</b>"));
    auto r = pages::request("/start.html");
    EXPECT_TRUE(custom->checkAccess(custom->findPage("/start.html", nullptr), r.get()));
    EXPECT_EQ(var(*r, "SessUsr"), "&lt;b&gt;&quot;Ad&amp;min&#39;&lt;/b&gt;");
}

TEST_F(WebAccess, ARefreshingPageKeepsTheSessionAlive)
{
    ASSERT_TRUE(paramSet(pk::sessKeys, "on"));
    const std::string key = pages::login(4);
    const std::string cookie = "SessKey=" + key;
    const int start = custom->findPage("/start.html", nullptr);            // refreshes
    const int wifis = custom->findPage("/network/wifis.html", nullptr);    // does not
    // Every request names wifis.html; only the page index given to checkAccess decides whether the
    // session is refreshed.
    auto check = [&](int page) {
        auto r = pages::request("/network/wifis.html", cookie.c_str());
        return custom->checkAccess(page, r.get());
    };
    SimGpioBoard::get().advanceTicks(50000);  // 500 s
    EXPECT_TRUE(check(start));
    SimGpioBoard::get().advanceTicks(50000);  // 1000 s after the login, 500 after the refresh
    EXPECT_TRUE(check(wifis));
    SimGpioBoard::get().advanceTicks(10100);  // 601 s after the refresh
    auto r = pages::request("/network/wifis.html", cookie.c_str());
    EXPECT_FALSE(custom->checkAccess(wifis, r.get()));
    // The timeout counts from the refresh by start.html, not from the wifis check at 1000 s, which
    // did not refresh.
    EXPECT_EQ(var(*r, "ErrMsg"), "Session key timed out");
}

}  // namespace
