// The answering routines: a template through a pipe, the waiting page,
// the redirector to HTTPS and the exit page.
#include "pages_fixture.h"
#include "answer.h"
#include "template_file.h"

#include <arpa/inet.h>

using namespace pages;

namespace {

// Runs the connection's machine on a handler result until the answer is
// written; what the client got.
std::string answer(Wired& w, int result)
{
    // Drives the connection from the handler's coded result. respond takes the result, then step
    // runs until the request is DONE or DEAD, until step reports no progress, or until 100 steps
    // have passed. A machine that never finishes therefore ends the loop instead of hanging the
    // test.
    HttpRequest* r = w.req.get();
    r->respond(result);
    for (int i = 0; i < 100 && r->state != HttpRequest::DONE && r->state != HttpRequest::DEAD; ++i) {
        if (!r->step())
            break;
    }
    // Flushing after the loop pushes out whatever is still buffered, so written() holds the whole
    // reply and not only what the steps already sent.
    r->flush();
    return w.written();
}

std::unique_ptr<Wired> plainRequest(const char* host = "h")
{
    auto w = wired("/t.html");
    w->req->version = "HTTP/1.1";
    w->req->host = strdup(host);
    w->req->client->local = IpAddr("198.18.0.2");
    // The port is kept in network byte order, as htons gives it.
    w->req->client->local.port = htons(80);
    return w;
}

class WebAnswer : public PagesTest {
protected:
    // These tests delete the private key file and change http_allowed. Removing the key again and
    // setting the parameter back to "on" keeps later tests from inheriting either.
    void TearDown() override
    {
        ::unlink(rootPath("/etc/certs/cert_pkey.pem").c_str());
        paramSet(pk::http_allowed, "on");
    }
};

TEST_F(WebAnswer, WaitPage)
{
    struct Case {
        const char* what;
        const char* target;
        int delay;
        const char* message;
        const char* body;
        const char* howLong;
    };
    const Case cases[] = {
        {"defaults", nullptr, 10, "Done.",
         "<html><head><meta http-equiv=\"refresh\" content=\"10; url=http://h/start.html\"/>\n</head>"
         "<body>wait 10: Done.</body></html>\n\n",
         "10"},
        {"own target, no message", "/device/time.html", 5, "",
         "<html><head><meta http-equiv=\"refresh\" content=\"5; url=http://h/device/time.html\"/>\n</head>"
         "<body>wait 5: </body></html>\n\n",
         "5"},
    };
    for (const Case& c : cases) {
        auto w = plainRequest();
        HttpRequest* r = w->req.get();
        r->refreshPath = c.target;
        r->refreshDelay = c.delay;
        // The result must be positive, and its low byte must be BUFFER_READ, before the machine is
        // run on it.
        const int result = wait_page(custom, r, c.message);
        ASSERT_GT(result, 0) << c.what;
        EXPECT_EQ(result & 0xff, HttpRequest::BUFFER_READ) << c.what;
        // HowLong holds the delay as text: a delay of 5 gives "5".
        EXPECT_EQ(var(*r, "HowLong"), c.howLong) << c.what;
        const std::string reply = answer(*w, result);
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << c.what;
        EXPECT_EQ(header(reply, "Content-Type").find("text/html"), 0u) << reply;
        EXPECT_EQ(body(reply), c.body) << c.what;
    }
}

TEST_F(WebAnswer, ShowPageOfAnInclude)
{
    auto w = plainRequest();
    w->req->setVar("x", "1");
    w->req->setVar("FileName", "f.html");
    const std::string reply = answer(*w, show_page(custom, w->req.get(), "/inc/part.inc"));
    EXPECT_EQ(body(reply), "<p>f.html|1</p>\n\n");
    // A path out of the template root shows nothing.
    auto out = plainRequest();
    // A path climbing out of the template root renders nothing: the body is only the trailing
    // newline.
    EXPECT_EQ(body(answer(*out, show_page(custom, out->req.get(), "/../secret.txt"))), "\n");
}

// A page is replaced by the redirect only when plain HTTP is off and the key file exists; either
// condition alone leaves "/contact.html" served as it is.
TEST_F(WebAnswer, RedirectorWhenPlainHttpIsNotAllowed)
{
    Conns conns;
    ::mkdir(rootPath("/etc/certs").c_str(), 0700);
    struct Case {
        const char* what;
        bool httpAllowed;
        bool key;
        bool redirected;
    };
    const Case cases[] = {
        {"plain not allowed, key", false, true, true},
        {"plain allowed, key", true, true, false},
        {"plain not allowed, no key", false, false, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(paramSet(pk::http_allowed, c.httpAllowed ? "on" : "off"));
        // The key file's presence is one of the two conditions, so each case creates or removes it
        // before the request.
        if (c.key)
            writeFile(rootPath("/etc/certs/cert_pkey.pem"), "key");
        else
            ::unlink(rootPath("/etc/certs/cert_pkey.pem").c_str());
        const std::string reply = conns.get("/contact.html");
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << c.what;
        if (c.redirected) {
            // The redirect names the local address with https, not the Host header, and waits 3
            // seconds.
            EXPECT_EQ(body(reply),
                      "<html><head><meta http-equiv=\"refresh\" content=\"3; url=https://198.18.0.2/start_en.html\"/>\n"
                      "</head><body>redirect</body></html>\n\n")
                << c.what;
        } else {
            EXPECT_EQ(body(reply), "<html><body>contact</body></html>\n") << c.what;
        }
    }
}

TEST_F(WebAnswer, ExitEndsTheSessionAndShowsTheLoginPage)
{
    Conns conns;
    ASSERT_TRUE(paramSet(pk::sessKeys, "on"));
    const std::string live = login(4);
    const std::string expired = login(2, "User");
    ASSERT_FALSE(live.empty());
    // Let the second one expire, keep the first alive.
    SimGpioBoard::get().advanceTicks(50000);
    ASSERT_GE(sessFind(sessKeys, live.c_str(), true), 0);
    SimGpioBoard::get().advanceTicks(20000);
    ASSERT_GE(sessFind(sessKeys, live.c_str(), true), 0);
    ASSERT_LT(sessFind(sessKeys, expired.c_str(), false), 0);

    // Exit with a live key answers 200 with the login page, and afterwards the key is no longer
    // found.
    std::string reply = conns.get("/exit.html", "Cookie: SessKey=" + live + "\r\n");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(body(reply).find("login"), std::string::npos) << reply;
    EXPECT_LT(sessFind(sessKeys, live.c_str(), false), 0) << "the slot is free";
    // Every key that matches no session gets a 302 to /index.html: one that lapsed, one never
    // issued, and the key that was just ended. The last case shows a second exit is not served the
    // login page.
    for (const std::string& key : {expired, std::string("0123456789abcdef"), live}) {
        reply = conns.get("/exit.html", "Cookie: SessKey=" + key + "\r\n");
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 302 Moved Temporarily") << key;
        EXPECT_EQ(header(reply, "Location"), "/index.html") << key;
    }
}

TEST_F(WebAnswer, ExitClearsThePageVariables)
{
    auto w = plainRequest();
    w->req->setVar("SessUsr", "Admin");
    PageEntry row{"/exit.html", 2, 2, exit_page, "exit.html"};
    // exit_page is called directly with a PageEntry made in place. SessUsr reads "(unset)"
    // afterwards, the value var gives for an absent variable.
    const int result = exit_page(w->req.get(), &row);
    EXPECT_EQ(var(*w->req, "SessUsr"), "(unset)");
    EXPECT_EQ(body(answer(*w, result)), "<html><body><form method=\"post\" action=\"/index.html\">login</form></body></html>\n\n");
}

}  // namespace
