// The state-change rule: state changes only by POST, and a POST only from
// the device's own pages.
#include "pages_fixture.h"
#include "web_guard.h"

namespace {

using pages::PagesTest;

// Fixture for the state-change rule. The conns member serves real requests through the page logic
// over socket pairs; its destructor closes every peer end and ends the serving tasks once the test
// is over.
class WebOrigin : public PagesTest {
protected:
    // Returns the saved parameter file under the fixture root as raw bytes. Comparing the text
    // before and after shows whether any request stored a setting.
    std::string params() const { return pages::readFile(pages::rootPath("/etc/params.dat")); }
    pages::Conns conns;
};

struct OriginCase {
    const char* host;  // the Host line as received; null: none
    // The Origin header text, or null when the request carries none. The table also uses the
    // literal text "null", which is a different case from a null pointer.
    const char* origin;
    const char* referer;
    const char* fetchSite;
    // The verdict sameOrigin must return for this combination of Host, Origin, Referer and
    // Sec-Fetch-Site.
    bool same;
};

// What the rows require. With no Origin, Referer or Sec-Fetch-Site, a request counts as
// same-origin. The host comparison ignores letter case and an explicit port 80 on either side.
// These fail: a different port, https (port 443), a longer host name, a user part, or no Host line
// at all. A Referer is compared by its host only when Origin is absent. Sec-Fetch-Site
// "cross-site" refuses even with a matching Origin, while "same-site" passes.
const OriginCase kOrigins[] = {
    {"198.18.0.2", nullptr, nullptr, nullptr, true},  // curl and tools
    {"198.18.0.2", "http://198.18.0.2", nullptr, nullptr, true},
    {"198.18.0.2", "http://198.18.0.2:80", nullptr, nullptr, true},
    {"198.18.0.2:80", "http://198.18.0.2", nullptr, nullptr, true},
    {"DEVICE.example", "http://device.example", nullptr, nullptr, true},
    {"[2001:db8::2]", "http://[2001:db8::2]", nullptr, nullptr, true},
    {"198.18.0.2:8080", "http://198.18.0.2:8080", nullptr, "same-origin", true},
    {"198.18.0.2", "http://evil.example", nullptr, nullptr, false},
    {"198.18.0.2", "null", nullptr, nullptr, false},
    {"198.18.0.2", "http://198.18.0.2:8080", nullptr, nullptr, false},
    {"198.18.0.2", "https://198.18.0.2", nullptr, nullptr, false},  // port 443
    {"198.18.0.2", "http://198.18.0.2.evil.example", nullptr, nullptr, false},
    {"198.18.0.2", "http://user@198.18.0.2", nullptr, nullptr, false},
    {nullptr, "http://198.18.0.2", nullptr, nullptr, false},
    {"198.18.0.2", nullptr, "http://198.18.0.2/network/dns.html", nullptr, true},
    {"198.18.0.2", nullptr, "http://evil.example/198.18.0.2", nullptr, false},
    {"198.18.0.2", "http://198.18.0.2", "http://evil.example/", nullptr, true},  // Origin decides
    {"198.18.0.2", nullptr, nullptr, "cross-site", false},
    {"198.18.0.2", "http://198.18.0.2", nullptr, "cross-site", false},
    {"198.18.0.2", nullptr, nullptr, "same-site", true},
};

TEST_F(WebOrigin, ComparesOriginRefererAndFetchSiteWithTheHostLine)
{
    for (const OriginCase& c : kOrigins) {
        // Builds a POST to an existing page without any connection. The headers are then set
        // straight on the request, so only sameOrigin is exercised.
        auto r = pages::request("/network/dns.html", nullptr, HttpRequest::POST);
        // The const_cast is there because the request fields are char*. The pointers refer to the
        // static table, so they outlive the request.
        r->hostHeader = const_cast<char*>(c.host);
        r->origin = const_cast<char*>(c.origin);
        r->referer = const_cast<char*>(c.referer);
        r->secFetchSite = const_cast<char*>(c.fetchSite);
        // The streamed text names all four headers, with "-" for each absent one, so a failing row
        // can be told apart from the others.
        EXPECT_EQ(sameOrigin(r.get()), c.same)
            << (c.host ? c.host : "-") << " " << (c.origin ? c.origin : "-") << " "
            << (c.referer ? c.referer : "-") << " " << (c.fetchSite ? c.fetchSite : "-");
    }
}

struct ChangeCase {
    const char* uri;
    // Whether changesState must classify the page and form as state-changing.
    bool changes;
};

// What the rows require. Some pages change state whatever the query. The DNS page changes state
// only for action=set or action=bupnow. A field must match its exact name, so xaction and nowhere
// do not count. On the authentication page, fields with the leading digit 0 or 1 count and those
// with 2 do not.
const ChangeCase kChanges[] = {
    {"/maintenance/restart.cgi", true},
    {"/security/certpstore.cgi", true},
    {"/maintenance/updatecheck.html", true},
    {"/info/cleancerts", true},
    {"/network/dns.html", false},
    {"/network/dns.html?action=set&dns_primary=198.18.0.53", true},
    {"/network/dns.html?action=bupnow", true},
    {"/network/dns.html?action=show", false},
    {"/network/dns.html?xaction=set", false},
    {"/network/wlan.html?scan=1", false},
    {"/network/email.html?checknow=1", true},
    {"/device/time.html?now=2026-01-01+00:00:00", true},
    {"/device/time.html?nowhere=1", false},
    {"/security/authentication.html?0EAP_identity=x", true},
    {"/security/authentication.html?1EAP_=x", true},
    {"/security/authentication.html?2EAP_identity=x", false},
    {"/info/wload?FanOnLH=H", true},
    {"/security/ca.html?delete_ca=1", true},
};

TEST_F(WebOrigin, KnowsWhatChangesState)
{
    for (const ChangeCase& c : kChanges) {
        auto r = pages::request(c.uri);
        // Splits the query off the way routing does after the head. The '?' becomes the end of the
        // path and formStart points just past it, so findPage sees only the path and changesState
        // sees the form fields.
        char* query = std::strchr(r->uri, '?');
        if (query) {
            *query = 0;
            r->formStart = query + 1;
        }
        // Requiring a row above 0 keeps a fallback to row 0 from passing as a real page.
        const int page = custom->findPage(r->uri, nullptr);
        ASSERT_GT(page, 0) << c.uri;
        EXPECT_EQ(changesState(my_pages[page].path, r.get()), c.changes) << c.uri;
    }
}

TEST_F(WebOrigin, AStateChangingGetIsRefusedAndChangesNothing)
{
    // Snapshot taken before any request, so the final comparison covers every GET and HEAD below.
    const std::string before = params();
    // The last URI is a login form sent by GET. It must not open a session any more than the
    // settings forms may store values.
    for (const char* uri : {"/network/dns.html?action=set&dns_primary=198.18.0.53", "/maintenance/restart.cgi",
                            "/maintenance/reset.cgi?cold=1", "/index.html?action=set&name=Admin&pwd=adminpass1"}) {
        // get() sends Connection: close, so the reply read is the whole answer. A GET and a HEAD
        // of the same URI must both get 403.
        EXPECT_EQ(pages::statusLine(conns.get(uri)), "HTTP/1.1 403 Forbidden") << uri;
        EXPECT_EQ(pages::statusLine(conns.exchange(std::string("HEAD ") + uri + " HTTP/1.1\r\nHost: x\r\n"
                                                   "Connection: close\r\n\r\n")),
                  "HTTP/1.1 403 Forbidden")
            << uri;
    }
    // The saved parameter file is byte for byte unchanged after all eight refused requests.
    EXPECT_EQ(params(), before);
    // The session slot checked is still not live, so the refused login GET allocated nothing.
    EXPECT_EQ(sessKeys.slot[2].live(), false);
    // dns_primary never took the address that the GET forms carried.
    EXPECT_EQ(paramText(pk::dns_primary).find("198.18.0.53"), std::string::npos);
}

struct PostCase {
    // Extra header lines appended to the POST head, each ending in CRLF. An empty text adds none.
    const char* extra;
    // The full status line expected for this row's headers.
    const char* status;
};

// The row's handler writes the form: reaching it gives 200.
const PostCase kPosts[] = {
    {"", "HTTP/1.1 200 OK"},
    {"Origin: http://198.18.0.2\r\n", "HTTP/1.1 200 OK"},
    {"Origin: http://evil.example\r\n", "HTTP/1.1 403 Forbidden"},
    {"Origin: null\r\n", "HTTP/1.1 403 Forbidden"},
    {"Origin: http://198.18.0.2:81\r\n", "HTTP/1.1 403 Forbidden"},
    {"Referer: http://evil.example/x.html\r\n", "HTTP/1.1 403 Forbidden"},
    {"Sec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403 Forbidden"},
};

TEST_F(WebOrigin, APostFromAnotherSiteIsRefusedBeforeItsHandler)
{
    for (const PostCase& c : kPosts) {
        // Resets dns_primary before each row, so a value written by one row cannot pass for the
        // next. The second test accepts the value already being in place when paramSet reports
        // false.
        ASSERT_TRUE(paramSet(pk::dns_primary, "0.0.0.0") || paramText(pk::dns_primary) == "0.0.0.0");
        const std::string reply = conns.post("/network/dns.html", "action=set&dns_primary=198.18.0.53", c.extra);
        EXPECT_EQ(pages::statusLine(reply), c.status) << c.extra;
        // The new address appears exactly when the reply is 200. A 403 therefore proves the
        // handler never ran, not that it ran and refused afterwards.
        const bool written = paramText(pk::dns_primary).find("198.18.0.53") != std::string::npos;
        EXPECT_EQ(written, pages::statusLine(reply) == "HTTP/1.1 200 OK") << c.extra;
    }
}

TEST_F(WebOrigin, ALoginFromAnotherSiteIsRefused)
{
    // Sessions are switched on, so a login that got through would hand out a key and a cookie.
    ASSERT_TRUE(paramSet(pk::sessKeys, "on"));
    const std::string reply =
        conns.post("/index.html", "action=set&name=Admin&pwd=adminpass1", "Origin: http://evil.example\r\n");
    EXPECT_EQ(pages::statusLine(reply), "HTTP/1.1 403 Forbidden");
    // header() returns an empty text when Set-Cookie is absent from the reply head.
    EXPECT_EQ(pages::header(reply, "Set-Cookie"), "");
    // Starts at -1, so the check also proves that sessCount wrote the count. Zero admin sessions
    // means the refused login allocated none.
    int admins = -1;
    sessCount(sessKeys, &admins, nullptr);
    EXPECT_EQ(admins, 0);
}

}  // namespace
