// The login page: accounts, passwords, the session limit and the cookie.
#include "pages_fixture.h"

#include <cctype>

namespace {

using pages::PagesTest;
using pages::var;

class WebLogin : public PagesTest {
protected:
    void SetUp() override
    {
        PagesTest::SetUp();
        ASSERT_TRUE(paramSet(pk::sessKeys, "on"));
    }
    // The login handler over a POST form from the address from (the peer
    // of the browser in the namespaces by default); w_ keeps what it wrote.
    int run(const std::string& form, std::unique_ptr<HttpRequest>& r, const char* lang = "",
            const IpAddr& from = IpAddr(198, 18, 0, 1))
    {
        form_ = form;
        w_ = pages::wired("/index.html", HttpRequest::POST);
        w_->req->client->peer = from;
        w_->req->formStart = &form_[0];
        w_->req->formEnd = w_->req->formStart + form_.size();
        std::snprintf(w_->req->lang, sizeof w_->req->lang, "%s", lang);
        w_->req->langFromPath = *lang != 0;
        const int result = login_page(w_->req.get(), &my_pages[1]);
        r.reset(w_->req.release());
        return result;
    }
    std::string output(const HttpRequest&) const { return w_->written(); }
    std::string form_;
    std::unique_ptr<pages::Wired> w_;
};

struct LoginCase {
    const char* form;
    int result;
    const char* errMsg;
    const char* che;
};

const char* const kWrongName = "The user name is incorrect. Type your user name and password again.";
const char* const kWrongPwd = "The password is incorrect. Check your user name, then type your password again.";

const LoginCase kCases[] = {
    {"", 1, "(unset)", "1"},
    {"action=show&name=Admin&pwd=adminpass1", 1, "(unset)", "1"},
    {"action=set&name=Nobody&pwd=adminpass1", 1, kWrongName, "(unset)"},
    {"action=set&name=admin&pwd=adminpass1", 1, kWrongName, "(unset)"},  // exact comparison
    {"action=set&pwd=adminpass1", 1, kWrongName, "(unset)"},
    {"action=set&name=Admin&pwd=wrong", 1, kWrongPwd, "1"},
    {"action=set&name=Admin", 1, kWrongPwd, "1"},
    {"action=set&name=USB+Manager&pwd=x", 1, kWrongPwd, "2"},
    {"action=set&name=User&pwd=usbmgpass1", 1, kWrongPwd, "3"},
    {"xaction=set&name=Admin&pwd=adminpass1", 1, "(unset)", "1"},  // whole names only
};

TEST_F(WebLogin, RefusalsTellWhatWasWrong)
{
    for (const LoginCase& c : kCases) {
        // Each case a first try (the guessing delay has its own suite).
        g_loginDelay.reset();
        std::unique_ptr<HttpRequest> r;
        EXPECT_EQ(run(c.form, r), c.result) << c.form;
        EXPECT_EQ(var(*r, "ErrMsg"), c.errMsg) << c.form;
        EXPECT_EQ(var(*r, "Che"), c.che) << c.form;
    }
    int admins = -1, users = -1;
    sessCount(sessKeys, &admins, &users);
    EXPECT_EQ(admins + users, 0);
}

TEST_F(WebLogin, AnAccountWithAnEmptyPasswordHasNoLogin)
{
    ASSERT_TRUE(paramSet(pk::usbMg_pwd, ""));
    ASSERT_EQ(paramText(pk::usbMg_pwd), "");
    for (const char* form : {"action=set&name=USB+Manager&pwd=", "action=set&name=USB+Manager"}) {
        std::unique_ptr<HttpRequest> r;
        EXPECT_EQ(run(form, r), 1) << form;
        EXPECT_EQ(var(*r, "ErrMsg"), kWrongPwd) << form;
        EXPECT_EQ(var(*r, "Che"), "2") << form;
        EXPECT_EQ(output(*r).find("Set-Cookie"), std::string::npos) << form;
    }
    int admins = -1, users = -1;
    sessCount(sessKeys, &admins, &users);
    EXPECT_EQ(admins + users, 0);
}

TEST_F(WebLogin, SuccessSetsTheCookieAndRedirectsToTheStartPage)
{
    const struct {
        const char* form;
        int rights;
    } ok[] = {
        {"action=set&name=Admin&pwd=adminpass1", 4},
        {"action=set&name=USB%20Manager&pwd=usbmgpass1", 3},
        {"name=User&pwd=userpass1&action=set", 2},
    };
    for (const auto& c : ok) {
        std::unique_ptr<HttpRequest> r;
        EXPECT_EQ(run(c.form, r), HttpRequest::DONE) << c.form;
        const std::string out = output(*r);
        EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 302"), 0) << out;
        EXPECT_NE(out.find("\r\nLocation: /start.html\r\n"), std::string::npos) << out;
        const std::string head = "\r\nSet-Cookie: SessKey=";
        const std::string tail = "; PATH=/; HttpOnly; SameSite=Lax\r\n";
        const size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        const std::string key = out.substr(at + head.size(), 16);
        ASSERT_EQ(key.size(), 16u) << out;
        for (char ch : key)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << out;
        EXPECT_EQ(out.compare(at + head.size() + 16, tail.size(), tail), 0) << out;
        SessionSlot s;
        EXPECT_GE(sessFind(sessKeys, key.c_str(), false, &s), 0);
        EXPECT_EQ(s.rights, c.rights);
    }
}

TEST_F(WebLogin, TheRedirectKeepsTheLanguage)
{
    std::unique_ptr<HttpRequest> r;
    EXPECT_EQ(run("action=set&name=Admin&pwd=adminpass1", r, "de"), HttpRequest::DONE);
    EXPECT_NE(output(*r).find("\r\nLocation: /start_de.html\r\n"), std::string::npos);
}

TEST_F(WebLogin, AFullTableRefusesWithTheMaximumUsersMessage)
{
    for (int i = 0; i < 2; ++i)
        ASSERT_GE(sessAlloc(sessKeys, 3, "USB Manager", 3), 0);
    for (int i = 0; i < 14; ++i)
        ASSERT_GE(sessAlloc(sessKeys, 4, "Admin", 4), 0);
    std::unique_ptr<HttpRequest> r;
    EXPECT_EQ(run("action=set&name=User&pwd=userpass1", r), 1);
    EXPECT_EQ(var(*r, "ErrMsg"), "The maximum number of users has been reached. Please try again later.");
}

TEST_F(WebLogin, WithoutLoginItIsFreeAccess)
{
    ASSERT_TRUE(paramSet(pk::sessKeys, "off"));
    ASSERT_TRUE(paramSet(pk::monitoring, "on"));
    ASSERT_TRUE(paramSet(pk::moniflags, "16") || paramText(pk::moniflags) == "16");
    std::unique_ptr<HttpRequest> r;
    EXPECT_EQ(run("", r), HttpRequest::DONE);
    EXPECT_NE(output(*r).find("\r\nLocation: /start.html\r\n"), std::string::npos);
    EXPECT_EQ(output(*r).find("Set-Cookie"), std::string::npos);
    EXPECT_NE(pages::moniLog().find("free access"), std::string::npos);
}

TEST_F(WebLogin, FailuresAreLoggedOnOneLine)
{
    ASSERT_TRUE(paramSet(pk::monitoring, "on"));
    ASSERT_TRUE(paramSet(pk::moniflags, "0") || paramText(pk::moniflags) == "0");
    std::unique_ptr<HttpRequest> r;
    run("action=set&name=Eve%0D%0Aforged+line&pwd=x", r);
    const std::string log = pages::moniLog();
    const size_t at = log.find("Failed login: user Eve");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("forged line does not exist."), std::string::npos) << line;
}

// Login guessing: after five failures from one address its attempts wait,
// answered at once with the login page; other addresses are not held.
class WebLoginGuessDelay : public WebLogin {
protected:
    static IpAddr addr(const char* text)
    {
        IpAddr a;
        a.parse(text);
        return a;
    }
    static void wait(int seconds) { SimGpioBoard::get().advanceTicks(int64_t(seconds) * 100); }
    // One attempt: its result, the error line, whether a cookie came.
    struct Try {
        int result;
        std::string errMsg;
        bool cookie;
    };
    Try attempt(const char* pwd, const IpAddr& from)
    {
        std::unique_ptr<HttpRequest> r;
        const int result = run(std::string("action=set&name=Admin&pwd=") + pwd, r, "", from);
        return {result, var(*r, "ErrMsg"),
                output(*r).find("Set-Cookie: SessKey=") != std::string::npos};
    }
    const IpAddr guesser = addr("198.18.0.1");
    const IpAddr other = addr("198.18.0.3");
};

std::string waitText(int seconds)
{
    return "Too many failed logins. Please wait " + std::to_string(seconds) +
        " seconds, then try again.";
}

TEST_F(WebLoginGuessDelay, AnAddressThatGuessesWaitsAndOthersDoNot)
{
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(attempt("wrong", guesser).errMsg, kWrongPwd) << i;
    // The fifth failure says the wait at once.
    EXPECT_EQ(attempt("wrong", guesser).errMsg, std::string(kWrongPwd) + " " + waitText(2));
    // The right password while it waits: not checked, nothing opened.
    Try t = attempt("adminpass1", guesser);
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.errMsg, waitText(2));
    EXPECT_FALSE(t.cookie);
    // Another address logs in as ever, also over IPv6.
    EXPECT_TRUE(attempt("adminpass1", other).cookie);
    EXPECT_TRUE(attempt("adminpass1", addr("2001:db8::1")).cookie);
    // Waited out, the right password opens; the count ends with it.
    wait(1);
    EXPECT_EQ(attempt("adminpass1", guesser).errMsg, waitText(1));
    wait(1);
    EXPECT_TRUE(attempt("adminpass1", guesser).cookie);
    EXPECT_EQ(attempt("wrong", guesser).errMsg, kWrongPwd);
}

TEST_F(WebLoginGuessDelay, TheWaitDoublesPerFailureUpToAMinute)
{
    // The wait after the n-th failure in a row, each tried once the
    // previous wait was over.
    const int kWaits[] = {0, 0, 0, 0, 2, 4, 8, 16, 32, 60, 60, 60};
    int previous = 0;
    for (size_t n = 0; n < sizeof kWaits / sizeof kWaits[0]; ++n) {
        wait(previous);
        const Try t = attempt("wrong", guesser);
        const std::string want =
            kWaits[n] ? std::string(kWrongPwd) + " " + waitText(kWaits[n]) : kWrongPwd;
        EXPECT_EQ(t.errMsg, want) << "failure " << n + 1;
        previous = kWaits[n];
    }
}

TEST_F(WebLoginGuessDelay, AnIpv4ClientCountsAsOneOnBothSockets)
{
    // The dual-stack socket gives an IPv4 client as ::ffff:a.b.c.d.
    for (int i = 0; i < 4; ++i)
        attempt("wrong", i % 2 ? addr("::ffff:198.18.0.1") : guesser);
    EXPECT_EQ(attempt("wrong", addr("::ffff:198.18.0.1")).errMsg,
              std::string(kWrongPwd) + " " + waitText(2));
    EXPECT_EQ(attempt("adminpass1", guesser).errMsg, waitText(2));
}

TEST_F(WebLoginGuessDelay, QuietMinutesEndTheCount)
{
    for (int i = 0; i < 5; ++i)
        attempt("wrong", guesser);
    wait(LoginDelay::kForgetSeconds + 1);
    EXPECT_EQ(attempt("wrong", guesser).errMsg, kWrongPwd);
}

TEST_F(WebLoginGuessDelay, OneLogLinePerEpisode)
{
    ASSERT_TRUE(paramSet(pk::monitoring, "on"));
    ASSERT_TRUE(paramSet(pk::moniflags, "16") || paramText(pk::moniflags) == "16");
    auto count = [](const std::string& what) {
        const std::string log = pages::moniLog();
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    const size_t before = count("Failed login: incorrect password");
    // 200 tries at once, and some after each wait.
    for (int i = 0; i < 200; ++i)
        attempt("wrong", guesser);
    for (int i = 0; i < 5; ++i) {
        wait(LoginDelay::kMaxDelaySeconds);
        attempt("wrong", guesser);
    }
    EXPECT_EQ(count("Failed login: incorrect password") - before, 5u);
    EXPECT_EQ(
        count("Failed login: 5 failed attempts from 198.18.0.1, further attempts from it wait."),
        1u);
    // A success ends the episode; the next one has its own line.
    wait(LoginDelay::kMaxDelaySeconds);
    EXPECT_TRUE(attempt("adminpass1", guesser).cookie);
    for (int i = 0; i < 5; ++i)
        attempt("wrong", guesser);
    EXPECT_EQ(count("further attempts from it wait."), 2u);
}

// Counted per source and account: a login to another account neither ends
// nor shares the count of the one being guessed.
class WebLoginLimitPerAccount : public WebLoginGuessDelay {
protected:
    Try as(const char* name, const char* pwd, const IpAddr& from)
    {
        std::unique_ptr<HttpRequest> r;
        const int result = run(std::string("action=set&name=") + name + "&pwd=" + pwd, r, "", from);
        return {result, var(*r, "ErrMsg"),
                output(*r).find("Set-Cookie: SessKey=") != std::string::npos};
    }
};

TEST_F(WebLoginLimitPerAccount, ALesserLoginLeavesTheAdministratorsCount)
{
    // Each of the other accounts' right logins between the guesses.
    const char* const kLesser[][2] = {{"User", "userpass1"}, {"USB+Manager", "usbmgpass1"}};
    for (const auto& lesser : kLesser) {
        g_loginDelay.reset();
        for (int i = 1; i <= 4; ++i) {
            EXPECT_EQ(attempt("wrong", guesser).errMsg, kWrongPwd) << lesser[0] << i;
            EXPECT_TRUE(as(lesser[0], lesser[1], guesser).cookie) << lesser[0] << i;
        }
        EXPECT_EQ(attempt("wrong", guesser).errMsg, std::string(kWrongPwd) + " " + waitText(2))
            << lesser[0];
        // The administrator's wait holds; the lesser account still logs in.
        EXPECT_EQ(attempt("adminpass1", guesser).errMsg, waitText(2)) << lesser[0];
        EXPECT_TRUE(as(lesser[0], lesser[1], guesser).cookie) << lesser[0];
    }
}

TEST_F(WebLoginLimitPerAccount, EachAccountAndUnknownNamesCountApart)
{
    for (int i = 0; i < 5; ++i)
        attempt("wrong", guesser);
    ASSERT_EQ(attempt("adminpass1", guesser).errMsg, waitText(2));
    // The others' failures start at one; a name that names no account has
    // a count of its own.
    EXPECT_EQ(as("User", "wrong", guesser).errMsg, kWrongPwd);
    EXPECT_EQ(as("Mallory", "x", guesser).errMsg, kWrongName);
    // The administrator's own success ends its count only.
    wait(2);
    EXPECT_TRUE(attempt("adminpass1", guesser).cookie);
    for (int i = 0; i < 3; ++i)
        as("User", "wrong", guesser);
    EXPECT_EQ(as("User", "wrong", guesser).errMsg, std::string(kWrongPwd) + " " + waitText(2));
    EXPECT_EQ(attempt("wrong", guesser).errMsg, kWrongPwd);
}

// Many source addresses: an IPv6 host counts by its /64; a guesser that
// rotates through more addresses than the table holds finds its counts.
class WebLoginLimitManyAddresses : public WebLoginGuessDelay {
protected:
    static IpAddr v4(int i) { return IpAddr(198, 18, i / 250, 1 + i % 250); }
    static IpAddr v6(const char* prefix, int i)
    {
        return addr((std::string(prefix) + std::to_string(100 + i)).c_str());
    }
};

TEST_F(WebLoginLimitManyAddresses, AnIpv6HostCountsByItsSlash64)
{
    // Addresses of one /64, one guess each.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(attempt("wrong", v6("2001:db8::", i)).errMsg, kWrongPwd) << i;
    EXPECT_EQ(attempt("wrong", v6("2001:db8::", 4)).errMsg,
              std::string(kWrongPwd) + " " + waitText(2));
    for (int i = 5; i < 12; ++i)
        EXPECT_EQ(attempt("adminpass1", v6("2001:db8::", i)).errMsg.substr(0, 9), "Too many ") << i;
    // Another /64 is another source.
    EXPECT_TRUE(attempt("adminpass1", addr("2001:db8:0:1::1")).cookie);
}

// The table itself, at one moment (no wait runs out): a guesser rotating
// through more sources than it holds.
TEST(LoginLimitManyAddressesTable, RotatingAddressesGainsNothing)
{
    static GuessDelay table;
    table.reset();
    constexpr int64_t kNow = 100000;
    constexpr int kAdmin = 4;
    constexpr int kAddresses = GuessDelay::kSources + 6;
    auto source = [](int i) { return IpAddr(198, 18, i / 250, 1 + i % 250); };
    int checked = 0, episodes = 0;
    for (int round = 0; round < GuessDelay::kFreeFailures + 3; ++round)
        for (int i = 0; i < kAddresses; ++i) {
            if (table.waitSeconds(source(i), kAdmin, kNow) > 0)
                continue;
            ++checked;
            episodes += table.failed(source(i), kAdmin, kNow).episodeStarts ? 1 : 0;
        }
    // At most the free failures of the counts it holds were checked, every
    // source waits now, the first ones included, and the sources that took
    // carried counts shared one episode.
    EXPECT_LE(checked, GuessDelay::kSources * GuessDelay::kFreeFailures);
    for (int i = 0; i < kAddresses; ++i)
        EXPECT_GT(table.waitSeconds(source(i), kAdmin, kNow), 0) << i;
    EXPECT_LE(episodes, GuessDelay::kSources + 1);
    // The price: while the table is full of waiting counts a fresh source
    // waits with them, until the counts are forgotten.
    const IpAddr fresh(10, 0, 0, 1);
    EXPECT_GT(table.waitSeconds(fresh, kAdmin, kNow), 0);
    EXPECT_EQ(table.waitSeconds(fresh, kAdmin, kNow + GuessDelay::kForgetSeconds * 100 + 1), 0);
}

}  // namespace
