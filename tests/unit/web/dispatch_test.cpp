// Routing a request: URL errors, file resolution under the template root,
// the head variables, the language and the answers.
#include "pages_fixture.h"
#include "version.h"

#include <sys/stat.h>
#include <thread>

namespace {

using pages::PagesTest;
using pages::var;

// Adds a Conns object that carries each request through the engine and returns the whole reply
// text. templates() builds absolute paths under the template root, so a test can create files that
// the routing then finds.
class WebDispatch : public PagesTest {
protected:
    // Each get or exchange returns the raw reply. pages::statusLine, header and body then split
    // that reply for the checks.
    pages::Conns conns;
    // With no argument the result is the root itself. A p that starts with '/' is appended as it
    // is, so templates("/css") names the css directory under the root.
    std::string templates(const std::string& p = "") const { return pages::rootPath("/romfs/templates") + p; }
};

// One row of kStatus: a request URI and the exact status line its reply must start with.
struct StatusCase {
    const char* uri;
    const char* status;
};

// A cut-off escape ("%4" with one digit) or a path without a leading '/' gives 400. Dot segments,
// their encoded forms (%2e, %2f), an embedded %00, a link leading out of the root, a file with no
// page row and a missing file all give 404. Only plain existing files give 200.
const StatusCase kStatus[] = {
    {"/a%4", "HTTP/1.1 400 Bad Request"},
    {"start.html", "HTTP/1.1 400 Bad Request"},
    {"/..", "HTTP/1.1 404 Not Found"},
    {"/%2e%2e/etc/params.dat", "HTTP/1.1 404 Not Found"},
    {"/._de./x", "HTTP/1.1 404 Not Found"},
    {"/a/..%2f..", "HTTP/1.1 404 Not Found"},
    {"/docs/..%2f..%2f..%2fetc%2fparams.dat", "HTTP/1.1 404 Not Found"},
    {"/escape.txt", "HTTP/1.1 404 Not Found"},  // a link out of the root
    {"/foo.txt%00.html", "HTTP/1.1 404 Not Found"},
    {"/unlisted.html", "HTTP/1.1 404 Not Found"},  // exists, not in the table
    {"/nothing.txt", "HTTP/1.1 404 Not Found"},
    {"/foo.txt", "HTTP/1.1 200 OK"},
    {"/style.css", "HTTP/1.1 200 OK"},
    {"/licences/wpasupplicant.txt", "HTTP/1.1 200 OK"},
    {"/start.html", "HTTP/1.1 200 OK"},
    {"/contact.html", "HTTP/1.1 200 OK"},
};

// Each row is checked by its status line alone. The URI is streamed into the failure message, so a
// failing row names itself.
TEST_F(WebDispatch, AnswersByWhatThePathResolvesTo)
{
    for (const StatusCase& c : kStatus)
        EXPECT_EQ(pages::statusLine(conns.get(c.uri)), c.status) << c.uri;
    // Nothing follows the 404 page.
    const std::string reply = conns.get("/unlisted.html");
    // The 404 reply must not contain the text "never served": nothing of the refused file comes
    // after the error page.
    EXPECT_EQ(reply.find("never served"), std::string::npos);
    // The body of a raw file is compared byte for byte, so it is sent unchanged.
    EXPECT_EQ(pages::body(conns.get("/foo.txt")), "raw text\n");
}

// The files are created here, not taken from the page table. Each must get 200, a Content-Length
// equal to its byte count, a non-empty Last-Modified line and its exact content as body.
TEST_F(WebDispatch, AFileNoPageRowHoldsIsAnsweredWithItsLengthAndDate)
{
    // A file that says it is empty may still have bytes to read (the
    // kernel's own files do): it is sent to its end, with no length.
    const struct {
        // Requested URI. It is also the file's path under the template root.
        const char* uri;
        // Content written before the request. For example, "two lines\nof text\n" is 10 + 8 = 18
        // bytes.
        const char* text;
        // Expected Content-Length text. "" means the line must be absent, because header() gives
        // "" for a missing line; the empty file is sent without a length.
        const char* length;
    } cases[] = {
        {"/notes.txt", "two lines\nof text\n", "18"},
        {"/empty.txt", "", ""},
        {"/css/site.css", "body { margin: 0 }\n", "19"},
    };
    ::mkdir(templates("/css").c_str(), 0755);
    // The file is written just before its own request, so each reply reflects a file that did not
    // exist at startup. The css directory was made beforehand for the nested case.
    for (const auto& c : cases) {
        pages::writeFile(templates(c.uri), c.text);
        const std::string reply = conns.get(c.uri);
        EXPECT_EQ(pages::statusLine(reply), "HTTP/1.1 200 OK") << c.uri;
        // "19" for site.css: "body { margin: 0 }" is 18 characters plus the newline.
        EXPECT_EQ(pages::header(reply, "Content-Length"), c.length) << c.uri;
        // Only presence is checked, since the date depends on when the file was written.
        EXPECT_FALSE(pages::header(reply, "Last-Modified").empty()) << c.uri;
        EXPECT_EQ(pages::body(reply), c.text) << c.uri;
    }
    // Written again between two requests: the second gets the new text.
    pages::writeFile(templates("/notes.txt"), "one line\n");
    // "one line\n" is 9 bytes. Getting 9 and the new text shows that neither length nor content is
    // kept from the first request.
    const std::string again = conns.get("/notes.txt");
    EXPECT_EQ(pages::header(again, "Content-Length"), "9");
    EXPECT_EQ(pages::body(again), "one line\n");
}

// With sessKeys on, logins are required. Raw text files and the contact page still answer 200, but
// a page such as /network/dns.html is redirected.
TEST_F(WebDispatch, RawFilesNeedNoLogin)
{
    // The parameter must be set; otherwise the expectations below would test the no-login case.
    ASSERT_TRUE(paramSet(pk::sessKeys, "on"));
    EXPECT_EQ(pages::statusLine(conns.get("/foo.txt")), "HTTP/1.1 200 OK");
    EXPECT_EQ(pages::statusLine(conns.get("/licences/wpasupplicant.txt")), "HTTP/1.1 200 OK");
    EXPECT_EQ(pages::statusLine(conns.get("/contact.html")), "HTTP/1.1 200 OK");
    const std::string refused = conns.get("/network/dns.html");
    // A refused page is answered with a 302 to /index.html rather than a 403.
    EXPECT_EQ(pages::statusLine(refused), "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(pages::header(refused, "Location"), "/index.html");
}

// A HEAD request gets the same status as GET but an empty body.
TEST_F(WebDispatch, AHeadRequestGetsTheHeadOnly)
{
    // Connection: close asks the server to close after its answer, so the reply ends where the
    // server closes.
    const std::string reply = conns.exchange("HEAD /contact.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(pages::statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(pages::body(reply), "");
}

// Expected result of resolveFile for a URI.
struct ResolveCase {
    const char* uri;
    const char* file;  // under the template root; null: no page
};

// Files are created with several extensions, so each case shows which one resolveFile prefers.
// a.xyz gives a.htm although a.mlc and a.php exist, b.xyz gives b.php over b.cgi, and d1 gives
// index.mlc over index.php. /r/d2 holds only index.html and index.htm and resolves to nothing,
// while /docs gives its index.htm.
TEST_F(WebDispatch, ResolvesExtensionsAndDirectoryIndexesInOrder)
{
    // mkdir -p also creates /r. A non-zero shell status stops the test before any file is written.
    ASSERT_EQ(std::system(("mkdir -p " + templates("/r/d2") + " " + templates("/r/d1")).c_str()), 0);
    for (const char* f : {"/r/a.htm", "/r/a.mlc", "/r/a.php", "/r/b.php", "/r/b.cgi", "/r/c.cgi", "/r/d1/index.mlc",
                          "/r/d1/index.php", "/r/d2/index.html", "/r/d2/index.htm"})
        pages::writeFile(templates(f), "x\n");
    // /r/a has no '.', so no other extension is tried and the lookup fails although a.htm exists.
    const ResolveCase cases[] = {
        {"/r/a.xyz", "/r/a.htm"},
        {"/r/b.xyz", "/r/b.php"},
        {"/r/c.xyz", "/r/c.cgi"},
        {"/r/a", nullptr},  // no '.': no retry
        {"/r/e.xyz", nullptr},
        {"/r/d1", "/r/d1/index.mlc"},
        {"/r/d1/", "/r/d1/index.mlc"},
        {"/r/d2", nullptr},  // index.html: a ".html" outside the table
        {"/docs", "/docs/index.htm"},
        {"/", "/index.html"},
        {"/start.html", "/start.html"},
        {"/start.xyz", "/start.html"},
    };
    for (const ResolveCase& c : cases) {
        auto r = pages::request(c.uri);
        // resolveFile gives a page index of 0 or more and fills r->path with the absolute file
        // path, or gives -1 when nothing matches.
        const int page = r->resolveFile();
        if (!c.file) {
            EXPECT_EQ(page, -1) << c.uri;
            continue;
        }
        EXPECT_GE(page, 0) << c.uri;
        // A null path is compared as "(none)". A missing path then fails the check instead of
        // building a std::string from a null pointer.
        EXPECT_EQ(r->path ? r->path : "(none)", templates(c.file)) << c.uri;
    }
    auto start = pages::request("/start.xyz");
    // The index returned for /start.xyz is the my_pages row whose path is "/start.html". The
    // retried name picks the row of the file actually found.
    EXPECT_STREQ(my_pages[start->resolveFile()].path, "/start.html");
}

// One symbolic link placed under the template root, and the request made through it.
struct LinkCase {
    const char* name;    // a link under the template root
    const char* target;  // its target ("@" stands for the appliance root)
    const char* uri;     // requested through it
    bool served;
};

// A link is served only while its whole path stays under the template root. Relative links inside
// the root work, including ".." up to the root itself. Links that climb out, absolute links (even
// to a file inside), /proc/self/root and dangling links all give 404.
TEST_F(WebDispatch, LinksAreFollowedOnlyWhileTheyStayUnderTheRoot)
{
    ASSERT_EQ(std::system(("mkdir -p " + templates("/l")).c_str()), 0);
    pages::writeFile(templates("/l/plain.txt"), "inside\n");
    // outside.txt sits at the appliance root, one level above the templates. Its text is searched
    // for in every reply below.
    pages::writeFile(pages::rootPath("/outside.txt"), "never served\n");
    const LinkCase cases[] = {
        {"/l/same.txt", "plain.txt", "/l/same.txt", true},
        {"/l/up", "..", "/l/up/foo.txt", true},  // the root itself
        {"/l/back.txt", "../l/plain.txt", "/l/back.txt", true},
        {"/l/out.txt", "../../../outside.txt", "/l/out.txt", false},
        {"/l/outdir", "../../..", "/l/outdir/outside.txt", false},
        {"/l/abs.txt", "@/outside.txt", "/l/abs.txt", false},
        // An absolute link is refused even when it points inside.
        {"/l/absin.txt", "@/romfs/templates/l/plain.txt", "/l/absin.txt", false},
        {"/l/proc", "/proc/self/root", "/l/proc/etc/hostname", false},
        {"/l/dangling.txt", "../nowhere.txt", "/l/dangling.txt", false},
    };
    // All links are made before any request, so a link such as /l/up can be used by the requests
    // that follow it.
    for (const LinkCase& c : cases) {
        std::string target = c.target;
        // '@' is replaced by the test's appliance root, so absolute targets point into the test
        // tree, not the real filesystem root.
        if (target[0] == '@')
            target = pages::rootPath(target.substr(1));
        // symlink fails if the name already exists. The assert then stops the test instead of
        // leaving an old link in place.
        ASSERT_EQ(::symlink(target.c_str(), templates(c.name).c_str()), 0) << c.name;
    }
    for (const LinkCase& c : cases) {
        auto r = pages::request(c.uri);
        // resolveFile is checked only for served rows. Refused rows are judged by the 404 from the
        // full request.
        const int page = r->resolveFile();
        const std::string reply = conns.get(c.uri);
        if (c.served) {
            EXPECT_GE(page, 0) << c.uri;
            EXPECT_EQ(pages::statusLine(reply), "HTTP/1.1 200 OK") << c.uri;
        } else {
            EXPECT_EQ(pages::statusLine(reply), "HTTP/1.1 404 Not Found") << c.uri;
        }
        // Whatever the status, no reply may carry the outside file's text.
        EXPECT_EQ(reply.find("never served"), std::string::npos) << c.uri;
    }
}

TEST_F(WebDispatch, HeadVariables)
{
    // Builds a request, resolves it and sets the head variables. SubDir is the directory below the
    // root ("network" for /network/dns.html, "" for a top-level page), and FileName is the last
    // path part.
    auto check = [](const char* uri, const char* subDir, const char* fileName) {
        auto r = pages::request(uri);
        // The request takes ownership of the strdup'd host text and frees it.
        r->host = strdup("device.example");
        r->resolveFile();
        r->setHeadVars();
        EXPECT_EQ(var(*r, "SubDir"), subDir) << uri;
        EXPECT_EQ(var(*r, "FileName"), fileName) << uri;
        EXPECT_EQ(var(*r, "Host"), "device.example");
        // The ports come from the globals _httpp and _httpsp, written as decimal text.
        EXPECT_EQ(var(*r, "HttpPort"), std::to_string(_httpp));
        EXPECT_EQ(var(*r, "HttpsPort"), std::to_string(_httpsp));
        // "(unset)" is what var gives for a variable never set. HeadInfo stays unset with no test
        // mode and no fan fault.
        EXPECT_EQ(var(*r, "HeadInfo"), "(unset)");
        // SWVerComment carries the version string only when it contains "-rc" or "-dev". Otherwise
        // it stays unset.
        const bool preview = std::strstr(NqzpSystemParams::sys_version_str, "-rc") ||
                             std::strstr(NqzpSystemParams::sys_version_str, "-dev");
        EXPECT_EQ(var(*r, "SWVerComment"), preview ? NqzpSystemParams::sys_version_str : "(unset)");
    };
    check("/network/dns.html", "network", "dns.html");
    check("/start.html", "", "start.html");
}

TEST_F(WebDispatch, HeadInfoWarnsOfTestModeAndTheFan)
{
    ASSERT_TRUE(paramSet(pk::protection_test, "test"));
    auto r = pages::request("/start.html");
    r->resolveFile();
    r->setHeadVars();
    EXPECT_EQ(var(*r, "HeadInfo"), "Port access control: test mode active until device restart.");
    // Test mode is switched off again, so only the fan counter decides the next two requests.
    ASSERT_TRUE(paramSet(pk::protection_test, "on"));
    gpio.fanFailures = 3;
    auto f = pages::request("/start.html");
    f->resolveFile();
    f->setHeadVars();
    EXPECT_EQ(var(*f, "HeadInfo"), "Warning: fan seems not operabel, please contact Vyr support!");
    // 2 stays below the warning, so HeadInfo is unset.
    gpio.fanFailures = 2;
    auto g = pages::request("/start.html");
    g->resolveFile();
    g->setHeadVars();
    EXPECT_EQ(var(*g, "HeadInfo"), "(unset)");
}

// With monitoring on and moniflags 16, a page visit writes a line naming the page to the
// monitoring log.
TEST_F(WebDispatch, TheVisitIsLogged)
{
    ASSERT_TRUE(paramSet(pk::monitoring, "on"));
    // paramSet can give false when the key already holds "16", so the current text is accepted as
    // well.
    ASSERT_TRUE(paramSet(pk::moniflags, "16") || paramText(pk::moniflags) == "16");
    conns.get("/contact.html");
    const std::string log = pages::moniLog();
    EXPECT_NE(log.find(" is visiting page /contact.html ()."), std::string::npos) << log;
}

// The URI, the language the request must end up with, and the stored language setting after
// dispatch.
struct LangCase {
    const char* uri;
    const char* requestLang;
    const char* setting;  // the `language` key afterwards
};

// sessKeys off: every row passes its access check.
const LangCase kLang[] = {
    {"/contact.html", "en", "en"},
    {"/start_de.html", "de", "de"},          // level 2: kept
    {"/contact.html", "de", "de"},           // no code: the setting's
    {"/index_fr.html", "fr", "de"},          // level 0: this request only
    {"/help/helpfr.html", "fr", "de"},
    {"/contact_fr.html", "fr", "de"},        // level 1
    {"/network/dns_fr.html", "fr", "fr"},
};

// The rows run in order against one shared setting, so each row starts from the previous row's
// setting. A language code in the path always sets the request's language. It is stored only for
// pages where the kLang comments note level 2, or for /network/dns_fr.html. A URI without a code
// takes the stored setting, as the third row shows with "de".
TEST_F(WebDispatch, ThePathsLanguageIsKeptOnlyPastALoggedInPage)
{
    // The French help page is created so that its row resolves to a file.
    pages::writeFile(templates("/help/helpfr.html"), "aide\n");
    for (const LangCase& c : kLang) {
        auto r = pages::request(c.uri);
        r->simple = 0;
        pages::Conns::logic()->dispatch(r.get());
        // lang is a character array, so it is compared as a C string.
        EXPECT_STREQ(r->lang, c.requestLang) << c.uri;
        EXPECT_EQ(paramText(pk::language), c.setting) << c.uri;
    }
}

// Two threads translate the same message into different locales 2000 times each. Any lookup that
// returns the other thread's text is counted, so a language shared between threads would show as a
// non-zero count.
TEST_F(WebDispatch, EachThreadTranslatesIntoItsRequestsLanguage)
{
    const char* const msg = "Port access control: test mode active until device restart.";
    // Both threads increment the counter, so it is atomic.
    std::atomic<int> wrong{0};
    // setThreadLanguage is called inside the thread, so each thread sets only its own language
    // before its lookups.
    auto worker = [&](const char* locale, const char* want) {
        setThreadLanguage(locale);
        for (int i = 0; i < 2000; ++i)
            if (std::strcmp(getmuText(msg), want) != 0)
                ++wrong;
    };
    std::thread de(worker, "de_DE.UTF-8", "Portzugriffskontrolle: Testmodus bis zum Neustart aktiv.");
    std::thread fr(worker, "fr_FR.UTF-8", "Contrôle d'accès aux ports : mode test actif jusqu'au redémarrage.");
    de.join();
    fr.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The full dispatch of /start_de.html with test mode on gives HeadInfo in German.
TEST_F(WebDispatch, TheRequestsLanguageTranslatesItsPage)
{
    ASSERT_TRUE(paramSet(pk::protection_test, "test"));
    auto r = pages::request("/start_de.html");
    r->simple = 0;
    pages::Conns::logic()->dispatch(r.get());
    EXPECT_EQ(var(*r, "HeadInfo"), "Portzugriffskontrolle: Testmodus bis zum Neustart aktiv.");
}

// redirect writes the path's language before ".html" (/start.html with "de" becomes
// /start_de.html) and makes relative targets absolute. It leaves targets without ".html" alone.
// The 200-'a' target comes out as "/" followed by 125 'a's, so the Location is limited to 126
// characters and the extension is lost.
TEST_F(WebDispatch, RedirectInsertsTheLanguageAndKeepsTheLimit)
{
    const struct {
        std::string target;
        const char* lang;
        std::string location;
    } cases[] = {
        {"/start.html", "de", "/start_de.html"},
        {"start.html", "de", "/start_de.html"},
        {"/index.html", "", "/index.html"},
        {"/info/threads", "fr", "/info/threads"},
        {"/" + std::string(200, 'a') + ".html", "", "/" + std::string(125, 'a')},
    };
    for (const auto& c : cases) {
        // wired gives a request whose written reply can be read back with written().
        auto w = pages::wired("/x");
        // The language is copied with snprintf, bounded by the size of the lang array.
        std::snprintf(w->req->lang, sizeof w->req->lang, "%s", c.lang);
        // Only a non-empty language counts as taken from the path.
        w->req->langFromPath = *c.lang != 0;
        w->req->redirect(c.target.c_str());
        EXPECT_EQ(pages::header(w->written(), "Location"), c.location) << c.target;
        // After redirect the request is finished, in state DONE.
        EXPECT_EQ(w->req->state, HttpRequest::DONE);
    }
    // The language the setting gives is not written into the address.
    auto w = pages::wired("/x");
    std::snprintf(w->req->lang, sizeof w->req->lang, "en");
    w->req->redirect("/start.html");
    EXPECT_EQ(pages::header(w->written(), "Location"), "/start.html");
}

}  // namespace
